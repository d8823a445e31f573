// The audit log: details text, the bounded background writer and paged
// listing, against a real database.
#include "database/queries/audit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "access_fixture.h"
#include "handlers/audit.h"
#include "handlers/deps.h"

namespace zerv {
namespace {

namespace json = boost::json;

// Reads the thread count of this process from the Linux proc file system, and returns -1 where the
// file or the line is not found.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(AuditDetailsText, KeysAscendingAndEscaped) {
  struct Case {
    const char* name;
    std::optional<AuditDetails> details;
    const char* want;
  } cases[] = {
      {"absent", std::nullopt, "{}"},
      {"empty", AuditDetails{}, "{}"},
      {"timeout",
       AuditDetails{{"username", json::value("bob")},
                    {"reason", json::value("spam")},
                    {"duration", json::value(3600)}},
       R"({"duration":3600,"reason":"spam","username":"bob"})"},
      {"invite", AuditDetails{{"max_uses", json::value(0)}, {"code", json::value("ab12")}},
       R"({"code":"ab12","max_uses":0})"},
      {"html", AuditDetails{{"name", json::value("<b>&</b>")}},
       R"({"name":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"nested", AuditDetails{{"x", json::parse(R"({"z":1,"a":[true,null]})")}},
       R"({"x":{"a":[true,null],"z":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(auditDetailsText(c.details), c.want) << c.name;
}

class AuditTest : public accesstest::AccessDBTest {
 protected:
  // The base SetUp has to come first, because the queries object and both users need the open
  // database. The avatar is there for the listing test to find again.
  void SetUp() override {
    AccessDBTest::SetUp();
    queries_ = std::make_unique<AuditLogQueries>(db_);
    addUser("actor", false, "/api/uploads/a.png");
    addUser("other");
  }

  int64_t rows() { return queryInt("SELECT COUNT(*) FROM audit_log"); }

  // Inserts an entry with a chosen time, for the listing tests.
  void addEntry(const std::string& id, const std::string& user, const std::string& at) {
    // target_id and details are left out, so entries made here show what the table supplies; the
    // listing test expects "{}" for the details.
    Status st = db_->write([&](db::Conn& c) {
      return c
          .prepare(
              "INSERT INTO audit_log (id, user_id, action, target_type, created_at) "
              "VALUES (?, ?, 'role.create', 'role', ?)")
          .bindAll(id, user, at)
          .run();
    });
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // Reduces a page to its ids, in the order returned. A failed listing is reported and then looks
  // like an empty page.
  std::vector<std::string> page(const std::string& cursor, int limit) {
    auto r = queries_->ListByUser("actor", cursor, limit);
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& e : *r) out.push_back(e.ID);
    return out;
  }

  std::unique_ptr<AuditLogQueries> queries_;
};

TEST_F(AuditTest, LogAuditStoresTheRowInTheBackground) {
  Deps d(db_);
  d.logAudit("actor", "member.timeout", "user", "other",
             AuditDetails{{"username", json::value("other")},
                          {"reason", json::value("spam")},
                          {"duration", json::value(600)}});
  d.logAudit("actor", "member.unban", "user", "other");
  // The rows are written by a background thread, so nothing may be counted before flush() returns.
  d.AuditBackground.flush();

  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(queryText("SELECT details FROM audit_log WHERE action = 'member.timeout'"),
            R"({"duration":600,"reason":"spam","username":"other"})");
  EXPECT_EQ(queryText("SELECT details FROM audit_log WHERE action = 'member.unban'"), "{}");
  const std::string id = queryText("SELECT id FROM audit_log WHERE action = 'member.unban'");
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID the version digit follows 8 + 1 + 4 + 1 characters, hence
  // index 14.
  EXPECT_EQ(id[14], '7') << "UUID version 7";
  // LIMIT 1 without an order is enough here, since both rows have the same target.
  EXPECT_EQ(queryText("SELECT target_type || '/' || target_id FROM audit_log LIMIT 1"),
            "user/other");
}

TEST_F(AuditTest, FailedWriteIsLoggedAndTheWriterCarriesOn) {
  AuditWriter w(*queries_);
  ::testing::internal::CaptureStderr();
  w.submit({"ghost", "member.unban", "user", "x", std::nullopt});  // no such actor
  // The flush must finish while stderr is still captured, because the error is logged from the
  // writer's thread.
  w.flush();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("audit log error: FOREIGN KEY constraint failed"), std::string::npos) << log;

  w.submit({"actor", "member.unban", "user", "x", std::nullopt});
  w.flush();
  // A count of one shows both that the failed entry left no row and that the writer still handled
  // the next one.
  EXPECT_EQ(rows(), 1);
}

TEST_F(AuditTest, DestructionDrainsTheQueue) {
  {
    // The inner scope ends before the rows are counted, and flush() is not called, so the
    // destructor alone has to get all 300 entries written.
    AuditWriter w(*queries_);
    for (int i = 0; i < 300; ++i) w.submit({"actor", "upload", "file", std::to_string(i), {}});
  }
  EXPECT_EQ(rows(), 300);
}

// Eight threads submit 1250 entries each, 10000 in all, through a queue of 64. Every entry must
// arrive, and the load must not be met by starting more threads.
TEST_F(AuditTest, BurstLandsCompletelyWithBoundedThreads) {
  // Taken before the writer and the producers exist, as the base for the limit checked at the end.
  const int before = threadCount();
  ASSERT_GT(before, 0);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1250;
  std::atomic<int> maxSeen{0};
  {
    AuditWriter w(*queries_, 64);  // small queue: most callers meet it full
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          w.submit({"actor", "upload", "file", std::to_string(t) + "-" + std::to_string(i),
                    AuditDetails{{"size", json::value(i)}}});
          // Sampling each hundredth entry gives 13 readings per producer and keeps the cost of
          // reading the proc file low.
          if (i % 100 == 0) {
            int n = threadCount();
            int cur = maxSeen.load();
            // Raises the shared maximum without a lock: a failed exchange reloads cur, and the
            // loop ends once n is stored or is no longer larger.
            while (n > cur && !maxSeen.compare_exchange_weak(cur, n)) {
            }
          }
        }
      });
    // All producers must be done before the flush, or entries submitted later would be missing
    // from the count.
    for (auto& p : producers) p.join();
    w.flush();
    EXPECT_EQ(rows(), kThreads * kPerThread);
  }
  // The producers, the one writer and nothing else.
  EXPECT_LE(maxSeen.load(), before + kThreads + 1);
  EXPECT_EQ(queryInt("SELECT COUNT(DISTINCT id) FROM audit_log"), kThreads * kPerThread);
}

TEST_F(AuditTest, ListNewestFirstWithActorFields) {
  // The entries are inserted out of time order, so the expected result cannot come from insertion
  // order. x1 is the newest of all but belongs to another user, and must not be listed.
  addEntry("e1", "actor", "2025-01-01 10:00:00");
  addEntry("e3", "actor", "2025-01-01 10:00:02");
  addEntry("e2", "actor", "2025-01-01 10:00:01");
  addEntry("x1", "other", "2025-01-01 10:00:03");

  auto r = queries_->ListByUser("actor", "", 10);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].ID, "e3");
  EXPECT_EQ((*r)[0].Username, "name-actor");
  EXPECT_EQ((*r)[0].AvatarURL, "/api/uploads/a.png");
  EXPECT_EQ((*r)[0].Details, "{}");
  EXPECT_EQ(formatRFC3339((*r)[0].CreatedAt), "2025-01-01T10:00:02Z");
  EXPECT_EQ(page("", 10), (std::vector<std::string>{"e3", "e2", "e1"}));

  // The cursor entry itself is excluded: a page holds what is older than it.
  EXPECT_EQ(page("e3", 10), (std::vector<std::string>{"e2", "e1"}));
  EXPECT_EQ(page("e1", 10), std::vector<std::string>{});
  EXPECT_EQ(page("unknown", 10), std::vector<std::string>{}) << "unknown cursor";
  EXPECT_EQ(page("x1", 10), (std::vector<std::string>{"e3", "e2", "e1"}))
      << "a cursor from another actor still marks a time";
  EXPECT_TRUE(queries_->ListByUser("ghost", "", 10)->empty());
}

TEST_F(AuditTest, PagingInsideOneSecondNeitherSkipsNorRepeats) {
  // Ids in creation order, all written within the same second.
  const char* ids[] = {"01", "02", "03", "04", "05"};
  // With equal times the id has to break the tie, in descending order like the time.
  for (const char* id : ids) addEntry(id, "actor", "2025-01-01 10:00:00");
  addEntry("00", "actor", "2025-01-01 09:59:59");

  std::vector<std::string> all;
  std::string cursor;
  // Pages of two give 05 04, then 03 02, then 01 00, then an empty page that ends the loop. The
  // guard stops a cursor that does not advance.
  for (int guard = 0; guard < 10; ++guard) {
    auto p = page(cursor, 2);
    if (p.empty()) break;
    all.insert(all.end(), p.begin(), p.end());
    cursor = p.back();
  }
  EXPECT_EQ(all, (std::vector<std::string>{"05", "04", "03", "02", "01", "00"}));
}

TEST_F(AuditTest, LimitOutsideOneToHundredBecomesFifty) {
  // Creates e001 to e120, one second apart. That is more than the largest page, so the limit and
  // not the supply decides each size.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
      "INSERT INTO audit_log (id, user_id, action, target_type, created_at) "
      "SELECT printf('e%03d', i), 'actor', 'upload', 'file', "
      "datetime('2025-01-01 00:00:00', '+' || i || ' seconds') FROM n");
  // A limit above the maximum falls back to 50 and is not cut to 100, so 101 returns fewer entries
  // than 100 does.
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 50}, {-3, 50}, {1, 1}, {100, 100}, {101, 50}, {1000, 50}};
  for (const auto& c : cases) EXPECT_EQ(page("", c.limit).size(), c.want) << c.limit;
  EXPECT_EQ(page("", 1).front(), "e120");
}

}  // namespace
}  // namespace zerv
