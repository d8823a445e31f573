// Writes that queue behind each other share one transaction: each returns
// only after the commit that holds its changes, and the failure of one never
// takes another's changes with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/memo.h"
#include "temp_db.h"
#include "thread_state.h"

namespace fs = std::filesystem;
using zerv::Error;
using zerv::Result;
using zerv::Status;
using zerv::db::Conn;
using zerv::db::DB;
using zerv::db::Stmt;

namespace {

class GroupCommitTest : public zerv::test::TempDBTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openTempDB("zerv-group"));
    Status s = db_->write([](Conn& c) {
      return c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
    });
    ASSERT_TRUE(s.ok()) << s.message();
  }

  static Status insert(Conn& c, int64_t id) {
    return c.prepare("INSERT INTO t (id, name) VALUES (?, ?)")
        .bindAll(id, "n" + std::to_string(id))
        .run();
  }
  // Read on a pool connection: sees committed rows only.
  bool committed(int64_t id) {
    return db_->read([&](Conn& c) {
      Stmt q = c.prepare("SELECT COUNT(*) FROM t WHERE id = ?");
      q.bind(1, id);
      return q.next() && q.i64(0) == 1;
    });
  }

  // Runs `first` on one thread; once it holds the writer, starts `second` on
  // another, and lets `first` end only when `second` is blocked waiting for
  // the writer, so that `second` joins the transaction `first` opened.
  template <class A, class B>
  void queued(A first, B second) {
    std::atomic<bool> inside{false};
    std::atomic<pid_t> secondTid{0};
    std::thread t1([&] {
      first([&] {
        inside = true;
        while (secondTid == 0 || !zerv::test::threadAsleep(secondTid)) std::this_thread::yield();
      });
    });
    while (!inside) std::this_thread::yield();
    std::thread t2([&] {
      secondTid = static_cast<pid_t>(::gettid());
      second();
    });
    t1.join();
    t2.join();
  }
};

TEST_F(GroupCommitTest, EachWriteReturnsOnlyOnceItsGroupIsCommitted) {
  std::atomic<bool> secondRan{false};
  bool firstSawSecond = false, firstVisible = false, secondVisible = false;
  Status firstStatus, secondStatus;
  queued(
      [&](auto hold) {
        firstStatus = db_->write([&](Conn& c) {
          Status s = insert(c, 1);
          hold();
          return s;
        });
        // The second write ran in the same transaction and its commit is ours.
        firstSawSecond = secondRan;
        firstVisible = committed(1);
      },
      [&] {
        secondStatus = db_->write([&](Conn& c) {
          secondRan = true;
          return insert(c, 2);
        });
        secondVisible = committed(2);
      });
  EXPECT_TRUE(firstStatus.ok()) << firstStatus.message();
  EXPECT_TRUE(secondStatus.ok()) << secondStatus.message();
  EXPECT_TRUE(firstSawSecond) << "the first write did not wait for the group's commit";
  EXPECT_TRUE(firstVisible);
  EXPECT_TRUE(secondVisible);
}

// A failing member (an error result, a thrown exception, or a failing nested
// transaction) loses only its own rows; the others of its group are kept.
TEST_F(GroupCommitTest, AFailingMemberLosesOnlyItsOwnChanges) {
  struct Case {
    const char* name;
    std::function<Status(DB&)> failing;
  };
  const std::vector<Case> cases = {
      {"tx returning an error",
       [](DB& db) {
         return db.tx([](Conn& c) -> Status {
           if (Status s = insert(c, 20); !s.ok()) return s;
           return Error{"refused"};
         });
       }},
      {"write that throws",
       [](DB& db) -> Status {
         try {
           db.write([](Conn& c) -> Status {
             (void)insert(c, 20);
             throw std::runtime_error("boom");
           });
         } catch (const std::runtime_error&) {
           return Error{"thrown"};
         }
         return {};
       }},
      {"constraint violation after a good row",
       [](DB& db) {
         return db.tx([](Conn& c) -> Status {
           if (Status s = insert(c, 20); !s.ok()) return s;
           return insert(c, 10);  // the first member's id: fails
         });
       }},
  };
  int64_t base = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db_->write([](Conn& c) { return c.exec("DELETE FROM t"); }).ok());
    Status firstStatus, failedStatus, lastStatus;
    queued(
        [&](auto hold) {
          firstStatus = db_->write([&](Conn& c) {
            Status s = insert(c, 10);
            hold();
            return s;
          });
        },
        [&] { failedStatus = tc.failing(*db_); });
    // A write after the failed one, alone.
    lastStatus = db_->write([&](Conn& c) { return insert(c, 30 + base); });
    EXPECT_TRUE(firstStatus.ok()) << firstStatus.message();
    EXPECT_FALSE(failedStatus.ok());
    EXPECT_TRUE(lastStatus.ok()) << lastStatus.message();
    EXPECT_TRUE(committed(10));
    EXPECT_FALSE(committed(20));
    EXPECT_TRUE(committed(30 + base));
    ++base;
  }
}

// Many writers at once: every acknowledged row is committed when its write
// returns, and nothing else is.
TEST_F(GroupCommitTest, ConcurrentWritersSeeTheirRowsCommittedOnReturn) {
  constexpr int kThreads = 8, kPerThread = 50;
  std::atomic<int> notVisible{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int64_t id = t * 1000 + i;
        // Every tenth write fails on purpose after inserting.
        const bool fail = i % 10 == 9;
        Status s = db_->tx([&](Conn& c) -> Status {
          if (Status st = insert(c, id); !st.ok()) return st;
          return fail ? Status(Error{"refused"}) : Status();
        });
        if (s.ok() == fail) ++failed;
        if (committed(id) != !fail) ++notVisible;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(notVisible, 0);
  int64_t n = db_->read([](Conn& c) {
    Stmt q = c.prepare("SELECT COUNT(*) FROM t");
    return q.next() ? q.i64(0) : -1;
  });
  EXPECT_EQ(n, kThreads * kPerThread * 9 / 10);
}

// A value computed inside a write may hold uncommitted changes: it is handed
// back but not remembered for other threads, which must not see them.
TEST_F(GroupCommitTest, MemoDoesNotShareWhatAWriteSaw) {
  zerv::db::WriteMemo<int64_t> memo(db_, 16);
  auto countRows = [&] {
    return memo.get("n", [&]() -> std::optional<int64_t> {
      return db_->read([](Conn& c) {
        Stmt q = c.prepare("SELECT COUNT(*) FROM t");
        return q.next() ? q.i64(0) : int64_t{-1};
      });
    });
  };
  std::optional<int64_t> inside, outside;
  Status s = db_->tx([&](Conn& c) -> Status {
    if (Status st = insert(c, 1); !st.ok()) return st;
    inside = countRows();  // the writer sees its own row
    std::thread([&] { outside = countRows(); }).join();
    return Error{"rolled back"};
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(countRows(), 0);
}

}  // namespace
