// Allocator settings for a long-running server with many threads.
#pragma once

namespace zerv::util {

// Two malloc arenas instead of one per thread (each thread keeps its small
// blocks in a per-thread cache anyway), and fixed trim/mmap thresholds so the
// heap is not handed back to the kernel and faulted in again around every
// large answer. Call once, before other threads start.
void TuneAllocator();

}  // namespace zerv::util
