/*
 * Runs the schema setup on real database files in a temporary directory and reads the result back
 * from SQLite's own catalog. A test may first write the tables or rows of an older database; it
 * then calls Migrate and SeedDefaults, in that order, and compares tables, indices, columns and
 * rows as text. A second fixture builds on the first and adds linked rows, to check what a delete
 * does to the rows that refer to the deleted one.
 */
#include "database/schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/database.h"

namespace fs = std::filesystem;
using zerv::Status;
using zerv::db::Conn;
using zerv::db::DB;
using zerv::db::Stmt;

namespace {

struct Column {
  std::string type;
  bool notNull;
  std::optional<std::string> dflt;
};

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zerv-schema-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs a writable buffer, and tmpl holds the
    // real directory name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The directory "data" does not exist yet; Open has to create it.
    auto r = DB::Open((dir_ / "data" / "zerv.db").string());
    ASSERT_TRUE(r.ok()) << r.message();
    db_ = *r;
  }
  void TearDown() override {
    // gtest calls TearDown even when an ASSERT in SetUp failed, so the database may never have
    // been opened. It is closed before its files are removed.
    if (db_) db_->Close();
    fs::remove_all(dir_);
  }

  // Seeding inserts into tables that Migrate creates, so the order is fixed. An ASSERT in a helper
  // leaves only the helper: the calling test is marked as failed but runs on.
  void migrateAndSeed() {
    Status m = db_->Migrate();
    ASSERT_TRUE(m.ok()) << m.message();
    Status s = db_->SeedDefaults();
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // The string may hold several statements. It must succeed, so a statement that is meant to fail
  // has to go through write() directly, as the reference tests do.
  void exec(std::string_view sql) {
    Status s = db_->write([&](Conn& c) { return c.exec(sql); });
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }

  // Each row of a query, columns joined with '|' (NULL as "NULL").
  std::vector<std::string> rows(std::string_view sql) {
    return db_->read([&](Conn& c) {
      std::vector<std::string> out;
      Stmt q = c.prepare(sql);
      while (q.next()) {
        std::string row;
        for (int i = 0; i < q.columnCount(); ++i) {
          if (i) row += '|';
          // A NULL is spelled out so that it differs from an empty string, which leaves nothing
          // between the bars: "u1|alice|||" ends in three empty strings.
          row += q.isNull(i) ? "NULL" : q.text(i);
        }
        out.push_back(row);
      }
      // A failing query ends the loop just as the last row does. Without this check an error would
      // look like a short or empty result.
      EXPECT_TRUE(q.status().ok()) << sql << ": " << q.status().message();
      return out;
    });
  }

  // A table name cannot be bound as a parameter, so it is joined into the SQL. A result without
  // rows gives -1, which no real count can be.
  int64_t count(std::string_view table) {
    auto r = rows("SELECT COUNT(*) FROM " + std::string(table));
    return r.empty() ? -1 : std::stoll(r[0]);
  }

  std::map<std::string, Column> columns(const std::string& table) {
    std::map<std::string, Column> out;
    db_->read([&](Conn& c) {
      Stmt q = c.prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)");
      q.bind(1, table);
      while (q.next()) out[q.text(0)] = Column{q.text(1), q.boolean(2), q.optText(3)};
    });
    return out;
  }

  fs::path dir_;
  std::shared_ptr<DB> db_;
};

// The full set of tables after a migration. A table added to the schema has to be added here, and
// the count of 37 changed in the two tests that check it.
const std::set<std::string> kTables = {
    "users",
    "auth_challenges",
    "roles",
    "user_roles",
    "channel_categories",
    "channels",
    "messages",
    "attachments",
    "invites",
    "bans",
    "timeouts",
    "refresh_tokens",
    "dm_conversations",
    "dm_participants",
    "dm_pending",
    "friends",
    "server_settings",
    "friend_requests",
    "blocks",
    "groups",
    "group_members",
    "group_invites",
    "emojis",
    "banned_ips",
    "reactions",
    "lan_parties",
    "lan_party_members",
    "webhooks",
    "storage_folders",
    "storage_files",
    "audit_log",
    "shared_directories",
    "share_permissions",
    "shared_file_cache",
    "game_servers",
    "token_cutoffs",
    "member_uploads",
};

TEST_F(SchemaTest, FreshDatabaseHasEveryTableIndexAndSeedRow) {
  migrateAndSeed();

  // Names that begin with sqlite_ belong to SQLite itself and are left out.
  auto tables =
      rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  EXPECT_EQ(tables.size(), 37u);
  EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), kTables);

  // Each index becomes name:table:flag, where the flag is 1 for a unique index, as in
  // "idx_bans_user:bans:1". Indices that SQLite makes for PRIMARY KEY and UNIQUE constraints have
  // no SQL text, so the last condition drops them.
  auto indices = rows(
      "SELECT name || ':' || tbl_name || ':' || (sql LIKE 'CREATE UNIQUE%') FROM sqlite_master "
      "WHERE type = 'index' AND sql IS NOT NULL");
  EXPECT_EQ(std::set<std::string>(indices.begin(), indices.end()),
            (std::set<std::string>{
                "idx_messages_channel_created:messages:0",
                "idx_messages_channel_created_id:messages:0",
                "idx_attachments_message:attachments:0",
                "idx_messages_reply_to:messages:0",
                "idx_messages_user:messages:0",
                "idx_bans_user:bans:1",
                "idx_timeouts_user:timeouts:1",
                "idx_refresh_tokens_user:refresh_tokens:0",
                "idx_dm_pending_conv:dm_pending:0",
                "idx_friend_requests_pair:friend_requests:1",
                "idx_reactions_message:reactions:0",
                "idx_lan_party_members_party:lan_party_members:0",
                "idx_audit_log_user_created:audit_log:0",
                "idx_audit_log_created:audit_log:0",
                "idx_shared_file_cache_dir:shared_file_cache:0",
                "idx_shared_file_cache_dir_path:shared_file_cache:0",
                "idx_share_permissions_everyone:share_permissions:1",
                "idx_messages_created_id:messages:0",
                "idx_member_uploads_user:member_uploads:0",
                "idx_messages_user_created_id:messages:0",
                "idx_attachments_filepath:attachments:0",
                "idx_storage_files_filepath:storage_files:0",
                "idx_storage_files_folder:storage_files:0",
                "idx_storage_folders_parent:storage_folders:0",
                "idx_dm_participants_user:dm_participants:0",
                "idx_group_members_user:group_members:0",
                "idx_friends_friend:friends:0",
                "idx_blocks_blocked:blocks:0",
                "idx_emojis_uploader:emojis:0",
                "idx_dm_pending_conv_created_id:dm_pending:0",
                "idx_group_invites_group:group_invites:0",
            }));

  EXPECT_EQ(rows("SELECT id, name, permissions, position FROM roles"),
            std::vector<std::string>{"everyone|everyone|259|999"});
  // The channel's id is generated anew at each seeding, so only its length can be compared. The
  // role above has the fixed id "everyone".
  auto channels = rows("SELECT name, topic, position, type, category_id, length(id) FROM channels");
  EXPECT_EQ(channels, std::vector<std::string>{"general|General discussion|0|text|NULL|36"});
}

TEST_F(SchemaTest, FreshDatabaseGetsTheColumnsAddedByMigration) {
  migrateAndSeed();
  // SQLite adds a NOT NULL column to an existing table only if it has a default other than NULL.
  // That is why each column marked true here has a default, while the others may be NULL and have
  // none.
  struct Case {
    std::string table, column;
    Column want;
  } cases[] = {
      {"channels", "type", {"TEXT", true, "'text'"}},
      {"channels", "category_id", {"TEXT", false, std::nullopt}},
      {"users", "avatar_url", {"TEXT", true, "''"}},
      {"users", "last_ip", {"TEXT", true, "''"}},
      {"users", "invited_by", {"TEXT", true, "''"}},
      {"messages", "reply_to_id", {"TEXT", false, std::nullopt}},
      {"messages", "is_pinned", {"INTEGER", true, "0"}},
      {"messages", "pinned_by", {"TEXT", false, std::nullopt}},
      {"messages", "is_hidden", {"INTEGER", true, "0"}},
      {"messages", "hidden_by", {"TEXT", false, std::nullopt}},
      {"messages", "hidden_by_position", {"INTEGER", true, "0"}},
      {"shared_directories", "max_file_size_mb", {"INTEGER", true, "0"}},
      {"shared_directories", "storage_quota_mb", {"INTEGER", true, "0"}},
      {"shared_directories", "max_files_count", {"INTEGER", true, "0"}},
      {"shared_directories", "expires_at", {"DATETIME", false, std::nullopt}},
      {"auth_challenges", "username", {"TEXT", true, "''"}},
      {"auth_challenges", "invited_by", {"TEXT", true, "''"}},
  };
  for (const Case& c : cases) {
    auto cols = columns(c.table);
    // This has to stop the test: operator[] below would insert an empty Column for a missing name
    // and hide the real cause behind three wrong values.
    ASSERT_TRUE(cols.count(c.column)) << c.table << "." << c.column;
    const Column& got = cols[c.column];
    EXPECT_EQ(got.type, c.want.type) << c.table << "." << c.column;
    EXPECT_EQ(got.notNull, c.want.notNull) << c.table << "." << c.column;
    EXPECT_EQ(got.dflt, c.want.dflt) << c.table << "." << c.column;
  }
  // Added columns come after the created ones, so column order is stable.
  EXPECT_EQ(rows("SELECT group_concat(name, ',') FROM pragma_table_info('messages')"),
            std::vector<std::string>{"id,channel_id,user_id,content,created_at,updated_at,"
                                     "reply_to_id,is_pinned,pinned_by,is_hidden,hidden_by,"
                                     "hidden_by_position"});
}

TEST_F(SchemaTest, SecondRunChangesNothing) {
  migrateAndSeed();
  // A channel that was removed and seeded again would get a new id, so comparing ids shows more
  // than comparing counts.
  auto before = rows("SELECT id FROM roles UNION ALL SELECT id FROM channels");
  // The stored SQL is compared too, so a second run that rebuilt a table with a different
  // definition would be noticed.
  auto schemaBefore = rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  migrateAndSeed();
  EXPECT_EQ(rows("SELECT id FROM roles UNION ALL SELECT id FROM channels"), before);
  EXPECT_EQ(rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schemaBefore);
}

TEST_F(SchemaTest, OldDatabaseIsBroughtUpToDateAndKeepsItsRows) {
  // A database with an older layout. Users, channels and messages lack columns that were added
  // later, lan_parties and game_servers have columns that are to go, and dm_messages is a table
  // that is to vanish. Other tables, such as roles, are missing altogether. Each table here holds
  // a row, so that any loss of data shows.
  exec(R"sql(
    CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE,
        display_name TEXT NOT NULL DEFAULT '', public_key TEXT NOT NULL UNIQUE,
        is_owner INTEGER NOT NULL DEFAULT 0, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE channels (id TEXT PRIMARY KEY, name TEXT NOT NULL, topic TEXT NOT NULL DEFAULT '',
        position INTEGER NOT NULL DEFAULT 0, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE messages (id TEXT PRIMARY KEY,
        channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
        user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, content TEXT NOT NULL,
        created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME);
    CREATE TABLE lan_parties (id TEXT PRIMARY KEY, name TEXT NOT NULL, creator_id TEXT NOT NULL,
        server_private_key TEXT NOT NULL DEFAULT '', server_public_key TEXT NOT NULL DEFAULT '',
        subnet TEXT NOT NULL DEFAULT '', next_ip INTEGER NOT NULL DEFAULT 2,
        active INTEGER NOT NULL DEFAULT 1, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE game_servers (id TEXT PRIMARY KEY, name TEXT NOT NULL, def_id TEXT NOT NULL DEFAULT '',
        status TEXT NOT NULL DEFAULT 'stopped', container_id TEXT NOT NULL DEFAULT '',
        creator_id TEXT NOT NULL REFERENCES users(id), env TEXT NOT NULL DEFAULT '{}',
        host_port INTEGER NOT NULL DEFAULT 0, memory_mb INTEGER NOT NULL DEFAULT 0,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP, error_msg TEXT NOT NULL DEFAULT '');
    CREATE TABLE dm_messages (id TEXT PRIMARY KEY, conversation_id TEXT, created_at DATETIME);
    CREATE INDEX idx_dm_messages_conv_created ON dm_messages(conversation_id, created_at);

    INSERT INTO users (id, username, public_key) VALUES ('u1', 'alice', 'pk1');
    INSERT INTO channels (id, name, topic) VALUES ('c1', 'lobby', 'old topic');
    INSERT INTO messages (id, channel_id, user_id, content) VALUES ('m1', 'c1', 'u1', 'hello');
    INSERT INTO lan_parties (id, name, creator_id, subnet) VALUES ('p1', 'party', 'u1', '10.0.0.0/24');
    INSERT INTO game_servers (id, name, def_id, creator_id) VALUES ('g1', 'mc', 'minecraft', 'u1');
    INSERT INTO dm_messages (id) VALUES ('d1');
  )sql");

  migrateAndSeed();

  // The added columns are filled with their default, the empty string, for a row that existed
  // before them.
  EXPECT_EQ(rows("SELECT id, username, avatar_url, last_ip, invited_by FROM users"),
            std::vector<std::string>{"u1|alice|||"});
  EXPECT_EQ(rows("SELECT id, name, topic, type, category_id FROM channels"),
            std::vector<std::string>{"c1|lobby|old topic|text|NULL"})
      << "an existing channel means no seeded one";
  // The old message gets 0 in the number columns and NULL in those without a default: it counts as
  // neither pinned nor hidden.
  EXPECT_EQ(rows("SELECT id, content, reply_to_id, is_pinned, pinned_by, is_hidden, hidden_by, "
                 "hidden_by_position FROM messages"),
            std::vector<std::string>{"m1|hello|NULL|0|NULL|0|NULL|0"});
  // The two server keys, subnet and next_ip are gone, and the subnet stored for p1 went with them.
  // The row itself survives with its other values.
  EXPECT_EQ(rows("SELECT group_concat(name, ',') FROM pragma_table_info('lan_parties')"),
            std::vector<std::string>{"id,name,creator_id,active,created_at"});
  EXPECT_EQ(rows("SELECT id, name, creator_id, active FROM lan_parties"),
            std::vector<std::string>{"p1|party|u1|1"});
  // def_id, env, host_port and memory_mb are dropped; the other columns keep their order and their
  // values.
  EXPECT_EQ(
      rows("SELECT group_concat(name, ',') FROM pragma_table_info('game_servers')"),
      std::vector<std::string>{"id,name,status,container_id,creator_id,created_at,error_msg"});
  EXPECT_EQ(rows("SELECT id, name, status, creator_id FROM game_servers"),
            std::vector<std::string>{"g1|mc|stopped|u1"});
  // The pattern also matches the index on the table and the automatic one of its primary key, so
  // nothing of it may be left.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name LIKE '%dm_messages%'"),
            std::vector<std::string>{});
  // There was no roles table before, so the default role is seeded, although the channel was not.
  EXPECT_EQ(count("roles"), 1);
  // The same number of tables as in a fresh database: the missing ones were created and
  // dm_messages is no longer among them.
  EXPECT_EQ(
      rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
      std::vector<std::string>{"37"});
}

TEST_F(SchemaTest, UploadOwnersAreFilledOnceFromWhatAnOlderDatabaseHolds) {
  // The full schema is needed first, because the rows below go into tables that Migrate creates.
  // Dropping member_uploads afterwards gives the state of a database that never had it.
  migrateAndSeed();
  // As a database from before the table: stored files and attachments exist.
  exec("DROP TABLE member_uploads");
  exec(R"(
    INSERT INTO users (id, username, public_key) VALUES ('u1', 'alice', 'pk1'), ('u2', 'bob', 'pk2');
    INSERT INTO channels (id, name) VALUES ('c9', 'files');
    INSERT INTO messages (id, channel_id, user_id, content) VALUES ('m1', 'c9', 'u1', 'a'),
      ('m2', 'c9', 'u2', 'b');
    INSERT INTO storage_files (id, name, filepath, mime_type, size, uploader_id)
      VALUES ('f1', 'doc', 'f1.pdf', 'application/pdf', 100, 'u2');
    INSERT INTO attachments (id, message_id, filepath, filename, mime_type, size) VALUES
      ('a1', 'm1', 'a1.png', 'a.png', 'image/png', 10),
      ('a2', 'm2', 'f1.pdf', 'doc', 'application/pdf', 100),
      ('a3', 'm2', 'emoji_x.png', 'e.png', 'image/png', 5);
  )");
  migrateAndSeed();
  // a1.png is known only as an attachment, so its owner is u1, the author of m1. f1.pdf is both a
  // stored file and an attachment but gets a single row, for u2 with size 100. emoji_x.png gets no
  // row although a message of u2 has it attached.
  EXPECT_EQ(rows("SELECT filename, user_id, size FROM member_uploads ORDER BY filename"),
            (std::vector<std::string>{"a1.png|u1|10", "f1.pdf|u2|100"}));
  // Only once: later starts leave the rows as the server keeps them.
  exec("DELETE FROM member_uploads WHERE filename = 'a1.png'");
  // The attachment a1 still exists, so filling the table a second time would bring a1.png back.
  migrateAndSeed();
  EXPECT_EQ(rows("SELECT filename FROM member_uploads"), std::vector<std::string>{"f1.pdf"});
}

TEST_F(SchemaTest, EmptiedChannelsAreReseededWithANewId) {
  migrateAndSeed();
  auto first = rows("SELECT id FROM channels");
  // The ids are read by index further down, so a missing row has to end the test here.
  ASSERT_EQ(first.size(), 1u);
  exec("DELETE FROM channels");
  // Seeding depends on whether there is any channel, not on whether the database is new, so an
  // emptied table gets the default channel again.
  migrateAndSeed();
  EXPECT_EQ(rows("SELECT name, topic FROM channels"),
            std::vector<std::string>{"general|General discussion"});
  auto second = rows("SELECT id FROM channels");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  // The role was still there and must not be seeded twice.
  EXPECT_EQ(count("roles"), 1);
}

// ---- References ----

class SchemaReferencesTest : public SchemaTest {
 protected:
  // The base SetUp opens the database, so it has to run before anything is migrated or inserted.
  void SetUp() override {
    SchemaTest::SetUp();
    migrateAndSeed();
    // Channel c1 holds m1 and m2, and c2 holds m3, which replies to m1 across channels. Both
    // channels have an attachment, a reaction and a webhook, so deleting one shows what goes and
    // what must stay. Parents are inserted before the rows that refer to them, because foreign
    // keys are checked.
    exec(R"sql(
      INSERT INTO users (id, username, public_key) VALUES ('u1', 'alice', 'pk1'), ('u2', 'bob', 'pk2');
      INSERT INTO channel_categories (id, name) VALUES ('cat', 'Stuff');
      INSERT INTO channels (id, name, category_id) VALUES ('c1', 'one', 'cat'), ('c2', 'two', 'cat');
      INSERT INTO messages (id, channel_id, user_id, content) VALUES
          ('m1', 'c1', 'u1', 'a'), ('m2', 'c1', 'u2', 'b'), ('m3', 'c2', 'u1', 'c');
      UPDATE messages SET reply_to_id = 'm1' WHERE id = 'm3';
      INSERT INTO attachments (id, message_id, filepath, filename, mime_type, size) VALUES
          ('a1', 'm1', 'f', 'f.png', 'image/png', 1), ('a3', 'm3', 'g', 'g.png', 'image/png', 1);
      INSERT INTO reactions (message_id, user_id, emoji) VALUES ('m1', 'u2', 'x'), ('m3', 'u2', 'y');
      INSERT INTO webhooks (id, channel_id, name, token, creator_id) VALUES
          ('w1', 'c1', 'hook', 't1', 'u1'), ('w2', 'c2', 'hook', 't2', 'u1');
    )sql");
  }
};

TEST_F(SchemaReferencesTest, DeletingAChannelCascades) {
  // m1 and m2 go with the channel, and their attachment and reaction go in a second step, through
  // the message. m3 lives in c2 and stays; only its reference to the deleted m1 becomes NULL.
  exec("DELETE FROM channels WHERE id = 'c1'");
  // Checked from a reader connection: the cascade is in the file, not the session.
  EXPECT_EQ(rows("SELECT id, reply_to_id FROM messages"), std::vector<std::string>{"m3|NULL"});
  EXPECT_EQ(rows("SELECT id FROM attachments"), std::vector<std::string>{"a3"});
  EXPECT_EQ(rows("SELECT message_id FROM reactions"), std::vector<std::string>{"m3"});
  EXPECT_EQ(rows("SELECT id FROM webhooks"), std::vector<std::string>{"w2"});
}

TEST_F(SchemaReferencesTest, DeletingACategoryUnsetsIt) {
  exec("DELETE FROM channel_categories");
  // The channel that seeding made has no category from the start, so only the two that had one are
  // compared.
  EXPECT_EQ(rows("SELECT id, category_id FROM channels WHERE id IN ('c1', 'c2') ORDER BY id"),
            (std::vector<std::string>{"c1|NULL", "c2|NULL"}));
}

TEST_F(SchemaReferencesTest, ReferencesWithoutDeleteActionBlockDeletingTheUser) {
  // In each row u1 is the one who acted (banned_by, issued_by, creator_id) and no other user is
  // lost by it: where a target is named, it is u2.
  const char* refs[] = {
      "INSERT INTO bans (id, user_id, banned_by) VALUES ('b', 'u2', 'u1')",
      "INSERT INTO timeouts (id, user_id, issued_by, expires_at) VALUES ('t', 'u2', 'u1', "
      "'2999-01-01 00:00:00')",
      "INSERT INTO game_servers (id, name, creator_id) VALUES ('g', 'mc', 'u1')",
  };
  for (const char* ref : refs) {
    exec(ref);
    // The delete is expected to fail, so it cannot go through exec(), which asserts success.
    Status s = db_->write([](Conn& c) { return c.exec("DELETE FROM users WHERE id = 'u1'"); });
    EXPECT_EQ(s.message(), "FOREIGN KEY constraint failed") << ref;
    // The refused delete leaves both users in place.
    EXPECT_EQ(count("users"), 2) << ref;
    // Each pass has to clear its row; otherwise the next delete could fail because of an earlier
    // reference and prove nothing about its own.
    exec("DELETE FROM bans; DELETE FROM timeouts; DELETE FROM game_servers;");
  }
  exec("DELETE FROM users WHERE id = 'u1'");  // nothing blocks it any more
  // Once the delete goes through, u1's messages m1 and m3 cascade away and u2's m2 stays. The
  // webhooks u1 created were there all along, so they do not block the delete.
  EXPECT_EQ(rows("SELECT id FROM messages"), std::vector<std::string>{"m2"});
}

}  // namespace
