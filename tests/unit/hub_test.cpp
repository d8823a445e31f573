/*
 * Drives a hub and its per-client queues through presence, voice state, fan-out, forced removal,
 * kick timers and delayed news. Most tests use a fixture whose hub runs its own loop, so what a
 * broadcast brings is either polled for under a deadline or flushed with a marker event that the
 * loop delivers after everything published before it. Effects of direct calls, such as closing a
 * client or ending a voice membership, are checked right after the call returns. Tests that need
 * other delays or queue sizes restart the hub first and connect their clients afterwards, since a
 * client belongs to the hub it was registered with.
 */
#include "ws/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "ws/hub_stats.h"

using namespace zerv;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using ws::Client;
using ws::EventBytes;
using ws::Hub;

namespace {

constexpr auto kPatience = 20s;  // only bounds a hang; nothing here measures time

// Calls pred on the caller's thread until it holds. It may be called many times, and several
// callers rely on that: their predicates poll a client and collect what they find, so each call
// continues where the last one stopped.
bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs fn on its own thread; a hang (a deadlock in the hub) cannot be
// recovered from, so it ends the test binary with a message instead.
void mustFinish(const char* what, std::function<void()> fn) {
  // The packaged task catches whatever fn throws and keeps it in the future, so an exception makes
  // the future ready instead of ending the process from the helper thread.
  std::packaged_task<void()> task(std::move(fn));
  auto done = task.get_future();
  std::thread t(std::move(task));
  // Longer than kPatience, so that a single wait inside fn that runs out is reported as an
  // ordinary test failure before this bound aborts the binary.
  if (done.wait_for(120s) != std::future_status::ready) {
    std::fprintf(stderr, "%s: hub hung\n", what);
    // Neither way out of here would work: join() would block on the hung thread, and destroying a
    // joinable std::thread calls std::terminate without the message.
    std::abort();
  }
  t.join();
  // Rethrows on the test's thread what fn threw, so gtest reports it there.
  done.get();
}

Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Text that is not JSON, or an object without a type, throws and so fails the calling test.
std::string typeOf(const std::string& ev) {
  return std::string(boost::json::parse(ev).as_object().at("type").as_string());
}

// Gives each test a fresh hub with its loop running. A test that needs other options calls start()
// again, which loses the callbacks and clients of the first hub.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(Hub::Options opts) {
    // Destroys the old hub before the new one is built; a plain assignment would construct the
    // second while the first still ran.
    hub.reset();
    hub = std::make_unique<Hub>(opts);
    hub->Run();
  }

  // The client's own arrival is announced to it as well, later and by the loop. Tests that need an
  // empty queue therefore call drain() after connecting.
  std::shared_ptr<Client> connect(const std::string& user) {
    auto c = std::make_shared<Client>(user);
    hub->RegisterSync(c);
    return c;
  }

  // Everything `c` received up to a fresh marker broadcast; `others` are
  // emptied up to the same marker. The loop handles its queues in order, so
  // events published before the marker (including the loop's own) are in.
  std::vector<std::string> drain(Client& c, std::initializer_list<Client*> others = {}) {
    // The closing quote is part of the searched text, so marker "m1" is not found inside "m10".
    const std::string marker = "\"m" + std::to_string(++markers_) + "\"";
    hub->Broadcast(ws::NewRawEvent("test.marker", marker));
    std::vector<std::string> out;
    // Stops at the marker and leaves later events queued. When the queue runs dry first it returns
    // false, and eventually() calls it again; what was kept so far stays in the vector.
    auto untilMarker = [&](Client& from, std::vector<std::string>* keep) {
      bool seen = eventually([&] {
        while (auto ev = from.poll()) {
          // The marker goes to every registered client, also to those not drained by this call.
          // They meet it in a later drain, where it is dropped rather than returned.
          if (typeOf(**ev) == "test.marker") {
            if ((*ev)->find(marker) != std::string::npos) return true;
            continue;  // an older marker
          }
          if (keep) keep->push_back(**ev);
        }
        return false;
      });
      EXPECT_TRUE(seen) << "marker never arrived for " << from.UserID;
    };
    untilMarker(c, &out);
    for (auto* o : others) untilMarker(*o, nullptr);
    return out;
  }

  std::unique_ptr<Hub> hub;

 private:
  int markers_ = 0;
};

// Compared as exact text, so key order and the lack of spaces matter. The user name is inserted
// without escaping and must not need any.
std::string presence(const std::string& user, const std::string& status) {
  return R"({"type":"presence.update","payload":{"user_id":")" + user + R"(","status":")" + status +
         R"("}})";
}

}  // namespace

TEST(ClientQueue, IsBoundedOrderedAndClosesOnce) {
  Client c("u", 3);
  int wakes = 0;
  c.setNotify([&] { ++wakes; });
  auto a = std::make_shared<const std::string>("a");
  auto b = std::make_shared<const std::string>("b");
  auto d = std::make_shared<const std::string>("d");
  EXPECT_TRUE(c.offer(a));
  EXPECT_TRUE(c.offer(b));
  EXPECT_TRUE(c.offer(a));
  EXPECT_FALSE(c.offer(d)) << "offer past capacity must refuse, not wait or grow";
  EXPECT_EQ(wakes, 1) << "one wake-up until the writer finds its queue empty; none for a refusal";
  EXPECT_EQ(c.poll()->get(), a.get());
  // Three were queued and one was polled, so there is room for exactly this one; the queue now
  // holds b, a, d.
  EXPECT_TRUE(c.offer(d));
  EXPECT_EQ(wakes, 1) << "the writer has not drained yet";

  c.close();
  c.close();
  EXPECT_EQ(wakes, 2) << "close always wakes; the second close is a no-op";
  EXPECT_TRUE(c.closed());
  EXPECT_FALSE(c.offer(a));
  // What was queued before the close can still be written out.
  std::vector<std::string> rest;
  while (auto ev = c.poll()) rest.push_back(**ev);
  EXPECT_EQ(rest, (Strings{"b", "a", "d"}));

  Client drained("w");
  int drainedWakes = 0;
  drained.setNotify([&] { ++drainedWakes; });
  drained.offer(a);
  // This takes the last event, but the wake-up is armed again only by a poll that returns nothing.
  // The offer of b therefore stays silent although the queue was empty.
  drained.poll();
  drained.offer(b);
  EXPECT_EQ(drainedWakes, 1) << "still undrained: the first wake-up covers it";
  drained.poll();
  EXPECT_FALSE(drained.poll()) << "found empty";
  drained.offer(d);
  EXPECT_EQ(drainedWakes, 2) << "after the writer found its queue empty, the next event wakes it";

  Client full("v");
  for (size_t i = 0; i < Client::kQueueSize; ++i) ASSERT_TRUE(full.offer(a));
  EXPECT_FALSE(full.offer(a));
  // The literal pins the default capacity: changing kQueueSize alone fails here.
  EXPECT_EQ(full.queued(), 256u);
}

TEST(ClientQueue, StaysFirstInFirstOutAcrossGrowthWrapAndBatches) {
  // Interleaved offers and polls make the ring wrap and grow with items in it.
  Client c("u", 40);
  // The model holds the numbers the queue should contain; got and want collect what came out of
  // each, to be compared in one go at the end.
  std::deque<int> model;
  std::vector<int> got, want;
  int next = 0;
  for (int round = 0; round < 200; ++round) {
    // Offers run from 0 to 12 a round and average 6, polls from 0 to 10 and average 5, so the
    // queue drifts up to its bound and refusals occur as well. Round 1 offers 7 and takes 5; round
    // 2 offers 1 and asks for 10 while only 3 are queued.
    const int offers = (round * 7) % 13, polls = (round * 5) % 11;
    for (int i = 0; i < offers; ++i) {
      const bool ok = c.offer(std::make_shared<const std::string>(std::to_string(next)));
      EXPECT_EQ(ok, model.size() < 40u) << "bounded at its capacity";
      if (ok) model.push_back(next);
      // Advances after a refusal too, so a refused number must be missing from the output, not
      // merely late.
      ++next;
    }
    std::vector<EventBytes> batch;
    c.pollSome(batch, static_cast<size_t>(polls));
    for (auto& ev : batch) got.push_back(std::stoi(*ev));
    // Mirrors pollSome: up to `polls` items, fewer when the queue runs out, none for 0.
    for (int i = 0; i < polls && !model.empty(); ++i) {
      want.push_back(model.front());
      model.pop_front();
    }
    ASSERT_EQ(c.queued(), model.size());
  }
  EXPECT_EQ(got, want);
}

TEST_F(HubTest, TheOnlineListEventIsTheRegisteredListInOnePiece) {
  auto obs = connect("obs");
  auto u = std::make_shared<Client>("u");
  ASSERT_TRUE(hub->RegisterWithOnlineList(u));
  auto ev = u->poll();
  ASSERT_TRUE(ev) << "the list is queued by the registration itself";
  // The expected event is built with the same writer and compared byte for byte, so the envelope
  // and the order of the users count, not just the set of names.
  std::string payload;
  JsonWriter w(payload);
  w.beginObject().member("online", Strings{"obs", "u"}).endObject();
  EXPECT_EQ(**ev, *ws::NewRawEvent("presence.update", payload)) << "in order of arrival";
  EXPECT_EQ(hub->ClientCount(), 2u);
}

TEST_F(HubTest, PresenceFollowsTheFirstAndLastConnectionOnly) {
  // No timer starts while the hub has no kick action, so without this empty one the timer checks
  // below could not tell the two disconnects apart.
  hub->SetLANKickCallback([](const std::string&) {});
  auto obs = connect("obs");
  drain(*obs);

  auto first = std::make_shared<Client>("u");
  EXPECT_EQ(sorted(hub->RegisterSync(first)), (Strings{"obs", "u"}));
  EXPECT_EQ(drain(*obs), (Strings{presence("u", "online")}));

  auto second = std::make_shared<Client>("u");
  EXPECT_EQ(sorted(hub->RegisterSync(second)), (Strings{"obs", "u"}));
  EXPECT_TRUE(drain(*obs).empty()) << "a second connection is not news";
  EXPECT_EQ(hub->ClientCount(), 3u);

  // Voice and screen share belong to the user, not to a connection: they must survive the first
  // Unregister and end with the second. Neither call publishes anything itself, as the empty drain
  // after the first Unregister also shows.
  hub->VoiceJoin("ch", "u");
  hub->SetScreenShare("u", "ch", true);
  hub->Unregister(first);
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(second->closed());
  EXPECT_TRUE(drain(*obs).empty()) << "closing one of two connections: no presence, no voice";
  EXPECT_TRUE(hub->IsUserOnline("u"));
  EXPECT_EQ(hub->AllVoiceState()["ch"], (Strings{"u"}));
  EXPECT_EQ(hub->ScreenSharers().count("u"), 1u);
  EXPECT_FALSE(hub->HasLANKickTimer("u"));

  hub->Unregister(second);
  auto seen = drain(*obs);
  // Leaving voice is announced before going offline, and the ended screen share gets no event of
  // its own.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(typeOf(seen[0]), "voice.state");
  EXPECT_EQ(seen[1], presence("u", "offline"));
  EXPECT_FALSE(hub->IsUserOnline("u"));
  EXPECT_TRUE(hub->HasLANKickTimer("u"));
  EXPECT_EQ(hub->OnlineUserIDs(), (Strings{"obs"}));
}

TEST_F(HubTest, LastConnectionLeavingVoiceTellsEveryoneThenGoesOffline) {
  struct Case {
    const char* name;
    bool inVoice;
    bool companion;  // someone else stays in the channel
    std::string wantVoice;
  } cases[] = {
      {"others remain", true, true,
       R"({"type":"voice.state","payload":{"channel_id":"ch1","users":["v1"],"left":"u1"}})"},
      {"channel empties", true, false,
       R"({"type":"voice.state","payload":{"channel_id":"ch2","users":null,"left":"u2"}})"},
      {"sharing outside voice", false, false, ""},
  };
  auto obs = connect("obs");
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Names are numbered per case because the companion stays behind: v1 is still in ch1 when the
    // second case runs.
    ++i;
    const std::string ch = "ch" + std::to_string(i), u = "u" + std::to_string(i),
                      v = "v" + std::to_string(i);
    auto c = connect(u);
    if (tc.inVoice) hub->VoiceJoin(ch, u);
    hub->SetScreenShare(u, ch, true);
    // The companion never connects; voice membership is kept by user name and needs no registered
    // client.
    if (tc.companion) hub->VoiceJoin(ch, v);
    drain(*obs);

    hub->Unregister(c);
    Strings want = {presence(u, "offline")};
    // In the last case the user shares a screen without being in a channel. The share must still
    // be cleared, but there is no voice event to expect, only the presence change.
    if (tc.inVoice) want.insert(want.begin(), tc.wantVoice);
    EXPECT_EQ(drain(*obs), want);
    EXPECT_EQ(hub->ScreenSharers().count(u), 0u);
    auto state = hub->AllVoiceState();
    EXPECT_EQ(state.count(ch), tc.companion ? 1u : 0u);
  }
}

TEST_F(HubTest, VoiceBookkeeping) {
  // No client is registered in this test. VoiceJoin returns the channel's members after the join,
  // the joining user included.
  EXPECT_EQ(hub->VoiceJoin("a", "u1"), (Strings{"u1"}));
  EXPECT_EQ(sorted(hub->VoiceJoin("a", "u2")), (Strings{"u1", "u2"}));

  // Re-joining the same channel keeps the user but ends the screen share.
  hub->SetScreenShare("u1", "a", true);
  EXPECT_EQ(sorted(hub->VoiceJoin("a", "u1")), (Strings{"u1", "u2"}));
  EXPECT_EQ(hub->ScreenSharers().count("u1"), 0u);

  // A share is recorded wherever it names; switching channels ends it.
  hub->SetScreenShare("u2", "elsewhere", true);
  EXPECT_EQ(hub->ScreenSharers().at("u2"), "elsewhere");
  EXPECT_EQ(hub->VoiceJoin("b", "u2"), (Strings{"u2"}));
  EXPECT_TRUE(hub->ScreenSharers().empty());

  // Switching to b already took u2 out of a, so u1 is the last one there and the channel
  // disappears.
  auto left = hub->VoiceLeave("u1");
  EXPECT_EQ(left.channelID, "a");
  EXPECT_FALSE(left.users.has_value()) << "nobody left means no list at all";
  // Leaving while in no channel is harmless and is told apart by the empty channel name.
  auto again = hub->VoiceLeave("u1");
  EXPECT_EQ(again.channelID, "");
  EXPECT_FALSE(again.users.has_value());

  auto state = hub->AllVoiceState();
  EXPECT_EQ(state.size(), 1u) << "an emptied channel is never listed";
  EXPECT_EQ(state["b"], (Strings{"u2"}));

  hub->VoiceJoin("b", "u3");
  left = hub->VoiceLeave("u2");
  ASSERT_TRUE(left.users.has_value());
  EXPECT_EQ(*left.users, (Strings{"u3"}));

  hub->SetScreenShare("u3", "b", true);
  hub->SetScreenShare("u3", "b", false);
  EXPECT_TRUE(hub->ScreenSharers().empty());
}

TEST_F(HubTest, EveryRecipientSharesTheSameBytes) {
  auto a1 = connect("a"), a2 = connect("a"), b = connect("b");
  // Clears the arrival announcements, so that the next event each client polls is the one under
  // test.
  drain(*a1, {a2.get(), b.get()});

  auto ev = ws::NewRawEvent("x", "1");
  hub->Broadcast(ev);
  for (auto* c : {a1.get(), a2.get(), b.get()}) {
    std::optional<EventBytes> got;
    // The assignment inside the predicate keeps the event that was polled, since a second poll
    // would not return it again.
    ASSERT_TRUE(eventually([&] { return (got = c->poll()).has_value(); }));
    EXPECT_EQ(got->get(), ev.get());
  }

  auto direct = ws::NewRawEvent("y", "2");
  hub->BroadcastToUser("a", direct);
  // Polled without waiting: BroadcastToUser has queued the event when it returns, while Broadcast
  // leaves the delivery to the loop.
  EXPECT_EQ(a1->poll()->get(), direct.get());
  EXPECT_EQ(a2->poll()->get(), direct.get());
  EXPECT_FALSE(b->poll().has_value());
}

TEST_F(HubTest, SlowClientIsDroppedByTheNextBroadcastOnly) {
  auto fast = connect("fast");
  auto slow = connect("slow");
  drain(*fast, {slow.get()});
  // Starting from zero matters: kQueueSize broadcasts must fill the queue exactly, and one event
  // left over would get the client dropped too early.
  ASSERT_EQ(slow->queued(), 0u);

  // Fill the slow client's queue to the brim while the fast one keeps up.
  std::vector<std::string> fastSeen;
  auto fastTake = [&](size_t want) {
    return eventually([&] {
      while (auto ev = fast->poll()) fastSeen.push_back(**ev);
      return fastSeen.size() >= want;
    });
  };
  for (size_t i = 0; i < Client::kQueueSize; ++i) {
    hub->Broadcast(ws::NewRawEvent("fill", std::to_string(i)));
    // The fast client has the same capacity, so it has to be emptied on the way. Waiting at 100
    // and 200 events keeps it well below 256 however far the loop lags behind.
    if (i % 100 == 99) {
      ASSERT_TRUE(fastTake(i + 1));
    }
  }
  ASSERT_TRUE(fastTake(Client::kQueueSize));
  // That the fast client has the last event does not prove that the slow one has it too; the loop
  // hands them out one client after the other.
  ASSERT_TRUE(eventually([&] { return slow->queued() == Client::kQueueSize; }));
  EXPECT_FALSE(slow->closed()) << "exactly full is not yet too slow";

  for (int i = 0; i < 10; ++i) hub->BroadcastToUser("slow", ws::NewRawEvent("direct", "0"));
  // (No marker broadcast here: it would be the broadcast that drops it.)
  EXPECT_FALSE(slow->closed()) << "a full queue only loses chosen-user events";
  EXPECT_TRUE(hub->IsUserOnline("slow"));

  hub->Broadcast(ws::NewRawEvent("last", "0"));
  // Clearing after the broadcast loses nothing, because only fastTake moves events into the
  // vector, and it runs on this thread.
  fastSeen.clear();
  ASSERT_TRUE(fastTake(2));
  // The fast client gets the broadcast first and then the news that this same broadcast made the
  // slow one go offline.
  EXPECT_EQ(fastSeen, (Strings{R"({"type":"last","payload":0})", presence("slow", "offline")}));
  EXPECT_TRUE(slow->closed());
  EXPECT_FALSE(hub->IsUserOnline("slow"));
  EXPECT_EQ(slow->queued(), Client::kQueueSize) << "the dropped client misses the event";
  EXPECT_EQ(hub->ClientCount(), 1u);
}

TEST_F(HubTest, ForcedRemovalFollowedByTheReadersOwnUnregister) {
  struct Case {
    const char* name;
    bool reconnectBetween;
    // Each of the two removals reports the user's state as it finds it. A user who stays away is
    // announced offline twice and has the timer started twice; one who reconnected in between is
    // online at the second removal, which leaves one of each.
    size_t wantOffline;
    size_t wantTimerStarts;
  } cases[] = {
      {"stays away", false, 2, 2},
      {"came back on another connection", true, 1, 1},
  };
  hub->SetLANKickCallback([](const std::string&) {});
  auto obs = connect("obs");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string user = tc.reconnectBetween ? "back" : "away";
    auto c = connect(user);
    drain(*obs);

    // gtest allows one stderr capture at a time, so each round must fetch its own before the next
    // begins.
    testing::internal::CaptureStderr();
    hub->DisconnectUser(user);  // forced: the hub removes and closes
    EXPECT_TRUE(c->closed());
    std::shared_ptr<Client> again;
    if (tc.reconnectBetween) again = connect(user);
    hub->Unregister(c);  // the reader notices and unregisters the same client
    // Drained before the log is fetched, so that what the loop does for both removals ahead of the
    // marker falls within the capture.
    auto seen = drain(*obs);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(countOf(log, "ws: client disconnected (user=" + user + ", total="), 2u) << log;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), presence(user, "offline")), tc.wantOffline);
    EXPECT_EQ(countOf(log, "lan: started 5min kick timer for user " + user), tc.wantTimerStarts);
    EXPECT_EQ(hub->IsUserOnline(user), tc.reconnectBetween);
    EXPECT_EQ(hub->HasLANKickTimer(user), !tc.reconnectBetween);
    if (again) hub->Unregister(again);
  }
}

TEST_F(HubTest, DisconnectUserClosesEveryConnectionOfThatUserOnly) {
  auto obs = connect("obs");
  std::vector<std::shared_ptr<Client>> mine = {connect("u"), connect("u"), connect("u")};
  drain(*obs);

  hub->DisconnectUser("u");
  for (const auto& c : mine) EXPECT_TRUE(c->closed());
  EXPECT_FALSE(obs->closed());
  EXPECT_EQ(hub->ClientCount(), 1u);
  // Three connections closed, but the user went offline once.
  EXPECT_EQ(drain(*obs), (Strings{presence("u", "offline")}));
  hub->DisconnectUser("nobody");  // nothing to do, must not wait
}

// Places are counted per user from their reservation (before any upgrade)
// until the slot is dropped, and outlive the hub safely.
TEST_F(HubTest, ConnectionPlacesAreBoundedPerUserAndGivenBack) {
  std::vector<std::shared_ptr<ws::ConnectionSlot>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(hub->ReserveConnection("u", 3));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(hub->ReserveConnection("u", 3));
  EXPECT_TRUE(hub->ReserveConnection("other", 3)) << "another user's places are their own";
  // The returned slot is a temporary that dies with this statement and gives the fourth place
  // straight back. Were it kept, u would still hold 3 after the pop_back below, and the next
  // reservation bounded at 3 would be refused.
  EXPECT_TRUE(hub->ReserveConnection("u", 4)) << "the bound is the caller's";
  held.pop_back();
  auto again = hub->ReserveConnection("u", 3);
  EXPECT_TRUE(again);
  EXPECT_FALSE(hub->ReserveConnection("u", 3));
  std::vector<std::shared_ptr<ws::ConnectionSlot>> unbounded;
  // A bound of 0 means no bound: these 50 are granted on top of the three places already held.
  for (int i = 0; i < 50; ++i) unbounded.push_back(hub->ReserveConnection("u", 0));
  EXPECT_TRUE(
      std::all_of(unbounded.begin(), unbounded.end(), [](auto& p) { return p != nullptr; }));
  hub.reset();
  held.clear();  // given back after the hub is gone
}

TEST_F(HubTest, ReconnectCancelsTheKickTimerAndDisconnectStartsIt) {
  auto c = connect("u");
  hub->Unregister(c);
  EXPECT_FALSE(hub->HasLANKickTimer("u")) << "no kick action, no timer";

  hub->SetLANKickCallback([](const std::string&) {});
  c = connect("u");
  testing::internal::CaptureStderr();
  hub->Unregister(c);
  EXPECT_TRUE(hub->HasLANKickTimer("u"));
  // The user's first connection after the disconnect, so this one cancels the timer and logs it.
  c = connect("u");
  EXPECT_FALSE(hub->HasLANKickTimer("u"));
  connect("u");  // not the first connection: nothing to cancel
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "lan: started 5min kick timer for user u"), 1u) << log;
  EXPECT_EQ(countOf(log, "lan: cancelled kick timer for user u (reconnected)"), 1u) << log;
}

TEST_F(HubTest, KickTimerFiresOnlyForUsersStillOffline) {
  // Comes before the callback is set, because the new hub starts without one. The delay is 50 ms
  // here, yet the log lines checked below still say 5min: their wording is fixed and does not
  // follow the option.
  start({.broadcastQueue = 256, .lanKickDelay = 50ms});
  std::mutex mu;
  std::vector<std::string> kicked;
  hub->SetLANKickCallback([&](const std::string& u) {
    std::lock_guard lk(mu);
    kicked.push_back(u);
  });
  auto here = connect("here");

  testing::internal::CaptureStderr();
  hub->StartLANKickTimer("gone");
  hub->StartLANKickTimer("here");  // came back online before the timer fired
  // A timer is gone once it has fired, whether it kicked anybody or not, so this waits for both
  // outcomes.
  ASSERT_TRUE(
      eventually([&] { return !hub->HasLANKickTimer("gone") && !hub->HasLANKickTimer("here"); }));
  std::string log = testing::internal::GetCapturedStderr();
  std::lock_guard lk(mu);
  EXPECT_EQ(kicked, (Strings{"gone"}));
  EXPECT_EQ(countOf(log, "lan: kicking offline user gone from all parties (5min timeout)"), 1u);
  EXPECT_EQ(countOf(log, "lan: kicking offline user here"), 0u);
}

TEST_F(HubTest, NotifyRunsOutsideHubLocks) {
  // The callback takes the hub's write lock; under any hub lock it would hang.
  auto c = std::make_shared<Client>("u");
  std::atomic<int> wakes{0};
  // Turns the share on and off by turns. The counter is atomic because the notification runs on
  // whichever thread queues or closes, the loop's included.
  c->setNotify([&] { hub->SetScreenShare("u", "ch", wakes++ % 2 == 0); });
  mustFinish("notify", [&] {
    hub->RegisterSync(c);
    hub->Broadcast(ws::NewRawEvent("x", "0"));
    hub->BroadcastToUser("u", ws::NewRawEvent("y", "0"));
    // The three are u's own arrival, x and y. Nobody polls them, so the first wake-up covers them
    // all.
    ASSERT_TRUE(eventually([&] { return c->queued() >= 3; }));
    hub->DisconnectUser("u");
  });
  EXPECT_GE(wakes.load(), 2);  // the first queued event, then the close
}

// Clients come and go, some never read, publishers flood a tiny broadcast
// queue: the loop must keep publishing its own voice and presence events
// without waiting on that queue.
TEST_F(HubTest, LoopNeverWaitsOnItsOwnFullQueue) {
  // The delay of 1 ms lets kick timers fire in the middle of the churn instead of long after the
  // test.
  start({.broadcastQueue = 2, .lanKickDelay = 1ms});
  std::atomic<int> kicks{0};
  hub->SetLANKickCallback([&](const std::string&) { ++kicks; });

  std::vector<std::shared_ptr<Client>> readers, sleepers;
  // Readers have room for everything, so only the sleepers are ever too slow.
  for (int i = 0; i < 8; ++i)
    readers.push_back(std::make_shared<Client>("r" + std::to_string(i), size_t{1} << 16));
  for (auto& r : readers) hub->RegisterSync(r);
  // Four places are soon taken by the arrivals and the flood, and since nobody polls these
  // clients, a later broadcast has to drop them.
  for (int i = 0; i < 8; ++i)
    sleepers.push_back(std::make_shared<Client>("s" + std::to_string(i), 4));
  for (auto& s : sleepers) hub->RegisterSync(s);

  std::atomic<bool> stop{false};
  mustFinish("stress", [&] {
    std::vector<std::thread> ts;
    // Kept out of ts because it runs until stop is set, which happens after ts is joined; joining
    // it along with the others would never return.
    std::thread drainer([&] {
      while (!stop) {
        for (auto& r : readers)
          while (r->poll()) {
          }
        std::this_thread::yield();
      }
    });
    // Three publishers send 4500 broadcasts through a queue of 2, which keeps it full while the
    // loop has its own events to publish; the readers' 65536 places are far more than that.
    for (int p = 0; p < 3; ++p)
      ts.emplace_back([&, p] {
        auto ev = ws::NewRawEvent("flood", std::to_string(p));
        for (int i = 0; i < 1500; ++i) {
          hub->Broadcast(ev);
          if (i % 50 == 0) hub->BroadcastToUser("s" + std::to_string(i % 8), ev);
        }
      });
    for (int w = 0; w < 3; ++w)
      ts.emplace_back([&, w] {
        // Seeded by the thread's index, so each run makes the same choices and only the
        // interleaving differs.
        std::mt19937 rng(w);
        for (int i = 0; i < 150; ++i) {
          // Three threads share six names, so one thread's DisconnectUser can remove a client that
          // another has just registered; that thread's Unregister then meets a client already
          // gone.
          const std::string u = "churn" + std::to_string(rng() % 6);
          auto c = std::make_shared<Client>(u, 8);
          hub->RegisterSync(c);
          hub->VoiceJoin("ch" + std::to_string(rng() % 3), u);
          hub->SetScreenShare(u, "ch0", rng() % 2 == 0);
          if (rng() % 4 == 0) hub->VoiceLeave(u);
          if (rng() % 5 == 0)
            hub->DisconnectUser(u);
          else
            hub->Unregister(c);
          hub->Unregister(c);  // the reader's own, sometimes a second time
        }
      });
    ts.emplace_back([&] {
      // Exercises the lookups while other threads change the same state, and starts timers for a
      // user who may be online or not.
      for (int i = 0; i < 400; ++i) {
        (void)hub->AllVoiceState();
        (void)hub->ScreenSharers();
        (void)hub->OnlineUserIDs();
        (void)hub->IsUserOnline("churn1");
        (void)hub->HasLANKickTimer("churn2");
        if (i % 100 == 0) hub->StartLANKickTimer("churn3");
      }
    });
    for (auto& t : ts) t.join();
    stop = true;
    drainer.join();
  });

  for (auto& s : sleepers)
    EXPECT_TRUE(eventually([&] { return s->closed(); })) << s->UserID << " never read";
  for (auto& r : readers) EXPECT_FALSE(r->closed()) << r->UserID;
  // No waiting here: each churn thread had unregistered every client it made before it ended, and
  // those threads are joined.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(hub->IsUserOnline("churn" + std::to_string(i)));
  EXPECT_TRUE(hub->AllVoiceState().empty()) << "churned users took their voice state along";
  EXPECT_TRUE(hub->ScreenSharers().empty());
  EXPECT_TRUE(eventually([&] { return hub->ClientCount() == readers.size(); }));
}

TEST_F(HubTest, NewsThatMayWaitGoesWithTheNextBroadcastAndOnlyToEarlierClients) {
  Hub::Options opts;
  opts.soonDelay = std::chrono::minutes(10);  // nothing but another broadcast lets them go
  start(opts);
  auto a = connect("a");
  drain(*a);

  hub->BroadcastSoon(ws::NewRawEvent("x", "1"));
  hub->BroadcastSoon(ws::NewRawEvent("x", "2"));
  // Gives the loop time to deliver wrongly; without the pause the empty poll would prove little.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(a->poll().has_value()) << "they wait for company";

  // Registered while they wait: they were published before it came.
  auto b = connect("b");
  hub->Broadcast(ws::NewRawEvent("y", "3"));
  // The waiting news comes out ahead of b's arrival, so a sees everything in the order of
  // publication, while b gets its own arrival and y but neither x.
  const Strings wantA = {R"({"type":"x","payload":1})", R"({"type":"x","payload":2})",
                         presence("b", "online"), R"({"type":"y","payload":3})"};
  const Strings wantB = {presence("b", "online"), R"({"type":"y","payload":3})"};
  for (auto [c, want] : {std::pair{a.get(), &wantA}, std::pair{b.get(), &wantB}}) {
    Strings got;
    ASSERT_TRUE(eventually([&] {
      while (auto ev = c->poll()) got.push_back(**ev);
      return got.size() >= want->size();
    })) << c->UserID;
    EXPECT_EQ(got, *want) << c->UserID;
  }
}

TEST_F(HubTest, NewsThatMayWaitGoesAloneAfterItsDelayOrWhenABatchIsFull) {
  Hub::Options opts;
  opts.soonDelay = 30ms;
  start(opts);
  auto a = connect("a");
  drain(*a);
  // Nothing is published after this, so the delay of 30 ms is what lets the event go.
  hub->BroadcastSoon(ws::NewRawEvent("x", "1"));
  std::optional<EventBytes> got;
  ASSERT_TRUE(eventually([&] { return (got = a->poll()).has_value(); }));
  EXPECT_EQ(**got, R"({"type":"x","payload":1})");

  opts.soonDelay = std::chrono::minutes(10);
  // The new hub waits ten minutes, far beyond kPatience, so delivery in time can only come from
  // the number of events. The client must be connected anew, as the old one belonged to the hub
  // just destroyed.
  start(opts);
  a = connect("a");
  drain(*a);
  for (int i = 0; i < 128; ++i) hub->BroadcastSoon(ws::NewRawEvent("x", std::to_string(i)));
  int n = 0;
  ASSERT_TRUE(eventually([&] {
    while (auto ev = a->poll())
      EXPECT_EQ(**ev, R"({"type":"x","payload":)" + std::to_string(n++) + "}");
    return n == 128;
  })) << "a full batch does not wait";
}

TEST_F(HubTest, AFanOutWaitsForWriterWakeUpsStillOutstandingButNotForever) {
  Hub::Options opts;
  // Longer than kPatience, so in the first half only noteWakesTaken can release the broadcast.
  opts.catchUp = std::chrono::minutes(10);
  start(opts);
  auto a = connect("a");
  // Has to come before noteWakesPosted: drain broadcasts a marker, which would be held back in the
  // same way until the wait gave up.
  drain(*a);
  ws::noteWakesPosted();  // a network thread that has not come to its writers yet
  hub->Broadcast(ws::NewRawEvent("x", "1"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(a->poll().has_value()) << "the fan-out waits for the writers";
  ws::noteWakesTaken();
  std::optional<EventBytes> got;
  ASSERT_TRUE(eventually([&] { return (got = a->poll()).has_value(); }));
  EXPECT_EQ(**got, R"({"type":"x","payload":1})");

  opts.catchUp = 20ms;
  start(opts);
  a = connect("a");
  drain(*a);
  ws::noteWakesPosted();  // never taken: the wait is bounded
  hub->Broadcast(ws::NewRawEvent("x", "2"));
  ASSERT_TRUE(eventually([&] { return (got = a->poll()).has_value(); }));
  EXPECT_EQ(**got, R"({"type":"x","payload":2})");
  // The count of outstanding wake-ups is not tied to a hub: these are free functions that take
  // none. Each post is paired with a take so that later fan-outs are not delayed by this one.
  ws::noteWakesTaken();
}

TEST_F(HubTest, AnEventToOneUserFollowsTheNewsWaitingBeforeIt) {
  Hub::Options opts;
  opts.soonDelay = std::chrono::minutes(10);  // only what follows lets it go
  start(opts);
  auto a = connect("a");
  drain(*a);
  hub->BroadcastSoon(ws::NewRawEvent("x", "1"));
  // The call has to let the waiting x go first. If it waited for the delay to pass instead, the
  // ten minutes would exceed mustFinish's bound and end the binary.
  mustFinish("BroadcastToUser", [&] { hub->BroadcastToUser("a", ws::NewRawEvent("y", "2")); });
  hub->BroadcastSoon(ws::NewRawEvent("x", "3"));
  // Overtaking the waiting news is ruled out here too, and the count must still be right: one
  // connection, which took the event.
  mustFinish("OfferToUser",
             [&] { EXPECT_EQ(hub->OfferToUser("a", ws::NewRawEvent("y", "4")), 1u); });
  const Strings want = {R"({"type":"x","payload":1})", R"({"type":"y","payload":2})",
                        R"({"type":"x","payload":3})", R"({"type":"y","payload":4})"};
  Strings got;
  ASSERT_TRUE(eventually([&] {
    while (auto ev = a->poll()) got.push_back(**ev);
    return got.size() >= want.size();
  }));
  // Events 1 and 3 went through the delayed broadcast and 2 and 4 straight to the user, yet they
  // arrive as 1, 2, 3, 4.
  EXPECT_EQ(got, want);
}
