// Friend, friend-request and block query objects against a real database:
// two-row friendships, the one-step checks that keep concurrent requests and
// accepts from doubling up, and the listing orders.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "access_fixture.h"
#include "database/queries/blocks.h"
#include "database/queries/friends.h"

namespace zerv {
namespace {

class FriendQueriesTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    for (const char* u : {"a", "b", "c", "d"}) addUser(u);
    // Gives b, c and d a real inviter, so that an empty InvitedBy in the lists below shows the
    // field was left out and not that there was nothing to show.
    exec("UPDATE users SET invited_by = 'a' WHERE id IN ('b', 'c', 'd')");
  }
  int64_t count(const std::string& sql) { return queryInt(sql); }
  // Collects the ids in result order, for any row type with an ID. A failed query marks the test
  // as failed and gives an empty list, so the caller can carry on without reading a missing value.
  template <class T>
  std::vector<std::string> ids(const Result<std::vector<T>>& r) {
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& x : *r) out.push_back(x.ID);
    return out;
  }
  FriendQueries friends() { return FriendQueries(db_); }
  FriendRequestQueries requests() { return FriendRequestQueries(db_); }
  BlockQueries blocks() { return BlockQueries(db_); }
};

// One Add writes a row for each direction. Adding the pair again in reverse finds both rows there,
// so the count stays 2, and Remove clears both whichever side asks.
TEST_F(FriendQueriesTest, FriendshipIsTwoRowsWrittenAndRemovedTogether) {
  ASSERT_TRUE(friends().Add("a", "b").ok());
  ASSERT_TRUE(friends().Add("b", "a").ok()) << "existing rows are kept";
  EXPECT_EQ(count("SELECT COUNT(*) FROM friends"), 2);
  EXPECT_TRUE(*friends().AreFriends("a", "b"));
  EXPECT_TRUE(*friends().AreFriends("b", "a"));
  EXPECT_FALSE(*friends().AreFriends("a", "c"));

  ASSERT_TRUE(friends().Remove("b", "a").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM friends"), 0);
  EXPECT_TRUE(friends().Remove("b", "a").ok()) << "removing again is no error";
}

TEST_F(FriendQueriesTest, ListOrdersByUsernameWithoutInviter) {
  exec("UPDATE users SET username = 'zed' WHERE id = 'b'");
  exec("UPDATE users SET username = 'amy' WHERE id = 'd'");
  ASSERT_TRUE(friends().Add("a", "b").ok());
  ASSERT_TRUE(friends().Add("a", "c").ok());
  ASSERT_TRUE(friends().Add("d", "a").ok());
  // Sorted by username, d is "amy", b is "zed" and c keeps the name it was created with, which
  // falls between them. That is the reverse of the id order, so sorting by id would fail. d was
  // added with the arguments swapped and must be listed too.
  auto list = friends().List("a");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"d", "c", "b"}));
  for (const auto& u : *list) EXPECT_EQ(u.InvitedBy, "") << u.ID;
  EXPECT_EQ(ids(friends().List("c")), (std::vector<std::string>{"a"}));
}

TEST_F(FriendQueriesTest, CrossingRequestsLeaveOne) {
  // The result has two layers: ok() says the query ran, and the optional inside holds the request
  // if one was made. A crossing or repeated request is a success with an empty optional.
  auto first = requests().Create("a", "b");
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE((*first)->CreatedAt.isZero()) << "created_at comes from the database";
  auto crossing = requests().Create("b", "a");
  ASSERT_TRUE(crossing.ok());
  EXPECT_FALSE(crossing->has_value());
  auto again = requests().Create("a", "b");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM friend_requests"), 1);

  // Both directions at the same moment, many times over: always one request.
  for (int round = 0; round < 20; ++round) {
    // Each round starts from an empty table, so both threads race to make the first request.
    exec("DELETE FROM friend_requests");
    std::atomic<int> made{0};
    // A success adds 1 and a failure 100, so a total of 2 means neither call failed and 101 would
    // mean one did. Which call made the request isn't recorded; the row count below shows that
    // just one did.
    std::thread t1([&] { made += requests().Create("c", "d").ok() ? 1 : 100; });
    std::thread t2([&] { made += requests().Create("d", "c").ok() ? 1 : 100; });
    t1.join();
    t2.join();
    EXPECT_EQ(made.load(), 2) << "both calls succeed as queries";
    EXPECT_EQ(count("SELECT COUNT(*) FROM friend_requests"), 1) << "round " << round;
  }
}

// Four threads accept the same request at once. Using up the request and adding the friendship
// have to be one step, or two threads could both find the request and both report success.
TEST_F(FriendQueriesTest, AcceptAddsTheFriendshipOnce) {
  auto fr = requests().Create("a", "b");
  ASSERT_TRUE(fr.ok() && fr->has_value());
  const std::string id = (*fr)->ID;
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto r = friends().AddFromRequest(id, "a", "b");
      // True marks the one call that used up the request; the others may not count as winners.
      if (r.ok() && *r) ++winners;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM friends"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM friend_requests"), 0);
  EXPECT_TRUE(requests().GetByID(id).notFound());
}

TEST_F(FriendQueriesTest, RequestListsAreNewestFirstWithTheOtherSide) {
  // Three requests within one second: the id decides.
  exec(
      "INSERT INTO friend_requests (id, from_user_id, to_user_id, created_at) VALUES "
      "('r1', 'b', 'a', '2025-01-01 10:00:00'), ('r3', 'c', 'a', '2025-01-01 10:00:00'), "
      "('r2', 'd', 'a', '2025-01-01 10:00:00'), ('r0', 'a', 'd', '2024-01-01 10:00:00'), "
      "('r4', 'c', 'd', '2026-01-01 10:00:00')");
  auto incoming = requests().ListPendingForUser("a");
  // r1, r2 and r3 share a time and were inserted as r1, r3, r2, so the falling id order comes from
  // the query. r4 is the newest but runs from c to d and must not show up for a.
  EXPECT_EQ(ids(incoming), (std::vector<std::string>{"r3", "r2", "r1"}));
  for (const auto& fr : *incoming) {
    ASSERT_TRUE(fr.FromUser.has_value());
    EXPECT_EQ(fr.FromUser->ID, fr.FromUserID);
    EXPECT_EQ(fr.FromUser->InvitedBy, "");
    // The receiver is the user who asked for the list, so just the other side is filled in; the
    // sent list below mirrors this.
    EXPECT_FALSE(fr.ToUser.has_value());
  }
  auto sent = requests().ListSentByUser("a");
  EXPECT_EQ(ids(sent), (std::vector<std::string>{"r0"}));
  ASSERT_TRUE((*sent)[0].ToUser.has_value());
  EXPECT_EQ((*sent)[0].ToUser->ID, "d");
  EXPECT_FALSE((*sent)[0].FromUser.has_value());

  EXPECT_TRUE(*requests().Exists("d", "a"));
  EXPECT_TRUE(*requests().Exists("a", "d"));
  // Requests exist in both directions here, r2 from d to a and r0 from a to d, and one call
  // removes both. Of five rows, r1, r3 and r4 are left.
  ASSERT_TRUE(requests().DeleteBetween("d", "a").ok());
  EXPECT_FALSE(*requests().Exists("a", "d"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM friend_requests"), 3) << "others stay";
}

TEST_F(FriendQueriesTest, BlocksAreOneSidedAndListedNewestFirst) {
  exec(
      "INSERT INTO blocks (blocker_id, blocked_id, created_at) VALUES "
      "('a', 'b', '2025-01-01 10:00:00'), ('a', 'c', '2025-01-01 10:00:00'), "
      "('a', 'd', '2024-01-01 10:00:00')");
  // Must also leave the first block's time alone: with a fresh time, b would move ahead of c in
  // the list below.
  ASSERT_TRUE(blocks().Add("a", "b").ok()) << "blocking again is no error";
  // b and c share a time, so the higher id comes first; d is a year older and comes last.
  EXPECT_EQ(ids(blocks().List("a")), (std::vector<std::string>{"c", "b", "d"}));
  // b is blocked but has blocked nobody, so b's own list is empty, although EitherBlocked gives
  // the same answer in both directions.
  EXPECT_EQ(ids(blocks().List("b")), std::vector<std::string>{});
  EXPECT_TRUE(*blocks().EitherBlocked("b", "a"));
  EXPECT_TRUE(*blocks().EitherBlocked("a", "b"));
  EXPECT_FALSE(*blocks().EitherBlocked("b", "c"));
  ASSERT_TRUE(blocks().Remove("a", "b").ok());
  // Names b as the blocker, a row that was never there; the a-to-b block went with the line
  // before.
  ASSERT_TRUE(blocks().Remove("b", "a").ok()) << "absent is no error";
  EXPECT_FALSE(*blocks().EitherBlocked("a", "b"));
}

}  // namespace
}  // namespace zerv
