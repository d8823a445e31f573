#include "util/memory.h"

#include <malloc.h>

namespace zerv::util {

void TuneAllocator() {
  // Measured on the benchmark suite: fewer arenas leave less memory stranded
  // after bursts (idle connections), and a 4 MiB trim threshold keeps history
  // pages (tens of kilobytes each) from being unmapped and re-faulted.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

BurstTrimmer::BurstTrimmer(std::function<uint64_t()> activity, uint64_t burst,
                           std::function<void()> trim)
    : activity_(std::move(activity)), burst_(burst), trim_(std::move(trim)), last_(activity_()) {}

void BurstTrimmer::tick() {
  const uint64_t now = activity_();
  const uint64_t delta = now - last_;
  last_ = now;
  if (delta >= burst_) {
    pending_ = true;  // still busy: wait for a quiet interval
  } else if (delta == 0 && pending_) {
    pending_ = false;
    trim_();
  }
}

void BurstTrimmer::ReleaseFreeMemory() {
  malloc_trim(0);
}

}  // namespace zerv::util
