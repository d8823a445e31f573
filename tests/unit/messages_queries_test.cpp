// Message, attachment and reaction query objects against a real, migrated database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/queries/attachments.h"
#include "database/queries/messages.h"
#include "database/queries/reactions.h"
#include "database/uuid.h"
#include "temp_db.h"
#include "util/json.h"

namespace fs = std::filesystem;
using zerv::Attachment;
using zerv::AttachmentQueries;
using zerv::Message;
using zerv::MessageQueries;
using zerv::ReactionQueries;
using zerv::Status;
using zerv::Time;
using zerv::db::Conn;
using zerv::db::DB;
using zerv::db::Stmt;

namespace {

// 2^31 - 1, the lowest possible rank in a 32-bit range. Smaller positions rank higher, so a caller
// with this one outranks no hider and sees no hidden messages.
constexpr int64_t kNoRole = 2147483647;

// Rows are mostly inserted by SQL so that tests can choose created_at themselves, then read back
// through the query objects. one() looks at stored columns directly where the objects do not show
// them.
class MessagesQueriesTest : public zerv::test::TempDBTest {
 protected:
  void SetUp() override {
    // One reader, so the statement trace below sees every read.
    ASSERT_NO_FATAL_FAILURE(openTempDB("zerv-msgq", 1));
    ASSERT_TRUE(db_->Migrate().ok());
    ASSERT_TRUE(db_->SeedDefaults().ok());
    exec(
        "INSERT INTO users (id, username, display_name, public_key, avatar_url) VALUES "
        "('u1', 'alice', 'Alice', 'pk-alice', '/api/uploads/a.png'),"
        "('u2', 'bob', 'Bob', 'pk-bob', '');"
        "INSERT INTO channels (id, name) VALUES ('c1', 'one'), ('c2', 'two');");
  }

  void exec(const std::string& sql) {
    Status s = db_->write([&](Conn& c) { return c.exec(sql); });
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }
  // Inserts a row with an explicit created_at text (the database's seconds form).
  static Status insertAt(Conn& c, const std::string& id, const std::string& channel,
                         const std::string& createdAt, const std::string& user = "u1") {
    return c
        .prepare(
            "INSERT INTO messages (id, channel_id, user_id, content, created_at) "
            "VALUES (?, ?, ?, ?, ?)")
        .bindAll(id, channel, user, "text of " + id, createdAt)
        .run();
  }
  void insertAt(const std::string& id, const std::string& channel, const std::string& createdAt,
                const std::string& user = "u1") {
    Status s = db_->write([&](Conn& c) { return insertAt(c, id, channel, createdAt, user); });
    ASSERT_TRUE(s.ok()) << s.message();
  }
  std::string one(const std::string& sql) {
    return db_->read([&](Conn& c) {
      Stmt q = c.prepare(sql);
      // A NULL column and a missing row get different marker texts, so an expectation cannot
      // confuse the two.
      return q.next() ? (q.isNull(0) ? std::string("NULL") : q.text(0)) : std::string("<none>");
    });
  }

  // Every page of the channel at `pageSize`, concatenated.
  std::vector<std::string> pageAll(const std::string& channel, int pageSize,
                                   int64_t position = kNoRole) {
    std::vector<std::string> out;
    std::string before;
    // The bound ends the test if a cursor ever stopped moving forward and the same page came back
    // again and again.
    for (int guard = 0; guard < 100000; ++guard) {
      auto page = msgs().ListByChannel(channel, before, pageSize, position);
      EXPECT_TRUE(page.ok()) << page.message();
      if (!page.ok() || page->empty()) break;
      EXPECT_LE(page->size(), static_cast<size_t>(pageSize));
      for (const auto& m : *page) out.push_back(m.ID);
      // The oldest message of a page is the cursor for the next one. An empty cursor, as on the
      // first round, means starting from the newest message.
      before = page->back().ID;
    }
    return out;
  }
  std::set<std::string> visibleTo(int64_t position) {
    // 100 is the largest limit that is honoured; anything above it would fall back to 50. Tests
    // using this helper must stay below that many messages in c1.
    auto page = msgs().ListByChannel("c1", "", 100, position);
    EXPECT_TRUE(page.ok()) << page.message();
    std::set<std::string> out;
    if (page.ok())
      for (const auto& m : *page) out.insert(m.ID);
    return out;
  }

  MessageQueries msgs() const { return MessageQueries(db_); }
  AttachmentQueries atts() const { return AttachmentQueries(db_); }
  ReactionQueries reacts() const { return ReactionQueries(db_); }
};

// ---- history paging ----

TEST_F(MessagesQueriesTest, PagingInsideOneSecondReturnsEveryMessageOnceInAStableOrder) {
  // 237 messages share one second, with neighbours in the seconds around it.
  // Ids are inserted in shuffled order so neither rowid nor insertion order
  // can stand in for the tie-break.
  struct Row {
    std::string createdAt, id;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 237; ++i) rows.push_back({"2025-03-08 14:00:00", zerv::newUUID()});
  for (int i = 0; i < 5; ++i) rows.push_back({"2025-03-08 14:00:01", zerv::newUUID()});
  for (int i = 0; i < 5; ++i) rows.push_back({"2025-03-08 13:59:59", zerv::newUUID()});
  std::vector<Row> shuffled = rows;
  // The fixed seed gives the same rearrangement in each run, although the ids themselves are new.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  Status s = db_->tx([&](Conn& c) -> Status {
    for (const auto& r : shuffled)
      if (Status st = insertAt(c, r.id, "c1", r.createdAt); !st.ok()) return st;
    return {};
  });
  ASSERT_TRUE(s.ok()) << s.message();

  // The expected order is newest first, with the higher id first inside one second. Comparing the
  // times as text works because the format has a fixed width and runs from year down to second.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.createdAt, a.id) > std::tie(b.createdAt, b.id);
  });
  std::vector<std::string> want;
  for (const auto& r : rows) want.push_back(r.id);

  // The 247 rows come as 100, 100 and 47 at the largest size, so cursors fall inside the shared
  // second; at size 1 every message in turn serves as the cursor.
  for (int pageSize : {1, 7, 50, 100}) {
    EXPECT_EQ(pageAll("c1", pageSize), want) << "page size " << pageSize;
  }
}

TEST_F(MessagesQueriesTest, TenThousandMessagesPageCompletelyAndInOrder) {
  constexpr int kCount = 10000;
  std::vector<std::string> ids;
  Time base = *zerv::parseDBTime("2024-01-01 00:00:00");
  Status s = db_->tx([&](Conn& c) -> Status {
    for (int i = 0; i < kCount; ++i) {
      // Ids are kept in creation order, and the expected result is simply their reverse. Since
      // three messages share each second, that holds only if newUUID gives texts that sort later
      // the later they are made.
      ids.push_back(zerv::newUUID());
      // Three messages per second.
      std::string at = zerv::formatDBSeconds(base.add(std::chrono::seconds(i / 3)));
      if (Status st = insertAt(c, ids.back(), "c1", at); !st.ok()) return st;
    }
    return {};
  });
  ASSERT_TRUE(s.ok()) << s.message();
  // Newer than every message in c1, whose last one lies 9999 / 3 = 3333 seconds after the base. If
  // the channel filter failed, this row would head the first page.
  insertAt("other-channel", "c2", "2024-06-01 00:00:00");

  std::reverse(ids.begin(), ids.end());
  int pages = 0;
  std::vector<std::string> got;
  std::string before;
  for (;;) {
    auto page = msgs().ListByChannel("c1", before, 100, kNoRole);
    ASSERT_TRUE(page.ok()) << page.message();
    if (page->empty()) break;
    // Every page that is not empty must be full: 10000 messages make exactly 100 pages, and the
    // 101st request comes back empty and ends the loop.
    ASSERT_EQ(page->size(), 100u) << "page " << pages;
    ++pages;
    for (const auto& m : *page) got.push_back(m.ID);
    before = page->back().ID;
  }
  EXPECT_EQ(pages, 100);
  EXPECT_EQ(got, ids);
}

TEST_F(MessagesQueriesTest, LimitOutsideOneToHundredGivesFifty) {
  Status s = db_->tx([&](Conn& c) -> Status {
    // 120 rows are more than the largest page, so a limit that was not enforced would show in the
    // size.
    for (int i = 0; i < 120; ++i)
      if (Status st = insertAt(c, zerv::newUUID(), "c1", "2025-01-01 00:00:00"); !st.ok())
        return st;
    return {};
  });
  ASSERT_TRUE(s.ok());
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 50}, {-5, 50}, {101, 50}, {1, 1}, {100, 100}, {int64_t{1} << 40, 50}};
  // A limit out of range is not moved to the nearest bound: 101 gives 50 messages, not 100, and -5
  // gives 50, not 1.
  for (const auto& c : cases) {
    auto page = msgs().ListByChannel("c1", "", c.limit, kNoRole);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->size(), c.want) << "limit " << c.limit;
  }
}

TEST_F(MessagesQueriesTest, CursorIsLookedUpInAnyChannelAndAnUnknownOneGivesNothing) {
  insertAt("a-old", "c1", "2025-01-01 00:00:01");
  insertAt("a-new", "c1", "2025-01-01 00:00:03");
  insertAt("b-mid", "c2", "2025-01-01 00:00:02");

  // The cursor stands for a point in time, not a place in a channel. b-mid lies in c2 at second 2,
  // so paging c1 from it returns a-old at second 1 and leaves out a-new at second 3.
  auto page = msgs().ListByChannel("c1", "b-mid", 50, kNoRole);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].ID, "a-old");

  // An unknown cursor is not treated as an empty one; otherwise a client whose cursor message was
  // deleted would be sent back to the newest page.
  auto unknown = msgs().ListByChannel("c1", "no-such-message", 50, kNoRole);
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());

  auto none = msgs().ListByChannel("no-such-channel", "", 50, kNoRole);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(MessagesQueriesTest, HiddenMessagesAreSeenOnlyByThoseWhoOutrankTheHider) {
  insertAt("plain", "c1", "2025-01-01 00:00:01");
  insertAt("by10", "c1", "2025-01-01 00:00:02");
  insertAt("byOwner", "c1", "2025-01-01 00:00:03");
  ASSERT_TRUE(msgs().SetHidden("by10", true, "u2", 10).ok());
  ASSERT_TRUE(msgs().SetHidden("byOwner", true, "u2", -1).ok());
  ASSERT_TRUE(msgs().SetPinned("byOwner", true, "u2").ok());

  // A hidden message is shown when the caller's position is strictly below the one stored with it.
  // For by10, 9 < 10 passes and 10 < 10 does not. byOwner is stored with -1, and no position in
  // this table is lower, so it stays hidden throughout.
  struct Case {
    int64_t callerPosition;
    std::set<std::string> want;
  } cases[] = {
      {9, {"plain", "by10"}},
      {-1, {"plain", "by10"}},  // the owner outranks position 10, but not itself
      {10, {"plain"}},          // the hider's own rank does not suffice
      {11, {"plain"}},
      {kNoRole, {"plain"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visibleTo(c.callerPosition), c.want) << "caller position " << c.callerPosition;
  }

  // The pinned list takes no caller position, so it cannot filter by rank. It returns the hidden
  // flag and the hider's position with each message instead.
  auto pinned = msgs().ListPinned("c1");
  ASSERT_TRUE(pinned.ok());
  ASSERT_EQ(pinned->size(), 1u) << "hidden messages stay in the pinned list";
  EXPECT_EQ((*pinned)[0].ID, "byOwner");
  EXPECT_TRUE((*pinned)[0].IsHidden);
  EXPECT_EQ((*pinned)[0].HiddenByPosition, -1);

  // When a message is shown again, the user and position passed in are not stored: the hider
  // becomes NULL and the position 0, as on a message that was never hidden.
  ASSERT_TRUE(msgs().SetHidden("byOwner", false, "u1", 3).ok());
  EXPECT_EQ(one("SELECT is_hidden || ',' || IFNULL(hidden_by, 'NULL') || ',' || "
                "hidden_by_position FROM messages WHERE id = 'byOwner'"),
            "0,NULL,0");
  EXPECT_EQ(visibleTo(kNoRole), (std::set<std::string>{"plain", "byOwner"}));
}

TEST_F(MessagesQueriesTest, PageCarriesAuthorAndAShortReplyCopy) {
  insertAt("orig", "c1", "2025-01-01 00:00:01", "u1");
  exec(
      "INSERT INTO messages (id, channel_id, user_id, content, created_at, reply_to_id) "
      "VALUES ('answer', 'c1', 'u2', 'yes', '2025-01-01 00:00:02', 'orig')");
  ASSERT_TRUE(msgs().SetHidden("orig", true, "u2", -1).ok());

  auto page = msgs().ListByChannel("c1", "", 50, kNoRole);
  ASSERT_TRUE(page.ok());
  // The original is hidden from this caller, so the reply is the only row on the page; its copy of
  // the original does not go through the same filter.
  ASSERT_EQ(page->size(), 1u);
  const Message& m = (*page)[0];
  EXPECT_EQ(m.ID, "answer");
  ASSERT_TRUE(m.Author);
  EXPECT_EQ(m.Author->Username, "bob");
  EXPECT_EQ(m.Author->PublicKey, "pk-bob");
  EXPECT_EQ(zerv::formatRFC3339(m.CreatedAt), "2025-01-01T00:00:02Z");
  ASSERT_TRUE(m.ReplyTo) << "the copy is shown although the original is hidden";
  // Comparing the whole JSON text fixes what the copy leaves out as well as what it holds:
  // channel, user id and the author's key stay empty, and both times keep their zero value. A
  // newly filled field would fail here.
  EXPECT_EQ(zerv::toJson(*m.ReplyTo),
            R"({"id":"orig","channel_id":"","user_id":"","content":"text of orig",)"
            R"("created_at":"0001-01-01T00:00:00Z","author":{"id":"u1","username":"alice",)"
            R"("display_name":"Alice","public_key":"","avatar_url":"/api/uploads/a.png",)"
            R"("is_owner":false,"created_at":"0001-01-01T00:00:00Z"},"is_pinned":false,)"
            R"("is_hidden":false,"hidden_by_position":0})");

  // Deleting the original leaves the reply itself in place; only its reference is cleared, so the
  // page still has one message.
  ASSERT_TRUE(msgs().Delete("orig").ok());
  auto after = msgs().ListByChannel("c1", "", 50, kNoRole);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_FALSE((*after)[0].ReplyTo);
  EXPECT_FALSE((*after)[0].ReplyToID) << "the reference is cleared with the original";
}

// ---- single-message operations ----

TEST_F(MessagesQueriesTest, CreateGetEditPin) {
  Message m;
  m.ID = "m1";
  m.ChannelID = "c1";
  m.UserID = "u1";
  // The blanks at both ends must come back unchanged: Create stores the content as given, and any
  // trimming has to happen before it.
  m.Content = "  hello  ";
  m.ReplyToID = "";  // empty means no reply
  ASSERT_TRUE(msgs().Create(m).ok());

  auto got = msgs().GetByID("m1");
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->Content, "  hello  ");
  EXPECT_FALSE(got->ReplyToID);
  // No update time is set on creation, so its presence after Update is what marks a message as
  // edited.
  EXPECT_FALSE(got->UpdatedAt);
  ASSERT_TRUE(got->Author);
  EXPECT_EQ(got->Author->PublicKey, "pk-alice");
  EXPECT_TRUE(msgs().GetByID("nope").notFound());

  auto owner = msgs().GetOwnerID("m1");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, "u1");
  EXPECT_TRUE(msgs().GetOwnerID("nope").notFound());

  ASSERT_TRUE(msgs().Update("m1", "edited").ok());
  got = msgs().GetByID("m1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Content, "edited");
  EXPECT_TRUE(got->UpdatedAt);

  ASSERT_TRUE(msgs().SetPinned("m1", true, "u2").ok());
  EXPECT_EQ(one("SELECT is_pinned || ',' || IFNULL(pinned_by, 'NULL') FROM messages"), "1,u2");
  // Unpinning clears pinned_by as well, although a user id is passed in this call too.
  ASSERT_TRUE(msgs().SetPinned("m1", false, "u2").ok());
  EXPECT_EQ(one("SELECT is_pinned || ',' || IFNULL(pinned_by, 'NULL') FROM messages"), "0,NULL");
}

TEST_F(MessagesQueriesTest, PinnedListIsNewestFirstPerChannel) {
  insertAt("p-old", "c1", "2025-01-01 00:00:01");
  insertAt("p-new", "c1", "2025-01-01 00:00:05");
  insertAt("unpinned", "c1", "2025-01-01 00:00:03");
  insertAt("elsewhere", "c2", "2025-01-01 00:00:04");
  // "unpinned" lies between the two pins in time and "elsewhere" is pinned in another channel, so
  // the list must filter by both the flag and the channel.
  for (const char* id : {"p-old", "p-new", "elsewhere"})
    ASSERT_TRUE(msgs().SetPinned(id, true, "u2").ok());
  auto pinned = msgs().ListPinned("c1");
  ASSERT_TRUE(pinned.ok());
  ASSERT_EQ(pinned->size(), 2u);
  EXPECT_EQ((*pinned)[0].ID, "p-new");
  EXPECT_EQ((*pinned)[1].ID, "p-old");
  EXPECT_EQ((*pinned)[0].PinnedBy, std::optional<std::string>("u2"));
}

TEST_F(MessagesQueriesTest, ByUserOperationsTouchOnlyThatAuthor) {
  // u1 has a message in each channel, so both calls are shown to reach across channels, while u2's
  // message in c1 must stay as it is.
  insertAt("a1", "c1", "2025-01-01 00:00:01", "u1");
  insertAt("a2", "c2", "2025-01-01 00:00:02", "u1");
  insertAt("b1", "c1", "2025-01-01 00:00:03", "u2");
  ASSERT_TRUE(msgs().HideByUserID("u1", "u2", 4).ok());
  // The inner SELECT puts the rows in id order before they are joined into one text. Each entry
  // reads id, hidden flag, hider, position.
  EXPECT_EQ(one("SELECT group_concat(id || ':' || is_hidden || ':' || IFNULL(hidden_by, '-') || "
                "':' || hidden_by_position, ' ') FROM (SELECT * FROM messages ORDER BY id)"),
            "a1:1:u2:4 a2:1:u2:4 b1:0:-:0");
  ASSERT_TRUE(msgs().DeleteByUserID("u1").ok());
  EXPECT_EQ(one("SELECT group_concat(id) FROM messages"), "b1");
}

// ---- attachments and reactions ----

TEST_F(MessagesQueriesTest, BatchedLookupsWithNoIdsTouchNothing) {
  db_->Close();  // every statement would fail now
  auto a = atts().ListByMessageIDs({});
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_TRUE(a->empty());
  auto r = reacts().ListByMessageIDs({});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->empty());

  // The counterpart to the calls above: with a single id the closed database does produce an
  // error, which shows that the empty lists succeeded because they ran no statement.
  EXPECT_FALSE(atts().ListByMessageIDs({"m"}).ok());
  EXPECT_FALSE(reacts().ListByMessageIDs({"m"}).ok());
}

TEST_F(MessagesQueriesTest, AttachmentsAreGroupedByMessageWithTheirURL) {
  insertAt("m1", "c1", "2025-01-01 00:00:01");
  insertAt("m2", "c1", "2025-01-01 00:00:02");
  insertAt("m3", "c1", "2025-01-01 00:00:03");
  auto add = [&](const std::string& id, const std::string& msg, const std::string& path) {
    Attachment a;
    a.ID = id;
    a.MessageID = msg;
    a.Filepath = path;
    a.Filename = "name-" + id;
    a.MimeType = "image/png";
    a.Size = 42;
    ASSERT_TRUE(atts().Create(a).ok());
  };
  // The ids sort opposite to the order of insertion, so a query that ordered by id would put
  // "a-second" first and fail.
  add("z-first", "m1", "one.png");
  add("a-second", "m1", "two.png");
  add("x", "m2", "three.png");

  auto got = atts().ListByMessageIDs({"m1", "m2", "m3", "unknown"});
  ASSERT_TRUE(got.ok()) << got.message();
  // Messages without attachments have no entry at all, whether they exist like m3 or not. Callers
  // must look for the key and not expect an empty list.
  ASSERT_EQ(got->size(), 2u);
  const auto& m1 = got->at("m1");
  ASSERT_EQ(m1.size(), 2u);
  EXPECT_EQ(m1[0].ID, "z-first") << "insertion order within a message";
  EXPECT_EQ(m1[0].URL, "/api/uploads/one.png");
  EXPECT_EQ(m1[0].Filepath, "one.png");
  EXPECT_EQ(got->at("m2")[0].Filename, "name-x");
  // The URL is made from the stored path, "three.png" becoming "/api/uploads/three.png", and the
  // JSON carries the URL but not the path.
  EXPECT_EQ(zerv::toJson(got->at("m2")[0]),
            R"({"id":"x","message_id":"m2","filename":"name-x","mime_type":"image/png",)"
            R"("size":42,"url":"/api/uploads/three.png"})");

  auto single = atts().ListByMessageID("m1");
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->size(), 2u);
  EXPECT_EQ((*single)[1].URL, "/api/uploads/two.png");

  ASSERT_TRUE(msgs().Delete("m1").ok());
  EXPECT_EQ(one("SELECT group_concat(id) FROM attachments"), "x") << "rows go with the message";
}

TEST_F(MessagesQueriesTest, ReactionsAggregatePerEmoji) {
  insertAt("m1", "c1", "2025-01-01 00:00:01");
  insertAt("m2", "c1", "2025-01-01 00:00:02");
  ASSERT_TRUE(reacts().Add("m1", "u1", "👍").ok());
  ASSERT_TRUE(reacts().Add("m1", "u2", "👍").ok());
  // Adding the same reaction twice succeeds without a second row, so the count of 2 below stands
  // for two users and not three additions.
  ASSERT_TRUE(reacts().Add("m1", "u2", "👍").ok()) << "an identical row is ignored";
  // The comma is part of the emoji text, so a lookup that joined values with commas and split them
  // again would break this one apart.
  ASSERT_TRUE(reacts().Add("m1", "u1", ":party,time:").ok());
  ASSERT_TRUE(reacts().Add("m2", "u2", "x").ok());

  auto exists = reacts().Exists("m1", "u2", "👍");
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
  exists = reacts().Exists("m1", "u2", "👎");
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);

  auto got = reacts().ListByMessageIDs({"m1", "m2"});
  ASSERT_TRUE(got.ok()) << got.message();
  const auto& m1 = got->at("m1");
  ASSERT_EQ(m1.size(), 2u);
  // The groups are told apart by emoji and the user ids compared as a set, because this test fixes
  // no order for either.
  for (const auto& r : m1) {
    EXPECT_EQ(r.MessageID, "m1");
    if (r.Emoji == "👍") {
      EXPECT_EQ(r.Count, 2);
      EXPECT_EQ(std::set<std::string>(r.UserIDs.begin(), r.UserIDs.end()),
                (std::set<std::string>{"u1", "u2"}));
    } else {
      EXPECT_EQ(r.Emoji, ":party,time:");
      EXPECT_EQ(r.Count, 1);
      EXPECT_EQ(r.UserIDs, std::vector<std::string>{"u1"});
    }
  }
  EXPECT_EQ(got->at("m2").size(), 1u);

  ASSERT_TRUE(reacts().Remove("m1", "u1", "👍").ok());
  got = reacts().ListByMessageIDs({"m1"});
  ASSERT_TRUE(got.ok());
  // Removal takes away one user's row only. The group remains with u2, and the other emoji on the
  // message is not affected.
  for (const auto& r : got->at("m1")) {
    if (r.Emoji == "👍") {
      EXPECT_EQ(r.UserIDs, std::vector<std::string>{"u2"});
    }
  }
}

// ---- query plans ----

// Records the text of every statement run on the reader connection.
int traceStatement(unsigned, void* ctx, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  // The vector receives the text with its ? marks unbound, ready to be prepared again behind
  // EXPLAIN QUERY PLAN.
  if (sql && std::string_view(sql).substr(0, 2) != "--")
    static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
  return 0;
}

TEST_F(MessagesQueriesTest, PageLookupsUseIndicesAndThePageIsOneQuery) {
  insertAt("m1", "c1", "2025-01-01 00:00:01");
  insertAt("m2", "c1", "2025-01-01 00:00:02");
  std::vector<std::string> seen;
  // Only the reader is traced, and there is just one, so each read made by a step lands in this
  // vector. The inserts above went through the writer and are not recorded.
  db_->read([&](Conn& c) { sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, traceStatement, &seen); });

  struct Step {
    const char* name;
    std::function<void()> run;
    bool mayUseTempTree;  // grouping the few reactions of a page may sort
  } steps[] = {
      {"first page", [&] { (void)msgs().ListByChannel("c1", "", 50, kNoRole); }, false},
      {"next page", [&] { (void)msgs().ListByChannel("c1", "m2", 50, kNoRole); }, false},
      {"pinned list", [&] { (void)msgs().ListPinned("c1"); }, false},
      {"attachments of a page",
       [&] {
         (void)atts().ListByMessageIDs({"m1", "m2"});
       },
       false},
      {"attachments of a message", [&] { (void)atts().ListByMessageID("m1"); }, false},
      {"reactions of a page",
       [&] {
         (void)reacts().ListByMessageIDs({"m1", "m2"});
       },
       true},
      {"reaction toggle check", [&] { (void)reacts().Exists("m1", "u1", "x"); }, false},
  };
  for (const auto& step : steps) {
    seen.clear();
    step.run();
    // One statement per step also means no extra query per message: author and reply copy have to
    // come with the page itself, and the cursor is resolved inside the same statement.
    ASSERT_EQ(seen.size(), 1u) << step.name << " runs exactly one statement";
    // The plan is read over the writer because that connection is not traced; explaining a
    // statement therefore adds nothing to seen.
    std::vector<std::string> plan = db_->write([&](Conn& c) {
      Stmt q = c.prepare("EXPLAIN QUERY PLAN " + seen[0]);
      std::vector<std::string> out;
      while (q.next()) out.push_back(q.text(3));
      EXPECT_TRUE(q.status().ok()) << q.status().message();
      return out;
    });
    ASSERT_FALSE(plan.empty()) << step.name;
    std::string all;
    for (const auto& line : plan) all += line + "\n";
    for (const auto& line : plan) {
      // Stricter than looking for full table reads: a walk through a whole index also begins with
      // "SCAN " and fails. Each line has to be a search or a step that reads no table by scanning.
      EXPECT_NE(line.substr(0, 5), "SCAN ") << step.name << " scans a table:\n" << all;
      // A temporary B-tree means SQLite sorts or groups by itself. For the history page that would
      // mean gathering all the channel's older messages before returning the first 50, so there
      // the index has to supply the order.
      if (!step.mayUseTempTree) {
        EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << step.name << " sorts:\n" << all;
      }
    }
  }
  // The callback holds a pointer to the local vector, while the connection lives on until the
  // fixture is torn down, so tracing has to end before this function returns.
  db_->read([&](Conn& c) { sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr); });
}

}  // namespace
