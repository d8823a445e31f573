// The statements the direct-message, group, friend and block query objects,
// and the upload quota's usage figure, run for one member, traced as they run against a migrated
// database: each finds its rows by index, none reads a whole table, and the lists come in their
// order without sorting.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "database/queries/blocks.h"
#include "database/queries/dms.h"
#include "database/queries/friends.h"
#include "database/queries/groups.h"
#include "database/queries/member_uploads.h"
#include "temp_db.h"

namespace zerv {
namespace {

using db::Conn;
using db::Stmt;

// The context is the vector that collects the texts. sqlite3_sql gives the statement with its ?
// marks still in place, so plan() can prepare the same text again without the bound values. Texts
// that start with "--" are left out.
int traceStatement(unsigned, void* ctx, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql && std::string_view(sql).substr(0, 2) != "--")
    static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
  return 0;
}

// Tests run a query object, read the statements it issued from seen_, and have plan() explain each
// one. The few seeded rows suffice, since the checks look at the chosen plan and not at timing.
class MemberLookupsTest : public test::TempDBTest {
 protected:
  void SetUp() override {
    // One reader, so tracing it and the writer sees every statement.
    ASSERT_NO_FATAL_FAILURE(openTempDB("zerv-lookups", 1));
    ASSERT_TRUE(db_->Migrate().ok());
    Status s = db_->write([](Conn& c) {
      return c.exec(
          "INSERT INTO users (id, username, public_key) VALUES ('a', 'a', 'ka'), ('b', 'b', 'kb');"
          "INSERT INTO dm_conversations (id) VALUES ('conv');"
          "INSERT INTO dm_participants VALUES ('conv', 'a', 'ka'), ('conv', 'b', 'kb');"
          "INSERT INTO groups (id, name, creator_id) VALUES ('g', 'g', 'a');"
          "INSERT INTO group_members (group_id, user_id, public_key) VALUES ('g', 'a', 'ka');");
    });
    ASSERT_TRUE(s.ok()) << s.message();
    // Tracing starts after the migration and the seed rows, so their statements do not show up in
    // seen_. Reader and writer both report into the same vector.
    db_->read(
        [&](Conn& c) { sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, traceStatement, &seen_); });
    db_->write(
        [&](Conn& c) { sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, traceStatement, &seen_); });
  }
  void TearDown() override {
    // A mask of 0 with no callback ends the trace, so nothing run during the base class's teardown
    // is recorded.
    db_->read([](Conn& c) { sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr); });
    db_->write([](Conn& c) { sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr); });
    TempDBTest::TearDown();
  }
  // Column 3 of EXPLAIN QUERY PLAN holds the readable detail, such as "SEARCH t USING INDEX i
  // (c=?)". A statement with nothing to plan, such as BEGIN, gives an empty list.
  std::vector<std::string> plan(const std::string& sql) {
    return db_->read([&](Conn& c) {
      Stmt q = c.prepare("EXPLAIN QUERY PLAN " + sql);
      std::vector<std::string> out;
      while (q.next()) out.push_back(q.text(3));
      EXPECT_TRUE(q.status().ok()) << sql << ": " << q.status().message();
      return out;
    });
  }

  std::vector<std::string> seen_;
};

TEST_F(MemberLookupsTest, EveryStatementFindsItsRowsByIndex) {
  DMQueries dms(db_);
  GroupQueries groups(db_);
  FriendQueries friends(db_);
  BlockQueries blocks(db_);
  DMPendingMessage m;
  m.ID = "p1";
  m.ConversationID = "conv";
  m.SenderID = "a";
  m.EncryptedContent = "x";
  GroupInvite inv;
  inv.ID = "i1";
  inv.GroupID = "g";
  inv.Code = "0000abcd";
  inv.CreatorID = "a";

  struct Step {
    const char* name;
    std::function<void()> run;
    // The results are thrown away: a step only has to make its query object issue the statements.
    std::string index;  // an index the step must use ("" when any will do)
    bool mayUseTempTree;
  } steps[] = {
      {"conversations of a member", [&] { (void)dms.ListConversations("a"); },
       "idx_dm_participants_user", true},  // ordered by the conversation's time
      {"conversation of a pair", [&] { (void)dms.FindConversation("a", "b"); }, "", false},
      {"find or create",
       [&] {
         (void)dms.FindOrCreateConversation({"new", {}}, {{"new", "a", "ka"}, {"new", "b", "kb"}});
       },
       "", false},
      {"waiting messages", [&] { (void)dms.ListPending("conv"); }, "idx_dm_pending_conv_created_id",
       false},
      {"storing one beyond the bound", [&] { (void)dms.CreatePending(m, 0); },
       "idx_dm_pending_conv_created_id", false},
      {"groups of a member", [&] { (void)groups.ListForUser("a"); }, "idx_group_members_user",
       true},
      {"a group's invites", [&] { (void)groups.ListInvites("g"); }, "idx_group_invites_group",
       false},
      {"a new invite within the bound", [&] { (void)groups.CreateInvite(inv); },
       "idx_group_invites_group", false},
      {"friends of a member", [&] { (void)friends.List("a"); }, "", true},  // ordered by name
      {"blocks of a member", [&] { (void)blocks.List("a"); }, "", true},    // newest first
      {"either blocked", [&] { (void)blocks.EitherBlocked("a", "b"); }, "", false},
  };
  for (const auto& step : steps) {
    // Emptied before each step, so that a plan is charged to the step that caused it.
    seen_.clear();
    step.run();
    std::string all;
    // A step that names no index has met this condition from the start; for the others a single
    // matching line in any of its statements is enough.
    bool usedIndex = step.index.empty();
    int planned = 0;
    for (const auto& sql : seen_) {
      auto lines = plan(sql);
      planned += !lines.empty();
      for (const auto& l : lines) all += l + "\n";
      for (const auto& l : lines) {
        // "SCAN t" reads the whole table, while "SCAN t USING COVERING INDEX i" walks an index and
        // is let through.
        const bool fullScan = l.rfind("SCAN ", 0) == 0 && l.find(" INDEX ") == std::string::npos;
        EXPECT_FALSE(fullScan) << step.name << " reads a whole table:\n" << sql << "\n" << all;
        if (!step.mayUseTempTree) {
          EXPECT_EQ(l.find("TEMP B-TREE"), std::string::npos) << step.name << " sorts:\n" << all;
        }
        // The space after the name keeps a longer index name with the same beginning from
        // matching. It also requires the search terms that follow, as in "INDEX i (c=?)".
        usedIndex = usedIndex || l.find("INDEX " + step.index + " ") != std::string::npos;
      }
    }
    // Without a planned statement the checks inside the loop would never have run, and a step that
    // did nothing would pass.
    EXPECT_GT(planned, 0) << step.name << " ran no statement";
    EXPECT_TRUE(usedIndex) << step.name << " does not use " << step.index << ":\n" << all;
  }

  // The cascades when a user goes look up the rows that name them.
  for (const auto& [sql, index] :
       {std::pair{"SELECT 1 FROM friends WHERE friend_id = ?", "idx_friends_friend"},
        std::pair{"SELECT 1 FROM blocks WHERE blocked_id = ?", "idx_blocks_blocked"},
        std::pair{"SELECT 1 FROM dm_participants WHERE user_id = ?", "idx_dm_participants_user"},
        std::pair{"SELECT 1 FROM group_members WHERE user_id = ?", "idx_group_members_user"}}) {
    auto lines = plan(sql);
    ASSERT_EQ(lines.size(), 1u) << sql;
    // The opening bracket begins the terms the index is searched by, so a plan that merely walks
    // the index from end to end fails here.
    EXPECT_NE(lines[0].find(std::string("INDEX ") + index + " ("), std::string::npos)
        << sql << ": " << lines[0];
  }
}

// Read before every upload while a quota is set, under the member's lock.
TEST_F(MemberLookupsTest, AMembersUploadUsageIsReadByIndex) {
  MemberUploadQueries uploads(db_);
  seen_.clear();
  ASSERT_TRUE(uploads.Usage("a").ok());
  // An empty trace would let the loop below pass without checking anything.
  ASSERT_FALSE(seen_.empty());
  for (const auto& sql : seen_) {
    for (const auto& l : plan(sql)) {
      // "SCAN CONSTANT ROW" is SQLite's plan line for a SELECT that has no table to read, so it is
      // not a full scan although it begins like one.
      const bool fullScan = l.rfind("SCAN ", 0) == 0 && l.find(" INDEX ") == std::string::npos &&
                            l != "SCAN CONSTANT ROW";
      EXPECT_FALSE(fullScan) << "reads a whole table:\n" << sql << "\n" << l;
    }
  }
}

}  // namespace
}  // namespace zerv
