// Start-up, shutdown and the database a started server leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include "harness.h"

using namespace zt;

namespace {

// Opens its own read-only connection for each call, so it can look at the file while a server has
// it open. The result is the first column of the first row, or -1 when the statement cannot be
// prepared or yields no row. For the count(*) queries below, 0 therefore means that nothing
// matched, while -1 means that the query itself did not run, for instance because a table is
// missing.
int64_t queryInt(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return v;
}

// The detail lines of a statement's query plan, one per line.
std::string planOf(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out;
  // EXPLAIN QUERY PLAN describes the statement without running it; column 3 of each row holds the
  // readable detail. A statement that fails to prepare gives an empty string, which fails the
  // callers' prefix checks.
  if (sqlite3_prepare_v2(h, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      out += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Unlike the two readers above, this opens the file for writing and creates it if absent, but not
// its parent directory. One call may hold several statements separated by semicolons. A failed
// ASSERT leaves only this helper, so the calling test still runs on.
void execSQL(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(h);
}

}  // namespace

TEST(Startup, WithoutConfigFileRefusesTheEmptySecret) {
  TempDir dir;
  auto r = runServer(dir.path(), {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.log.find("Please set a proper jwt_secret in zerv.toml"), std::string::npos) << r.log;
}

// Covers a non-empty secret that is refused with the same message as an empty one, a string where
// the TTL belongs, an unclosed table header and a string for the port.
TEST(Startup, FatalConfigurationsExitWithStatusOne) {
  struct Case {
    const char* toml;
    const char* want;
  } cases[] = {
      {"[auth]\njwt_secret = \"SET-YOUR-OWN-secret-value-here-xyz\"\n",
       "Please set a proper jwt_secret in zerv.toml"},
      {"[auth]\njwt_secret = \"s\"\naccess_token_ttl = \"900\"\n", "Failed to load config: "},
      {"[auth\njwt_secret = \"s\"\n", "Failed to load config: "},
      {"[server]\nport = \"eighty\"\n[auth]\njwt_secret = \"s\"\n", "Failed to load config: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("custom.toml", c.toml);
    // The first argument names the configuration file; the second must neither replace it nor
    // change the outcome.
    auto r = runServer(dir.path(), {"custom.toml", "ignored-extra-arg"});
    EXPECT_EQ(r.code, 1) << c.toml;
    EXPECT_NE(r.log.find(c.want), std::string::npos) << r.log;
  }
}

TEST(Startup, LogLinesCarryLocalDateAndTime) {
  TempDir dir;
  auto r = runServer(dir.path(), {});
  ASSERT_FALSE(r.log.empty());
  // 2026/12/15 06:00:00 Please set...
  std::string first = r.log.substr(0, r.log.find('\n'));
  // Guards the indexing below, which reads up to first[19].
  ASSERT_GE(first.size(), 20u);
  // In "2026/12/15 06:00:00 " the slashes sit at 4 and 7, the blank between date and time at 10,
  // the colons at 13 and 16, and the blank before the message at 19. Only these separators are
  // checked, not the digits.
  for (size_t i : {4u, 7u}) EXPECT_EQ(first[i], '/');
  EXPECT_EQ(first[10], ' ');
  EXPECT_EQ(first[13], ':');
  EXPECT_EQ(first[16], ':');
  EXPECT_EQ(first[19], ' ');
}

TEST(Startup, UnopenableDatabaseIsFatal) {
  TempDir dir;
  // A regular file named like the parent directory in the database path makes creating that
  // directory fail.
  dir.write("blocker", "a file where a directory should be");
  dir.write("zerv.toml", "[auth]\njwt_secret = \"s\"\n[database]\npath = \"blocker/zerv.db\"\n");
  auto r = runServer(dir.path(), {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.log.find("Failed to open database: create data dir: "), std::string::npos) << r.log;
}

TEST(Startup, PortInUseIsFatalAfterTheStartLines) {
  TestServer first;
  TempDir dir;
  dir.write("zerv.toml", "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(first.port()) +
                             "\n[auth]\njwt_secret = \"s\"\n");
  auto r = runServer(dir.path(), {});
  EXPECT_EQ(r.code, 1);
  auto starting = r.log.find("ZERV server starting on 127.0.0.1:" + std::to_string(first.port()));
  auto failed = r.log.find("Server failed: ");
  // Both positions need their own check, because npos is the largest size_t: a missing "Server
  // failed: " would still satisfy the order comparison.
  EXPECT_NE(starting, std::string::npos) << r.log;
  EXPECT_NE(failed, std::string::npos) << r.log;
  EXPECT_LT(starting, failed);
  // The search begins at the failure line, so the reason has to follow it.
  EXPECT_NE(r.log.find("address already in use", failed), std::string::npos) << r.log;
}

TEST(Shutdown, SignalsStopGracefullyWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Each signal ends its server process, so each gets a new one; the health request shows it is
    // serving before the signal arrives.
    TestServer s;
    ASSERT_EQ(s.get("/api/health").status, 200);
    EXPECT_EQ(s.stop(sig), 0) << sig;
    auto log = s.log();
    auto a = log.find("Shutting down...");
    auto b = log.find("Server stopped");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_NE(log.find("Server name: ZERV Server"), std::string::npos);
  }
}

TEST(Database, FreshStartLeavesSchemaAndSeedsAndRestartChangesNothing) {
  TestServer s;
  const auto db = s.dbPath();
  // SQLite's internal tables are left out of the count. Adding or removing a table in the schema
  // means changing this number.
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 37);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM roles WHERE id='everyone' AND name='everyone' AND permissions=259 AND position=999"), 1);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM channels WHERE name='general' AND topic='General discussion' AND position=0 AND type='text'"), 1);
  ASSERT_EQ(s.stop(), 0);
  s.start();
  // These counts have no filter, so a second start that seeded again would give 2 instead of 1.
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM roles"), 1);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM channels"), 1);
  EXPECT_EQ(s.log().find("WARNING"), std::string::npos);
}

TEST(Database, OldSchemaFileGainsAddedColumns) {
  // Passing false leaves the server unstarted, so the old file can be put in place before start()
  // opens it.
  TestServer s("", false);
  std::filesystem::create_directories(s.dbPath().parent_path());
  execSQL(s.dbPath(), R"(
    CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL DEFAULT '',
      public_key TEXT NOT NULL UNIQUE, is_owner INTEGER NOT NULL DEFAULT 0, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE channels (id TEXT PRIMARY KEY, name TEXT NOT NULL, topic TEXT NOT NULL DEFAULT '',
      position INTEGER NOT NULL DEFAULT 0, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE lan_parties (id TEXT PRIMARY KEY, name TEXT NOT NULL, creator_id TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1,
      created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, server_private_key TEXT, server_public_key TEXT, subnet TEXT, next_ip INTEGER);
    CREATE TABLE dm_messages (id TEXT PRIMARY KEY);
    INSERT INTO users (id, username, public_key) VALUES ('u1', 'old', 'k1');
    INSERT INTO channels (id, name) VALUES ('c1', 'lobby');
  )");
  s.start();
  const auto db = s.dbPath();
  // A result of 2 means both columns were added; the next query shows that the existing row
  // received the default type.
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM pragma_table_info('channels') WHERE name IN ('type','category_id')"), 2);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM channels WHERE id='c1' AND type='text'"), 1);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM users WHERE id='u1' AND avatar_url='' AND last_ip='' AND invited_by=''"), 1);
  // Upgrading also removes things: these four columns and the dm_messages table must be gone.
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM pragma_table_info('lan_parties') WHERE name IN ('server_private_key','server_public_key','subnet','next_ip')"), 0);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM sqlite_master WHERE name='dm_messages'"), 0);
  // The default channel is seeded only into an empty table, and 'lobby' already fills it.
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM channels WHERE name='general'"), 0) << "channels were not empty";
}

TEST(Database, LookupsByMemberUseIndicesAlsoInAnOlderFile) {
  // The lookups of a member's conversations and groups, and those the
  // cascades run when a user goes, with the index each must use.
  const std::pair<std::string, std::string> lookups[] = {
      {"SELECT conversation_id FROM dm_participants WHERE user_id = 'u'",
       "idx_dm_participants_user"},
      {"SELECT group_id FROM group_members WHERE user_id = 'u'", "idx_group_members_user"},
      {"SELECT 1 FROM friends WHERE friend_id = 'u'", "idx_friends_friend"},
      {"SELECT 1 FROM blocks WHERE blocked_id = 'u'", "idx_blocks_blocked"},
  };
  TestServer s;
  ASSERT_EQ(s.stop(), 0);
  // A file from before these indices: every lookup reads its whole table.
  for (const auto& [sql, index] : lookups) execSQL(s.dbPath(), "DROP INDEX " + index);
  for (const auto& [sql, index] : lookups) {
    // This is the control: a plan starting with SCAN proves that no other index serves the lookup,
    // so the SEARCH after the restart must come from the recreated one.
    const std::string plan = planOf(s.dbPath(), sql);
    EXPECT_EQ(plan.rfind("SCAN ", 0), 0u) << sql << ":\n" << plan;
  }
  s.start();
  for (const auto& [sql, index] : lookups) {
    const std::string plan = planOf(s.dbPath(), sql);
    EXPECT_EQ(plan.rfind("SEARCH ", 0), 0u) << sql << ":\n" << plan;
    // The trailing " (" ends the index name, so a longer name with the same beginning does not
    // match.
    EXPECT_NE(plan.find("INDEX " + index + " ("), std::string::npos) << sql << ":\n" << plan;
  }
}
