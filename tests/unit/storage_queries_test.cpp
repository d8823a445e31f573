// Storage query objects against a real, migrated database: trimming across
// batch boundaries, the size clean-up's statements, and that every trim,
// clean-up and gallery statement walks an index instead of the whole table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/queries/gallery.h"
#include "database/queries/storage.h"
#include "temp_db.h"

namespace fs = std::filesystem;
using zerv::GalleryQueries;
using zerv::Status;
using zerv::StorageQueries;
using zerv::db::Conn;
using zerv::db::DB;

namespace {

class StorageQueriesTest : public zerv::test::TempDBTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openTempDB("zerv-storq", 1));
    ASSERT_TRUE(db_->Migrate().ok());
    exec(
        "INSERT INTO users (id, username, public_key) VALUES ('u1', 'alice', 'pk');"
        "INSERT INTO channels (id, name) VALUES ('c1', 'one'), ('c2', 'two');");
  }
  void exec(const std::string& sql) {
    Status s = db_->write([&](Conn& c) { return c.exec(sql); });
    ASSERT_TRUE(s.ok()) << s.message();
  }
  void message(const std::string& id, const std::string& ch, const std::string& at,
               bool pinned = false) {
    exec(
        "INSERT INTO messages (id, channel_id, user_id, content, created_at, is_pinned) VALUES ('" +
        id + "', '" + ch + "', 'u1', '', '" + at + "', " + (pinned ? "1" : "0") + ")");
    exec("INSERT INTO attachments (id, message_id, filepath, filename, mime_type, size) VALUES ('" +
         id + "a', '" + id + "', '" + id + ".png', 'f', 'image/png', 1)");
  }
  std::vector<std::string> column(const std::string& sql) {
    return db_->read([&](Conn& c) {
      std::vector<std::string> out;
      auto q = c.prepare(sql);
      while (q.next()) out.push_back(q.text(0));
      EXPECT_TRUE(q.status().ok()) << q.status().message();
      return out;
    });
  }
  // The detail lines of the statement's query plan.
  std::vector<std::string> plan(std::string_view sql) {
    return db_->read([&](Conn& c) {
      std::vector<std::string> out;
      auto q = c.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
      while (q.next()) out.push_back(q.text(3));
      EXPECT_TRUE(q.status().ok()) << sql << ": " << q.status().message();
      return out;
    });
  }
  // No step reads a whole table without an index.
  void expectIndexed(std::string_view sql) {
    auto lines = plan(sql);
    ASSERT_FALSE(lines.empty()) << sql;
    for (const auto& l : lines) {
      bool fullScan = l.rfind("SCAN ", 0) == 0 && l.find(" INDEX ") == std::string::npos;
      EXPECT_FALSE(fullScan) << l << "\n  in: " << sql;
    }
  }
};

TEST_F(StorageQueriesTest, TrimAcrossBatchesIsExactAndKeepsPins) {
  // 23 messages, eleven of them in one second; batches of 4 cut through it.
  for (int i = 0; i < 12; ++i)
    message("m" + std::to_string(10 + i), "c1", "2024-01-01 00:00:" + std::to_string(10 + i),
            i == 2);
  // The equal timestamps leave the order within this second to a tie-break, which must stay the
  // same from batch to batch or rows would be skipped or removed wrongly.
  for (int i = 0; i < 11; ++i) message("s" + std::to_string(10 + i), "c1", "2024-01-01 00:01:00");
  message("other", "c2", "2020-01-01 00:00:00");
  StorageQueries q(db_, 4);
  auto out = q.TrimChannelHistory("c1", 5);
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  // Channel c1 holds 12 + 11 = 23 messages. The newest 5 stay, s16 to s20, and so does the pinned
  // m12, which leaves 23 - 5 - 1 = 17 to delete: four batches of 4 and one of 1.
  EXPECT_EQ(out.deleted, 17);
  EXPECT_EQ(out.paths.size(), 17u);
  EXPECT_EQ(column("SELECT id FROM messages ORDER BY id"),
            (std::vector<std::string>{"m12", "other", "s16", "s17", "s18", "s19", "s20"}));
  // Seven is one attachment for each surviving message, "other" in c2 included, so the attachments
  // went with their messages.
  EXPECT_EQ(column("SELECT COUNT(*) FROM attachments"), std::vector<std::string>{"7"});
  // Nothing more to do; a channel at or under its limit is left alone.
  EXPECT_EQ(q.TrimChannelHistory("c1", 5).deleted, 0);
  EXPECT_EQ(q.TrimChannelHistory("c2", 1).deleted, 0);
}

// Rows are inserted out of time order, so the result cannot come from insertion order. The oldest
// message is pinned and is still listed and deleted: unlike the history trim, this clean-up does
// not spare pins.
TEST_F(StorageQueriesTest, OldestAttachmentsAndTheirMessages) {
  message("b", "c2", "2024-01-01 00:00:02");
  message("a", "c1", "2024-01-01 00:00:01", true);
  message("c", "c1", "2024-01-01 00:00:03");
  StorageQueries q(db_);
  EXPECT_EQ(*q.OldestAttachmentPaths(2), (std::vector<std::string>{"a.png", "b.png"}));
  // The count is of deleted messages, so a path that matches no attachment adds nothing.
  EXPECT_EQ(*q.DeleteMessagesWithAttachments({"a.png", "b.png", "none.png"}), 2);
  // An empty list is a valid request that deletes nothing, not an SQL error.
  EXPECT_EQ(*q.DeleteMessagesWithAttachments({}), 0);
  EXPECT_EQ(column("SELECT id FROM messages"), std::vector<std::string>{"c"});
}

TEST_F(StorageQueriesTest, StatementsUseIndices) {
  expectIndexed(StorageQueries::BoundarySQL());
  expectIndexed(StorageQueries::TrimBatchSQL());
  expectIndexed(StorageQueries::OldestAttachmentsSQL());
  expectIndexed(
      "DELETE FROM messages WHERE id IN (SELECT message_id FROM attachments "
      "WHERE filepath IN (?, ?))");
  for (int mask = 0; mask < 16; ++mask)
    expectIndexed(GalleryQueries::ListMediaSQL(mask & 1, mask & 2, mask & 4, mask & 8));
  expectIndexed(GalleryQueries::SearchSQL());
  expectIndexed(GalleryQueries::RestOfMessageSQL(false));
  expectIndexed(GalleryQueries::RestOfMessageSQL(true));
  // Deleting a message finds its attachments, reactions and replies by index,
  // and removing a folder finds its files and subfolders by index.
  expectIndexed("SELECT 1 FROM attachments WHERE message_id = ?");
  expectIndexed("SELECT 1 FROM messages WHERE reply_to_id = ?");
  expectIndexed("SELECT 1 FROM storage_files WHERE folder_id = ?");
  expectIndexed("SELECT 1 FROM storage_folders WHERE parent_id = ?");
  expectIndexed("SELECT 1 FROM storage_files WHERE filepath = ?");
}

// Lowering a letter may change its lead byte too: the last Cyrillic letter goes from D0 A0 to D1
// 80. Adding a constant to the second byte is therefore not enough; the code point has to be
// decoded and encoded again.
TEST(LowerUTF8, FoldsBeyondASCII) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"HeLLo.PNG", "hello.png"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                          // Ä -> ä
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР -> мир
      {"\xCE\xA3", "\xCF\x83"},                                  // Σ -> σ
      {"bad\xFFtail", "bad\xFFtail"},                            // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(zerv::lowerUTF8(c.in), c.want) << c.in;
}

}  // namespace
