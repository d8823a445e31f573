// The online list a new connection gets first: queued by the registration
// itself, ahead of any broadcast, rebuilt only when the set of users changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ws/hub.h"

using namespace std::chrono_literals;
using zerv::ws::Client;
using zerv::ws::EventBytes;
using zerv::ws::Hub;

namespace {

using Strings = std::vector<std::string>;

// The identifiers of an online-list event; empty optional when `ev` is
// something else.
std::optional<Strings> onlineOf(const std::string& ev) {
  auto v = boost::json::parse(ev).as_object();
  if (v.at("type").as_string() != "presence.update") return std::nullopt;
  const auto& p = v.at("payload").as_object();
  if (!p.contains("online")) return std::nullopt;
  Strings ids;
  for (const auto& id : p.at("online").as_array()) ids.emplace_back(id.as_string());
  return ids;
}

Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

Strings listOf(Client& c) {
  auto ev = c.poll();
  if (!ev) return {"<nothing queued>"};
  auto ids = onlineOf(**ev);
  if (!ids) return {"<first event is not the list: " + **ev + ">"};
  return sorted(*ids);
}

bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;  // bounds a hang only
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HubOnlineList, FollowsArrivalsAndDepartures) {
  Hub hub;
  hub.Run();
  std::vector<std::shared_ptr<Client>> keep;
  auto join = [&](const std::string& user) {
    auto c = std::make_shared<Client>(user, 4096);
    EXPECT_TRUE(hub.RegisterWithOnlineList(c));
    keep.push_back(c);
    return listOf(*c);
  };
  EXPECT_EQ(join("a"), (Strings{"a"}));
  EXPECT_EQ(join("b"), (Strings{"a", "b"}));
  EXPECT_EQ(join("a"), (Strings{"a", "b"})) << "a second connection lists its user once";
  EXPECT_EQ(join("c\"q"), (Strings{"a", "b", "c\"q"})) << "identifiers are JSON-escaped";

  hub.Unregister(keep[1]);  // b's only connection
  EXPECT_EQ(join("d"), (Strings{"a", "c\"q", "d"}));
  hub.Unregister(keep[0]);  // one of a's two
  EXPECT_EQ(join("e"), (Strings{"a", "c\"q", "d", "e"}));
  hub.Unregister(keep[2]);
  hub.DisconnectUser("d");
  EXPECT_EQ(join("f"), (Strings{"c\"q", "e", "f"}));
  EXPECT_EQ(sorted(hub.OnlineUserIDs()), (Strings{"c\"q", "e", "f"}));
}

TEST(HubOnlineList, NewcomersShareOneEncodingUntilTheSetChanges) {
  Hub hub;  // loop not started: nothing else reaches the queues
  auto a1 = std::make_shared<Client>("a");
  auto a2 = std::make_shared<Client>("a");
  auto b = std::make_shared<Client>("b");
  ASSERT_TRUE(hub.RegisterWithOnlineList(a1));
  ASSERT_TRUE(hub.RegisterWithOnlineList(b));
  ASSERT_TRUE(hub.RegisterWithOnlineList(a2));
  EventBytes first = *b->poll(), second = *a2->poll();
  EXPECT_EQ(first.get(), second.get()) << "no change between them: the same bytes";
  auto c = std::make_shared<Client>("c");
  ASSERT_TRUE(hub.RegisterWithOnlineList(c));
  EXPECT_NE(c->poll()->get(), first.get());
}

// A client whose queue cannot take the list is refused as a whole: it is
// closed, not counted, and nobody is told it came online.
TEST(HubOnlineList, AClientThatCannotTakeTheListIsNotRegistered) {
  Hub hub;
  hub.Run();
  auto obs = std::make_shared<Client>("obs", 64);
  ASSERT_TRUE(hub.RegisterWithOnlineList(obs));
  ASSERT_TRUE(eventually([&] { return obs->queued() == 2; }));  // its list, its own arrival
  (void)obs->poll();
  (void)obs->poll();

  auto none = std::make_shared<Client>("u", 0);
  EXPECT_FALSE(hub.RegisterWithOnlineList(none));
  EXPECT_TRUE(none->closed());
  auto gone = std::make_shared<Client>("u", 8);
  gone->close();
  EXPECT_FALSE(hub.RegisterWithOnlineList(gone));

  EXPECT_FALSE(hub.IsUserOnline("u"));
  EXPECT_EQ(hub.ClientCount(), 1u);
  EXPECT_EQ(sorted(hub.OnlineUserIDs()), (Strings{"obs"}));

  // The refused user's departure left the list right for the next newcomer,
  // and the observer heard nothing but the newcomer's arrival.
  auto next = std::make_shared<Client>("v", 8);
  ASSERT_TRUE(hub.RegisterWithOnlineList(next));
  EXPECT_EQ(listOf(*next), (Strings{"obs", "v"}));
  // An announcement of the refused client would have been published first.
  ASSERT_TRUE(eventually([&] { return obs->queued() >= 1; }));
  auto ev = obs->poll();
  EXPECT_EQ(**ev, R"({"type":"presence.update","payload":{"user_id":"v","status":"online"}})");
}

// Many users arrive at once while events are broadcast: every newcomer's
// first event is its list (never pushed out or lost behind announcements),
// holding itself and everyone registered before it; its queue, as small as
// the announcements of the storm allow, keeps it.
TEST(HubOnlineList, TheListComesFirstDuringAStormOfArrivals) {
  Hub hub;
  hub.Run();
  constexpr int kThreads = 4, kPerThread = 50;
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    for (int i = 0; i < 2000 && !stop; ++i)
      hub.Broadcast(std::make_shared<const std::string>("{\"type\":\"noise\"}"));
  });
  std::vector<std::vector<std::shared_ptr<Client>>> clients(kThreads);
  std::vector<std::set<std::string>> before(kThreads * kPerThread);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto c =
            std::make_shared<Client>("t" + std::to_string(t) + "-" + std::to_string(i), 1 << 16);
        auto known = hub.OnlineUserIDs();
        before[t * kPerThread + i] = {known.begin(), known.end()};
        EXPECT_TRUE(hub.RegisterWithOnlineList(c));
        clients[t].push_back(c);
      }
    });
  for (auto& t : ts) t.join();
  stop = true;
  noise.join();

  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) {
      auto& c = *clients[t][i];
      auto ev = c.poll();
      ASSERT_TRUE(ev) << c.UserID;
      auto ids = onlineOf(**ev);
      ASSERT_TRUE(ids) << c.UserID << " got first: " << **ev;
      std::set<std::string> got(ids->begin(), ids->end());
      EXPECT_EQ(got.size(), ids->size()) << "each user once";
      EXPECT_TRUE(got.count(c.UserID)) << c.UserID << " counts itself";
      for (const auto& u : before[t * kPerThread + i])
        EXPECT_TRUE(got.count(u)) << c.UserID << " misses " << u;
      EXPECT_FALSE(c.closed()) << c.UserID;
    }
}

}  // namespace
