// Write batches: quick writes run back to back on one thread inside one
// transaction; nothing of a batch is seen by others, announced or answered
// before its commit, and a failing member loses only its own changes.
#include "http/write_batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "temp_db.h"
#include "thread_state.h"
#include "util/response.h"

namespace fs = std::filesystem;
using zerv::Error;
using zerv::Response;
using zerv::Status;
using zerv::WriteBatcher;
using zerv::WriteBatchHooks;
using zerv::db::Conn;
using zerv::db::DB;
using zerv::db::Stmt;

namespace {

class WriteBatchTest : public zerv::test::TempDBTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openTempDB("zerv-batch"));
    // `c` rows must name a `p` row by the commit: a way to make one commit fail.
    Status s = db_->write([](Conn& c) {
      return c.exec(
          "CREATE TABLE t (id INTEGER PRIMARY KEY);"
          "CREATE TABLE p (id INTEGER PRIMARY KEY);"
          "CREATE TABLE c (id INTEGER PRIMARY KEY, "
          "pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
    });
    ASSERT_TRUE(s.ok()) << s.message();
  }

  Status insert(int64_t id) {
    return db_->write(
        [&](Conn& c) { return c.prepare("INSERT INTO t (id) VALUES (?)").bindAll(id).run(); });
  }
  // Read on this thread: inside a batch it sees the batch's own rows.
  bool seenHere(int64_t id) {
    return db_->read([&](Conn& c) {
      Stmt q = c.prepare("SELECT COUNT(*) FROM t WHERE id = ?");
      q.bind(1, id);
      return q.next() && q.i64(0) == 1;
    });
  }
  // Read on another thread's pool connection: committed rows only.
  bool committed(int64_t id) {
    return std::async(std::launch::async, [&] { return seenHere(id); }).get();
  }
  WriteBatchHooks hooks() {
    auto db = db_;
    return {[db] { db->beginBatch(); }, [db] { return db->batchWrites(); },
            [db] { return db->endBatch(); }};
  }
};

TEST_F(WriteBatchTest, WritesAreSeenOnTheBatchThreadAndByOthersOnlyAfterTheCommit) {
  std::vector<std::string> announced;
  db_->beginBatch();
  ASSERT_TRUE(insert(1).ok());
  db_->afterCommit([&] { announced.push_back("one"); });
  ASSERT_TRUE(insert(2).ok());
  db_->afterCommit([&] { announced.push_back("two"); });
  EXPECT_TRUE(seenHere(1));
  EXPECT_FALSE(committed(1)) << "seen by another thread before the commit";
  EXPECT_TRUE(announced.empty()) << "announced before the commit";
  EXPECT_EQ(db_->batchWrites(), 2u);
  ASSERT_TRUE(db_->endBatch().ok());
  EXPECT_TRUE(committed(1));
  EXPECT_TRUE(committed(2));
  EXPECT_EQ(announced, (std::vector<std::string>{"one", "two"}));

  // Outside a batch the work runs at once and writes commit on return.
  db_->afterCommit([&] { announced.push_back("now"); });
  EXPECT_EQ(announced.back(), "now");
  ASSERT_TRUE(insert(3).ok());
  EXPECT_TRUE(committed(3));
}

TEST_F(WriteBatchTest, AFailingMemberLosesOnlyItsOwnChanges) {
  db_->beginBatch();
  ASSERT_TRUE(insert(1).ok());
  // A statement that fails leaves the batch's transaction usable.
  EXPECT_FALSE(insert(1).ok());
  Status viaTx = db_->tx([&](Conn& c) -> Status {
    (void)c.prepare("INSERT INTO t (id) VALUES (20)").run();
    return Error{"refused"};
  });
  EXPECT_FALSE(viaTx.ok());
  EXPECT_THROW(db_->write([&](Conn& c) -> Status {
    (void)c.prepare("INSERT INTO t (id) VALUES (30)").run();
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  ASSERT_TRUE(insert(4).ok());
  ASSERT_TRUE(db_->endBatch().ok());
  EXPECT_TRUE(committed(1));
  EXPECT_TRUE(committed(4));
  EXPECT_FALSE(committed(20));
  EXPECT_FALSE(committed(30));
}

TEST_F(WriteBatchTest, AWriterLeftWaitingJoinsTheBatchAndReturnsWithItsCommit) {
  // The pool writer holds the writer when the batch asks for it: it leaves
  // its transaction open for the batch and returns after the batch commits.
  std::atomic<pid_t> batchTid{0};
  std::atomic<bool> inside{false}, poolDone{false};
  Status poolResult;
  std::thread pool([&] {
    poolResult = db_->write([&](Conn& c) {
      inside = true;
      while (batchTid == 0 || !zerv::test::threadAsleep(batchTid)) std::this_thread::yield();
      return c.prepare("INSERT INTO t (id) VALUES (7)").run();
    });
    poolDone = true;
  });
  while (!inside) std::this_thread::yield();
  std::thread batch([&] {
    batchTid = static_cast<pid_t>(::gettid());
    db_->beginBatch();
    EXPECT_TRUE(seenHere(7)) << "the batch continues the pool writer's transaction";
    EXPECT_TRUE(insert(8).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(poolDone) << "the pool writer returned before its commit";
    EXPECT_TRUE(db_->endBatch().ok());
  });
  batch.join();
  pool.join();
  EXPECT_TRUE(poolResult.ok()) << poolResult.message();
  EXPECT_TRUE(committed(7));
  EXPECT_TRUE(committed(8));
}

// The batcher over a real database: jobs queued together share a batch, the
// answers arrive after the commit, and when the commit fails each job that
// wrote runs again alone and answers for itself.
TEST_F(WriteBatchTest, BatcherRunsAgainAloneWhatAFailedCommitTookWithIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool gateRunning = false;
  std::vector<std::string> delivered, announced;
  int runsOfGood = 0;
  auto deliver = [&](std::string name) {
    return [&, name](Response r) {
      std::lock_guard lk(mu);
      delivered.push_back(name + " " + std::to_string(r.status));
      cv.notify_all();
    };
  };
  {
    WriteBatcher b(hooks());
    // The first job holds the batcher until the next two are queued, so that
    // those two make one batch; they are queued only once it runs, or a slow
    // batcher could take the first two together.
    b.submit(
        [&] {
          std::unique_lock lk(mu);
          gateRunning = true;
          cv.notify_all();
          cv.wait(lk, [&] { return open; });
          return zerv::util::Text(200, "");
        },
        deliver("gate"));
    {
      std::unique_lock lk(mu);
      EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return gateRunning; }));
    }
    b.submit(
        [&] {
          ++runsOfGood;
          if (!insert(1).ok()) return zerv::util::Error(500, "failed");
          db_->afterCommit([&] { announced.push_back("good"); });
          return zerv::util::Text(201, "");
        },
        deliver("good"));
    b.submit(
        [&] {
          Status s = db_->write(
              [](Conn& c) { return c.prepare("INSERT INTO c (id, pid) VALUES (1, 99)").run(); });
          if (!s.ok()) return zerv::util::Error(500, "failed");
          db_->afterCommit([&] { announced.push_back("bad"); });
          return zerv::util::Text(201, "");
        },
        deliver("bad"));
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return delivered.size() == 3; }));
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"gate 200", "good 201", "bad 500"}));
  EXPECT_EQ(runsOfGood, 2) << "the good job runs again after the failed commit";
  EXPECT_EQ(announced, std::vector<std::string>{"good"}) << "only the committed write is announced";
  EXPECT_TRUE(committed(1));
}

}  // namespace
