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

}  // namespace zerv::util
