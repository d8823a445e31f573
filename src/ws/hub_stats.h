// Counters of the event hub for the metrics listener (kept apart from
// ws/hub.h, which every handler includes). The server runs one hub; where
// several exist (tests) these are their sums.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zerv::ws {

struct HubCounters {
  std::atomic<int64_t> broadcastQueued{0};  // events waiting in broadcast queues
  std::atomic<uint64_t> droppedFull{0};     // clients disconnected for a full send queue
};

HubCounters& hubCounters();

// Wake-ups of writers that a network thread has been handed but not yet run
// (it is busy with other work, such as a storm of handshakes). The hub loop
// lets them catch up before its next fan-out, for a moment at most, so that
// a client whose writer merely had no turn yet is not taken for a slow
// reader when its queue fills.
void noteWakesPosted();
void noteWakesTaken();
// Waits until no wake-up is outstanding or `limit` has passed.
void awaitWakesTaken(std::chrono::milliseconds limit);

}  // namespace zerv::ws
