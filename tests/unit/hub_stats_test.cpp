// The hub's counters that the metrics listener reads.
#include "ws/hub_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "ws/events.h"
#include "ws/hub.h"

namespace zerv::ws {
namespace {

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(HubCounters, QueueDepthFollowsTheBroadcastQueue) {
  auto& c = hubCounters();
  const int64_t before = c.broadcastQueued.load();
  {
    Hub idle;  // no loop yet: broadcasts wait in the queue
    for (int i = 0; i < 5; ++i) idle.Broadcast(NewRawEvent("x", "0"));
    EXPECT_EQ(c.broadcastQueued.load() - before, 5);
    idle.Run();
    EXPECT_TRUE(eventually([&] { return c.broadcastQueued.load() == before; }))
        << "the loop's takings are subtracted";
    Hub stopped;
    for (int i = 0; i < 3; ++i) stopped.Broadcast(NewRawEvent("x", "0"));
  }
  EXPECT_EQ(c.broadcastQueued.load(), before) << "a destroyed hub takes its queue's count along";
}

TEST(HubCounters, ClientsDroppedForAFullQueueAreCountedOnce) {
  auto& c = hubCounters();
  const uint64_t before = c.droppedFull.load();
  Hub hub;
  hub.Run();
  auto tiny = std::make_shared<Client>("tiny", 1);
  hub.RegisterSync(tiny);
  // The first event fills the queue of one; each later one finds it full.
  for (int i = 0; i < 4; ++i) hub.Broadcast(NewRawEvent("x", std::to_string(i)));
  EXPECT_TRUE(eventually([&] { return tiny->closed(); }));
  EXPECT_TRUE(eventually([&] { return hub.ClientCount() == 0; }));
  EXPECT_EQ(c.droppedFull.load() - before, 1u);
}

}  // namespace
}  // namespace zerv::ws
