// Query objects of moderation and invites where the table alone decides the
// outcome: code collisions, IP-ban ownership, timeout replacement, bulk
// hiding that never lowers a hide, and member message paging.
#include <gtest/gtest.h>

#include <deque>

#include "access_fixture.h"
#include "database/queries/audit.h"
#include "database/queries/invites.h"
#include "database/queries/ip_bans.h"
#include "database/queries/messages.h"
#include "database/queries/timeouts.h"

namespace zerv {
namespace {

// Each test starts with users u1 and u2 and channel c1, so that rows pointing at a user or a
// channel have something to refer to.
class ModerationQueriesTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    addUser("u1");
    addUser("u2");
    exec("INSERT INTO channels (id, name) VALUES ('c1', 'one')");
  }
};

TEST_F(ModerationQueriesTest, ATakenInviteCodeIsDrawnAgain) {
  InviteQueries invites(db_);
  Invite first;
  first.ID = "i1";
  first.CreatorID = "u1";
  // This stores the code aaaaaaaa, which every later draw of the same string then collides with.
  ASSERT_TRUE(invites.CreateWithFreshCode(first, [] { return std::string("aaaaaaaa"); }).ok());

  // Two collisions, then a free code.
  std::deque<std::string> draws{"aaaaaaaa", "aaaaaaaa", "bbbbbbbb"};
  int drawn = 0;
  Invite second;
  second.ID = "i2";
  second.CreatorID = "u1";
  // The draws run aaaaaaaa (taken), aaaaaaaa (taken), bbbbbbbb (free), so the generator is called
  // three times. A fourth call would reach front() on an empty deque, which is undefined, so the
  // insert has to stop at the first free code.
  Status st = invites.CreateWithFreshCode(second, [&] {
    ++drawn;
    std::string c = draws.front();
    draws.pop_front();
    return c;
  });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(drawn, 3);
  // The code that was accepted is written back into the caller's invite as well as into the row.
  EXPECT_EQ(second.Code, "bbbbbbbb");
  EXPECT_EQ(queryText("SELECT code FROM invites WHERE id = 'i2'"), "bbbbbbbb");

  // Only collisions: it gives up after the attempts allowed.
  drawn = 0;
  Invite third;
  third.ID = "i3";
  third.CreatorID = "u1";
  // The last argument caps the draws at 4. This generator returns a taken code each time, so only
  // the cap can end the loop.
  EXPECT_FALSE(invites
                   .CreateWithFreshCode(
                       third, [&] { return ++drawn, std::string("aaaaaaaa"); }, 4)
                   .ok());
  EXPECT_EQ(drawn, 4);

  // A failure that is not a collision is not retried.
  drawn = 0;
  // The code cccccccc is free, so the insert fails because of the creator, who has no row in
  // users. Drawing another code could not cure that, hence a single draw.
  Invite orphan;
  orphan.ID = "i4";
  orphan.CreatorID = "no-such-user";
  EXPECT_FALSE(
      invites.CreateWithFreshCode(orphan, [&] { return ++drawn, std::string("cccccccc"); }).ok());
  EXPECT_EQ(drawn, 1);
}

TEST_F(ModerationQueriesTest, IPBanOwnershipAndListing) {
  IPBanQueries ips(db_);
  // The fourth argument is the user the ban is tied to, which DeleteByRelatedUser later looks for;
  // the next call leaves it empty.
  ASSERT_TRUE(ips.Create("10.0.0.1", "first", "u2", "u1").ok());
  ASSERT_TRUE(ips.Create("10.0.0.2", "hand", "u2", "").ok());
  // Banning an address again replaces its row: the list stays at two entries, and the tie moves
  // from u1 to u2 along with the new reason.
  ASSERT_TRUE(ips.Create("10.0.0.1", "second", "u1", "u2").ok());
  auto list = ips.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].IP, "10.0.0.1") << "the replaced row is the newest";
  EXPECT_EQ((*list)[0].RelatedUserID, "u2");
  EXPECT_EQ((*list)[0].RelatedUsername, "name-u2");
  EXPECT_EQ((*list)[0].Reason, "second");
  // A ban tied to nobody must still be listed, with an empty name. A plain inner join with users
  // would lose it.
  EXPECT_EQ((*list)[1].RelatedUsername, "");
  // The address was tied to u1 only before it was replaced, so this call succeeds without lifting
  // the ban.
  ASSERT_TRUE(ips.DeleteByRelatedUser("u1").ok());
  EXPECT_TRUE(ips.IsBanned("10.0.0.1"));
  ASSERT_TRUE(ips.DeleteByRelatedUser("u2").ok());
  EXPECT_FALSE(ips.IsBanned("10.0.0.1"));
  EXPECT_TRUE(ips.IsBanned("10.0.0.2"));
  ASSERT_TRUE(ips.Delete("10.0.0.2").ok());
  ASSERT_TRUE(ips.Delete("10.0.0.2").ok()) << "absent is no error";
  EXPECT_FALSE(ips.IsBanned("10.0.0.2"));
}

TEST_F(ModerationQueriesTest, ATimeoutReplacesTheLastOneEvenWhenShorter) {
  TimeoutQueries timeouts(db_);
  Timeout t;
  t.ID = "t1";
  t.UserID = "u1";
  t.IssuedBy = "u2";
  t.ExpiresAt = Time::now().add(std::chrono::hours(5));
  ASSERT_TRUE(timeouts.Create(t).ok());
  t.ID = "t2";
  // 30 seconds is far shorter than the 5 hours of t1. If the longer timeout won, GetActive would
  // still return t1.
  t.ExpiresAt = Time::now().add(std::chrono::seconds(30));
  ASSERT_TRUE(timeouts.Create(t).ok());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM timeouts"), 1);
  auto active = timeouts.GetActive("u1");
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->ID, "t2");
  t.ID = "t3";
  // Create accepts an end that has already passed. It must replace t2 too: t2 has about 30 seconds
  // left, and GetActive would find it if its row were still there.
  t.ExpiresAt = Time::now().add(std::chrono::seconds(-30));
  ASSERT_TRUE(timeouts.Create(t).ok());
  EXPECT_FALSE(timeouts.GetActive("u1").ok()) << "an expired timeout is not active";
}

TEST_F(ModerationQueriesTest, BulkHideKeepsEarlierHidesAndCoversEveryBatch) {
  MessageQueries msgs(db_);
  // Two full batches and a rest of 7 make sure that the work neither stops after the first batch
  // nor skips the incomplete last one.
  const int64_t n = MessageQueries::kModerationBatch * 2 + 7;
  // The recursive query counts from 1 to n and inserts one message of u1 for each number, with ids
  // m1 to m followed by n.
  exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
       std::to_string(n) +
       ") INSERT INTO messages (id, channel_id, user_id, content) SELECT 'm' || i, 'c1', 'u1', "
       "'x' FROM k");
  exec("INSERT INTO messages (id, channel_id, user_id, content) VALUES ('other', 'c1', 'u2', 'x')");
  // One message in the first batch is already hidden by somebody else at position -1. The bulk
  // call passes position 7 and must leave this row as it is.
  exec(
      "UPDATE messages SET is_hidden = 1, hidden_by = 'u2', hidden_by_position = -1 "
      "WHERE id = 'm3'");
  ASSERT_TRUE(msgs.HideByUserID("u1", "mod", 7).ok());
  // All messages of u1 except m3 carry the new moderator and position, hence n - 1.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM messages WHERE user_id = 'u1' AND is_hidden = 1 AND "
                     "hidden_by = 'mod' AND hidden_by_position = 7"),
            n - 1);
  EXPECT_EQ(queryText("SELECT hidden_by || ':' || hidden_by_position FROM messages "
                      "WHERE id = 'm3'"),
            "u2:-1");
  EXPECT_EQ(queryInt("SELECT is_hidden FROM messages WHERE id = 'other'"), 0);

  // Deleting does not spare the hidden m3: only the message of u2 is left.
  ASSERT_TRUE(msgs.DeleteByUserID("u1").ok());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(ModerationQueriesTest, MemberMessagesPageByTimeAndIdAndNeedTheirRows) {
  AuditLogQueries audit(db_);
  // Messages a, b and c share one second, d is a second older and e belongs to u2. Newest first,
  // with equal times ordered by falling id, u1's list is c, b, a, d.
  exec(
      "INSERT INTO messages (id, channel_id, user_id, content, created_at) VALUES "
      "('a', 'c1', 'u1', 'x', '2025-01-01 00:00:01'), ('b', 'c1', 'u1', 'x', '2025-01-01 "
      "00:00:01'), ('c', 'c1', 'u1', 'x', '2025-01-01 00:00:01'), ('d', 'c1', 'u1', 'x', "
      "'2025-01-01 00:00:00'), ('e', 'c1', 'u2', 'x', '2025-01-01 00:00:02')");
  // A message in a channel whose row is gone is not listed. The server's
  // writes run inside a transaction, where the foreign-key switch is fixed:
  // the orphan comes through a connection of its own, without the checks.
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "zerv.db").string().c_str(), &h), SQLITE_OK);
    // Wait up to 5 seconds for a lock held by the server's own connections instead of failing at
    // once.
    sqlite3_busy_timeout(h, 5000);
    EXPECT_EQ(sqlite3_exec(h,
                           "INSERT INTO messages (id, channel_id, user_id, content) VALUES "
                           "('z', 'gone', 'u1', 'x')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(h);
    sqlite3_close(h);
  }
  // The cursor is the id of the last message on the page before. A gtest ASSERT cannot be used in
  // a lambda that returns a value, so a failed page is recorded and gives an empty list.
  auto ids = [&](const std::string& cursor, int limit) {
    std::vector<std::string> out;
    auto page = audit.ListUserMessages("u1", cursor, limit);
    EXPECT_TRUE(page.ok());
    if (page.ok())
      for (const auto& m : *page) out.push_back(m.ID);
    return out;
  };
  EXPECT_EQ(ids("", 2), (std::vector<std::string>{"c", "b"}));
  // The cursor b has the same time as a. Comparing times alone would either skip a or return c and
  // b again, so the id has to break the tie.
  EXPECT_EQ(ids("b", 2), (std::vector<std::string>{"a", "d"})) << "same second, no loss";
  EXPECT_EQ(ids("d", 2), (std::vector<std::string>{}));
  // A cursor that matches no message gives an empty page, not an error.
  EXPECT_EQ(ids("unknown", 2), (std::vector<std::string>{}));
  EXPECT_EQ(ids("", 0).size(), 4u) << "a limit out of range becomes 50";
  auto page = audit.ListUserMessages("u1", "", 1);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 1u);
  // The channel name and the author come from the rows the message refers to, not from the message
  // itself.
  EXPECT_EQ((*page)[0].ChannelName, "one");
  ASSERT_TRUE((*page)[0].Author.has_value());
  EXPECT_EQ((*page)[0].Author->PublicKey, "key-u1");
}

}  // namespace
}  // namespace zerv
