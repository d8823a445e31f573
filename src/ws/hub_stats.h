// Counters of the event hub for the metrics listener (kept apart from
// ws/hub.h, which every handler includes). The server runs one hub; where
// several exist (tests) these are their sums.
#pragma once

#include <atomic>
#include <cstdint>

namespace zerv::ws {

struct HubCounters {
  std::atomic<int64_t> broadcastQueued{0};  // events waiting in broadcast queues
  std::atomic<uint64_t> droppedFull{0};     // clients disconnected for a full send queue
};

HubCounters& hubCounters();

}  // namespace zerv::ws
