// Allocator settings for a long-running server with many threads.
#pragma once

#include <cstdint>
#include <functional>

namespace zerv::util {

// Two malloc arenas instead of one per thread (each thread keeps its small
// blocks in a per-thread cache anyway), and fixed trim/mmap thresholds so the
// heap is not handed back to the kernel and faulted in again around every
// large answer. Call once, before other threads start.
void TuneAllocator();

// Gives free heap memory back to the system once a burst of activity has
// settled: a storm of connections (clients reconnecting after a restart, a
// crowd joining) leaves megabytes free between live blocks, which the
// allocator would otherwise keep for good. Called at a fixed interval with a
// counter that only grows; trims after an interval with at least `burst`
// new activity is followed by one with none.
class BurstTrimmer {
 public:
  BurstTrimmer(std::function<uint64_t()> activity, uint64_t burst,
               std::function<void()> trim = ReleaseFreeMemory);
  void tick();

  static void ReleaseFreeMemory();

 private:
  std::function<uint64_t()> activity_;
  uint64_t burst_;
  std::function<void()> trim_;
  uint64_t last_ = 0;
  bool pending_ = false;
};

}  // namespace zerv::util
