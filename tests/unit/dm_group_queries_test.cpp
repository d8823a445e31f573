// Direct-message and group query objects against a real database: fetching
// and removing waiting messages, their expiry, conversation deletion, and the
// one-step join through an invite.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "access_fixture.h"
#include "database/queries/dms.h"
#include "database/queries/groups.h"

namespace zerv {
namespace {

// Both fixtures here seed their rows through the same query objects that are under test, so a
// broken create call stops a test in SetUp before its body runs. Each accessor call builds a new
// query object over db_, which leaves the database as the only state carried from one step to the
// next. Raw SQL is used where a test needs chosen timestamps or many rows, and raw counts
// afterwards show rows that a query object might not report.
class DMQueriesTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    // Users come first because a participant row for an unknown user cannot be stored. User c
    // exists but stays outside the conversation, to serve as the stranger.
    for (const char* u : {"a", "b", "c"}) addUser(u);
    ASSERT_TRUE(dms()
                    .CreateConversation(DMConversation{"conv", {}},
                                        {{"conv", "a", "key-a"}, {"conv", "b", "key-b"}})
                    .ok());
  }
  DMQueries dms() { return DMQueries(db_); }
  // Writes the row directly so that the test chooses both id and created_at. The arguments are
  // spliced into the SQL text and must not contain a single quote.
  void pending(const std::string& id, const std::string& sender, const std::string& when) {
    exec(
        "INSERT INTO dm_pending (id, conversation_id, sender_id, encrypted_content, created_at) "
        "VALUES ('" +
        id + "', 'conv', '" + sender + "', 'x-" + id + "', '" + when + "')");
  }
  // Sorted by id, not by time, so expected lists are written in id order whatever created_at says.
  std::vector<std::string> stored() {
    return db_->read([&](db::Conn& c) {
      db::Stmt q = c.prepare("SELECT id FROM dm_pending ORDER BY id");
      std::vector<std::string> out;
      while (q.next()) out.push_back(q.text(0));
      return out;
    });
  }
};

TEST_F(DMQueriesTest, ConversationIsFoundByEitherParticipantAndIsAllOrNothing) {
  // The lookup names the pair in the reverse of the order used in SetUp.
  auto found = dms().FindConversation("b", "a");
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found->ID, "conv");
  EXPECT_TRUE(dms().FindConversation("a", "c").notFound());
  EXPECT_TRUE(dms().IsParticipant("conv", "a"));
  EXPECT_FALSE(dms().IsParticipant("conv", "c"));

  // A participant that cannot be stored (unknown user) rolls the lot back.
  EXPECT_FALSE(
      dms()
          .CreateConversation(DMConversation{"bad", {}}, {{"bad", "a", "k"}, {"bad", "ghost", "k"}})
          .ok());
  // Two counts, because a partial rollback could leave either the conversation row or the valid
  // participant a behind.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM dm_conversations WHERE id = 'bad'"), 0);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM dm_participants WHERE conversation_id = 'bad'"), 0);
}

TEST_F(DMQueriesTest, PendingIsListedOldestFirstAndOnlyFetchedForeignOnesGo) {
  // The insertion order matches neither time nor id. m0 is a day older than the rest, while m1 and
  // m2 share one timestamp, so the expected order also fixes the id as the tie-breaker.
  pending("m2", "a", "2025-01-01 10:00:00");
  pending("m1", "b", "2025-01-01 10:00:00");
  pending("m0", "a", "2024-12-31 10:00:00");
  auto list = dms().ListPending("conv");
  ASSERT_TRUE(list.ok()) << list.message();
  std::vector<std::string> order;
  for (const auto& m : *list) order.push_back(m.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"m0", "m1", "m2"}));
  ASSERT_TRUE((*list)[1].Author.has_value());
  EXPECT_EQ((*list)[1].Author->Username, "name-b");
  EXPECT_EQ((*list)[1].Author->PublicKey, "key-b");

  // b fetched m0..m2; m3 arrived afterwards and must wait for the next fetch.
  pending("m3", "a", "2025-01-01 11:00:00");
  // Two conditions apply together: the id must be in the list and the sender must not be b. Of the
  // three ids only m0 and m2 meet both.
  ASSERT_TRUE(dms().DeletePending("conv", "b", {"m0", "m1", "m2"}).ok());
  EXPECT_EQ(stored(), (std::vector<std::string>{"m1", "m3"})) << "b's own m1 stays for a";
  ASSERT_TRUE(dms().DeletePending("conv", "b", {}).ok());
}

TEST_F(DMQueriesTest, TenThousandIdsGoInOneStatement) {
  // The recursion counts from 0 to 9999 and yields p00000 to p09999, which avoids ten thousand
  // separate inserts.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO dm_pending (id, conversation_id, sender_id, encrypted_content) "
      "SELECT printf('p%05d', i), 'conv', 'a', 'x' FROM n");
  auto list = dms().ListPending("conv");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 10000u);
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.ID);
  // Every row was sent by a, so the sender rule spares none and a count above zero would mean that
  // ids were lost from the long list.
  ASSERT_TRUE(dms().DeletePending("conv", "b", ids).ok());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM dm_pending"), 0);
}

TEST_F(DMQueriesTest, CleanupDropsWhatIsOlderThanThirtyDays) {
  // The rows stand on both sides of the limit: 'old' is one minute past thirty days, 'young' a
  // full day short of it. Time passing between insert and cleanup therefore cannot change the
  // result.
  exec(
      "INSERT INTO dm_pending (id, conversation_id, sender_id, encrypted_content, created_at) "
      "VALUES ('old', 'conv', 'a', 'x', datetime('now', '-30 days', '-1 minute')), "
      "('older', 'conv', 'b', 'x', '2020-01-01 00:00:00'), "
      "('young', 'conv', 'a', 'x', datetime('now', '-29 days'))");
  auto n = dms().CleanupOldPending(30);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(stored(), (std::vector<std::string>{"young"}));
  EXPECT_EQ(*dms().CleanupOldPending(30), 0);
}

TEST_F(DMQueriesTest, DeletingAConversationTakesItsRows) {
  // With a waiting message added, each of the three tables holds at least one row that the
  // deletion has to clear.
  pending("m1", "a", "2025-01-01 10:00:00");
  ASSERT_TRUE(dms().DeleteConversation("conv").ok());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM dm_pending"), 0);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM dm_participants"), 0);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM dm_conversations"), 0);
  auto convs = dms().ListConversations("a");
  ASSERT_TRUE(convs.ok());
  EXPECT_TRUE(convs->empty());
}

class GroupQueriesTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    for (const char* u : {"a", "b", "c", "d", "e"}) addUser(u);
    ASSERT_TRUE(groups().Create(Group{"g", "group", "a", {}}).ok());
    ASSERT_TRUE(groups().AddMember(GroupMember{"g", "a", "key-a", {}}).ok());
  }
  GroupQueries groups() { return GroupQueries(db_); }
  // EXPECT is used because a fatal assertion cannot appear in a function that returns a value.
  // Code "11111111" gives the id "inv-11111111".
  GroupInvite invite(const std::string& code, int64_t maxUses) {
    GroupInvite inv;
    inv.ID = "inv-" + code;
    inv.GroupID = "g";
    inv.Code = code;
    inv.CreatorID = "a";
    inv.MaxUses = maxUses;
    auto r = groups().CreateInvite(inv);
    EXPECT_TRUE(r.ok() && *r == GroupQueries::InviteOutcome::Created) << code;
    return inv;
  }
};

TEST_F(GroupQueriesTest, AMemberIsAddedOnce) {
  EXPECT_FALSE(groups().AddMember(GroupMember{"g", "a", "key-a", {}}).ok());
  EXPECT_TRUE(groups().IsMember("g", "a"));
  ASSERT_TRUE(groups().RemoveMember("g", "a").ok());
  ASSERT_TRUE(groups().RemoveMember("g", "a").ok()) << "absent is no error";
  EXPECT_FALSE(groups().IsMember("g", "a"));
}

TEST_F(GroupQueriesTest, ATakenCodeIsReportedAndNothingStored) {
  invite("0000abcd", 0);
  GroupInvite dup;
  // Only the code collides, since the id differs from the first invite's. The clash arrives as a
  // successful result holding CodeTaken, so a caller can tell it from a database error.
  dup.ID = "other";
  dup.GroupID = "g";
  dup.Code = "0000abcd";
  dup.CreatorID = "b";
  auto r = groups().CreateInvite(dup);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, GroupQueries::InviteOutcome::CodeTaken);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM group_invites"), 1);
}

TEST_F(GroupQueriesTest, JoinTakesAUseAndTheMembershipInOneStep) {
  const GroupInvite one = invite("11111111", 1);
  using J = GroupQueries::JoinOutcome;
  auto first = groups().JoinWithInvite(one.ID, GroupMember{"g", "b", "key-b", {}});
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, J::Joined);
  EXPECT_EQ(*groups().JoinWithInvite(one.ID, GroupMember{"g", "c", "key-c", {}}), J::UsedUp);
  EXPECT_FALSE(groups().IsMember("g", "c"));

  // b joined through the first invite. A second invite with no use taken keeps AlreadyMember from
  // being confused with UsedUp.
  const GroupInvite open = invite("22222222", 0);
  EXPECT_EQ(*groups().JoinWithInvite(open.ID, GroupMember{"g", "b", "key-b", {}}),
            J::AlreadyMember);
  EXPECT_EQ(queryInt("SELECT uses FROM group_invites WHERE id = ?", open.ID), 0)
      << "a refused join takes no use";

  // Three joiners race for the two uses of an invite: two get in.
  const GroupInvite two = invite("33333333", 2);
  std::atomic<int> joined{0};
  std::vector<std::thread> ts;
  // u is captured by value because the loop variable changes while threads run. The other captures
  // are references, which stay valid because the threads are joined before the test returns.
  for (const char* u : {"c", "d", "e"})
    ts.emplace_back([&, u] {
      auto r = groups().JoinWithInvite(two.ID, GroupMember{"g", u, "k", {}});
      if (r.ok() && *r == J::Joined) ++joined;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(joined.load(), 2);
  EXPECT_EQ(queryInt("SELECT uses FROM group_invites WHERE id = ?", two.ID), 2);
  // The four are a from SetUp, b from the first invite and the two winners of the race.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM group_members"), 4);
}

}  // namespace
}  // namespace zerv
