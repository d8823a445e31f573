/*
 * Runs the database layer against real SQLite files: opening, the single writer and the pool of
 * readers, transactions, cached statements, closing and checkpoints. Each test gets a temporary
 * directory, and open() creates the file with a small table t. Work is passed as a callback to
 * read(), write() or tx(), which lend it a connection and return what the callback returns. Tests
 * that need a fixed order between threads use promises to hold one callback open while another
 * runs. TearDown closes the database before it deletes the files.
 */
#include "database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using zerv::Error;
using zerv::Result;
using zerv::Status;
using zerv::db::Conn;
using zerv::db::DB;
using zerv::db::Stmt;

namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zerv-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // db_ is null when a test fails before opening. Closing here is harmless after a test that
    // closed the database itself, since Close may be called twice.
    if (db_) db_->Close();
    fs::remove_all(dir_);
  }

  // Opens dir_/zerv.db with a table t(id INTEGER PRIMARY KEY, name TEXT UNIQUE).
  DB& open(int maxReaders = 8) {
    auto r = DB::Open((dir_ / "zerv.db").string(), maxReaders);
    EXPECT_TRUE(r.ok()) << r.message();
    db_ = *r;
    Status s = db_->write([](Conn& c) {
      return c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
    });
    EXPECT_TRUE(s.ok()) << s.message();
    return *db_;
  }

  static Status insert(Conn& c, int64_t id, std::string_view name) {
    // A failed prepare or bind is carried along the chain and comes out of run(), so one Status
    // covers all three steps.
    return c.prepare("INSERT INTO t (id, name) VALUES (?, ?)").bindAll(id, name).run();
  }
  static int64_t count(Conn& c) {
    Stmt q = c.prepare("SELECT COUNT(*) FROM t");
    // -1 marks a query that failed, which keeps it apart from the 0 of an empty table; the test
    // for calls after Close relies on this.
    return q.next() ? q.i64(0) : -1;
  }
  // Goes through read(), so on a thread that already holds a connection it counts on that one and
  // sees its uncommitted rows.
  int64_t countNow() {
    return db_->read([](Conn& c) { return count(c); });
  }

  fs::path dir_;
  std::shared_ptr<DB> db_;
};

// ---- Open ----

TEST_F(DatabaseTest, OpenCreatesMissingParentDirectories) {
  fs::path path = dir_ / "a" / "b" / "zerv.db";
  auto r = DB::Open(path.string());
  ASSERT_TRUE(r.ok()) << r.message();
  db_ = *r;
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(db_->path(), path.string());

  // umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    // The directories are created with 0755 less the process mask: a mask of 022 leaves 0755, one
    // of 077 leaves 0700.
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask) << d;
  }
}

// Each path breaks a different step. A plain file where a directory is needed stops the directory
// creation, and a directory in place of the file stops the open. The garbage file gets further,
// because SQLite does not read the header until the first statement needs it.
TEST_F(DatabaseTest, OpenReportsWhichStepFailed) {
  std::ofstream(dir_ / "plainfile") << "x";
  fs::create_directory(dir_ / "adir");
  std::ofstream(dir_ / "garbage.db") << std::string(4096, 'g');
  struct Case {
    fs::path path;
    std::string prefix;
  } cases[] = {
      {dir_ / "plainfile" / "sub" / "zerv.db", "create data dir: "},
      {dir_ / "adir", "open database: "},
      {dir_ / "garbage.db", "exec PRAGMA journal_mode=WAL: file is not a database"},
  };
  for (const Case& c : cases) {
    auto r = DB::Open(c.path.string());
    ASSERT_FALSE(r.ok()) << c.path;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.message().rfind(c.prefix, 0), 0u) << r.message();
    // The shorter prefixes end in a space, so a message that ends in one has lost its cause.
    EXPECT_NE(r.message().back(), ' ') << "cause missing: " << r.message();
  }
}

TEST_F(DatabaseTest, EveryConnectionCarriesTheSettings) {
  open(/*maxReaders=*/2);
  struct Pragma {
    const char* sql;
    std::string writer, reader;
  } pragmas[] = {
      {"PRAGMA journal_mode", "wal", "wal"}, {"PRAGMA synchronous", "1", "1"},
      {"PRAGMA foreign_keys", "1", "1"},     {"PRAGMA busy_timeout", "5000", "5000"},
      {"PRAGMA query_only", "0", "1"},
  };
  auto check = [&](Conn& c, bool reader) {
    for (const Pragma& p : pragmas) {
      Stmt q = c.prepare(p.sql);
      ASSERT_TRUE(q.next()) << p.sql << ": " << q.status().message();
      EXPECT_EQ(q.text(0), reader ? p.reader : p.writer)
          << p.sql << (reader ? " reader" : " writer");
    }
  };
  db_->write([&](Conn& c) { check(c, false); });

  // Hold the first reader on another thread so the pool opens a second one.
  std::promise<void> held, release;
  // Set inside the callback and used afterwards just to compare addresses; the connection itself
  // is not touched outside read().
  sqlite3* heldConn = nullptr;
  std::thread t([&] {
    db_->read([&](Conn& c) {
      heldConn = c.raw();
      check(c, true);
      held.set_value();
      release.get_future().wait();
    });
  });
  // From here the other thread is inside read() and keeps its connection, so the read below has to
  // be given another. The pool's limit of two leaves room for it.
  held.get_future().wait();
  sqlite3* first = nullptr;
  db_->read([&](Conn& c) {
    first = c.raw();
    check(c, true);
  });
  // Must come after the second read; released earlier, the first connection could go back to the
  // pool and be lent out again.
  release.set_value();
  t.join();
  EXPECT_NE(first, heldConn);
}

TEST_F(DatabaseTest, ReadersRefuseWrites) {
  open();
  Status s = db_->read([](Conn& c) { return insert(c, 1, "a"); });
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("readonly"), std::string::npos) << s.message();
}

// ---- Readers and the writer ----

TEST_F(DatabaseTest, ReadersSeeCommittedRows) {
  open();
  EXPECT_EQ(countNow(), 0);
  ASSERT_TRUE(db_->write([](Conn& c) { return insert(c, 1, "a"); }).ok());
  EXPECT_EQ(countNow(), 1);
  ASSERT_TRUE(db_->tx([](Conn& c) { return insert(c, 2, "b"); }).ok());
  EXPECT_EQ(countNow(), 2);
}

// The writer inserts, signals inTx and then waits inside its transaction until the main thread has
// counted. The read therefore surely overlaps an open write transaction.
TEST_F(DatabaseTest, ReaderIsNotBlockedByOpenWriteTransaction) {
  open();
  ASSERT_TRUE(db_->write([](Conn& c) { return insert(c, 1, "a"); }).ok());

  std::promise<void> inTx, readDone;
  std::thread writer([&] {
    Status s = db_->tx([&](Conn& c) {
      Status ins = insert(c, 2, "b");
      inTx.set_value();
      readDone.get_future().wait();
      return ins;
    });
    EXPECT_TRUE(s.ok()) << s.message();
  });
  inTx.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(countNow(), 1);  // the uncommitted row is invisible
  auto elapsed = std::chrono::steady_clock::now() - start;
  readDone.set_value();
  writer.join();
  // One second is well below the 5000 ms busy timeout, so a read that had to wait on a lock until
  // that ran out would fail here.
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  EXPECT_EQ(countNow(), 2);
}

TEST_F(DatabaseTest, ConcurrentReadersAndWritersShareASmallPool) {
  open(/*maxReaders=*/2);
  constexpr int kThreads = 6, kPerThread = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own range, so no insert breaks a unique column: thread 2 at step 7
        // uses 2 * 50 + 7 = 107, and the ids run from 0 to 299.
        int64_t id = t * kPerThread + i;
        if (!db_->write([&](Conn& c) { return insert(c, id, std::to_string(id)); }).ok())
          ++failures;
        // The thread's own row is committed by now, so a count below 1 means a stale or failed
        // read.
        if (countNow() < 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(countNow(), kThreads * kPerThread);
}

// ---- Transactions ----

TEST_F(DatabaseTest, TxCommitsAndReturnsTheValue) {
  open();
  Result<int> r = db_->tx([](Conn& c) -> Result<int> {
    // A failed Status converts to a failed Result, which is what tells tx to roll back.
    if (Status s = insert(c, 1, "a"); !s.ok()) return s;
    return 42;
  });
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(countNow(), 1);
}

TEST_F(DatabaseTest, TxRollsBackOnFailure) {
  open();
  // Each body inserts a row and then fails in its own way.
  Status failStatus = db_->tx([](Conn& c) -> Status {
    (void)insert(c, 1, "a");
    return Error{"boom"};
  });
  EXPECT_EQ(failStatus.message(), "boom");

  Result<int> failResult = db_->tx([](Conn& c) -> Result<int> {
    (void)insert(c, 2, "b");
    return Error::NotFound("gone");
  });
  EXPECT_TRUE(failResult.notFound());

  Status failStmt = db_->tx([](Conn& c) -> Status {
    (void)insert(c, 3, "c");
    // The row with id 3 went in, then the repeated name fails; the rollback has to take both, and
    // the statement's own message must reach the caller.
    return insert(c, 4, "c");  // duplicate name
  });
  EXPECT_EQ(failStmt.message(), "UNIQUE constraint failed: t.name");

  // The exception must pass through tx to the caller, but only after the rollback.
  EXPECT_THROW(db_->tx([](Conn& c) -> Status {
    (void)insert(c, 5, "e");
    throw std::runtime_error("thrown");
  }),
               std::runtime_error);

  // Ids 1, 2, 3 and 5 were inserted before their bodies failed, so any row left here comes from a
  // missing rollback.
  EXPECT_EQ(countNow(), 0);
  // The writer is usable afterwards: no transaction was left open.
  EXPECT_TRUE(db_->tx([](Conn& c) { return insert(c, 6, "f"); }).ok());
  EXPECT_EQ(countNow(), 1);
}

TEST_F(DatabaseTest, TxRollsBackWhenCommitFails) {
  open();
  ASSERT_TRUE(db_->write([](Conn& c) {
                   return c.exec("CREATE TABLE child (t_id INTEGER NOT NULL REFERENCES t(id))");
                 })
                  .ok());
  // A deferred foreign-key violation is only detected by COMMIT.
  Status s = db_->tx([](Conn& c) -> Status {
    if (Status e = c.exec("PRAGMA defer_foreign_keys=ON"); !e.ok()) return e;
    (void)insert(c, 1, "a");
    // No row of t has id 99, yet the insert succeeds because the check is deferred. The body thus
    // returns success, and the failure comes from COMMIT.
    return c.prepare("INSERT INTO child (t_id) VALUES (99)").run();
  });
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("FOREIGN KEY"), std::string::npos) << s.message();
  EXPECT_EQ(countNow(), 0);
  // SQLite leaves the transaction open when COMMIT fails this way, so tx has to roll back itself
  // or this next one could not begin.
  EXPECT_TRUE(db_->tx([](Conn& c) { return insert(c, 2, "b"); }).ok());
}

TEST_F(DatabaseTest, NestedCallsReuseTheHeldConnection) {
  open();
  // The inner calls run on the thread that already holds the writer, so they must reuse its
  // connection; waiting for it would never end.
  Status s = db_->tx([&](Conn& outer) -> Status {
    if (Status e = insert(outer, 1, "a"); !e.ok()) return e;
    // A read inside the transaction sees its own uncommitted row.
    EXPECT_EQ(countNow(), 1);
    // A nested write does not deadlock; a failed nested tx undoes only itself.
    EXPECT_TRUE(db_->write([](Conn& c) { return insert(c, 2, "b"); }).ok());
    Status inner = db_->tx([](Conn& c) -> Status {
      (void)insert(c, 3, "c");
      return Error{"inner"};
    });
    EXPECT_FALSE(inner.ok());
    // Rows 1 and 2 remain. Row 3 went with the inner failure, which the outer body does not
    // return, so the outer transaction still commits.
    EXPECT_EQ(count(outer), 2);
    return {};
  });
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(countNow(), 2);

  // read() nested in read() stays on the same reader.
  db_->read([&](Conn& outer) { db_->read([&](Conn& inner) { EXPECT_EQ(&inner, &outer); }); });
}

// ---- Statements ----

int cachedCopies(Conn& c, std::string_view sql) {
  int n = 0;
  // Walks the prepared statements that SQLite keeps for this connection and compares their text,
  // so it sees copies whether they are in use or idle in the cache.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s;
       s = sqlite3_next_stmt(c.raw(), s)) {
    if (sql == sqlite3_sql(s)) ++n;
  }
  return n;
}

TEST_F(DatabaseTest, StatementsAreCachedAndComeBackClean) {
  open();
  constexpr std::string_view kSql = "SELECT ?";
  db_->write([&](Conn& c) {
    {
      Stmt q = c.prepare(kSql);
      q.bind(1, "first");
      ASSERT_TRUE(q.next());
      EXPECT_EQ(q.text(0), "first");
    }  // left mid-result with a binding
    Stmt q = c.prepare(kSql);
    ASSERT_TRUE(q.next()) << q.status().message();
    // A parameter without a binding reads as NULL, so text here would be "first" left over from
    // the earlier use.
    EXPECT_TRUE(q.isNull(0)) << "binding survived: " << q.text(0);
    EXPECT_EQ(cachedCopies(c, kSql), 1);
  });
}

TEST_F(DatabaseTest, NestedUseOfTheSameSqlGetsItsOwnStatement) {
  open();
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(db_->write([&](Conn& c) { return insert(c, i, std::to_string(i)); }).ok());
  constexpr std::string_view kSql = "SELECT id FROM t WHERE id >= ? ORDER BY id";
  db_->read([&](Conn& c) {
    std::vector<std::pair<int64_t, int>> seen;
    Stmt outer = c.prepare(kSql);
    outer.bind(1, 0);
    while (outer.next()) {
      // outer is still stepping through the same SQL. Sharing its statement would rebind and
      // restart it, so this prepare must give a separate one.
      Stmt inner = c.prepare(kSql);
      inner.bind(1, outer.i64(0));
      int n = 0;
      while (inner.next()) ++n;
      EXPECT_TRUE(inner.status().ok()) << inner.status().message();
      seen.emplace_back(outer.i64(0), n);
    }
    EXPECT_TRUE(outer.status().ok());
    // With rows 1 to 3, the inner query counts ids from the outer one upward: 3 from id 1, 2 from
    // id 2 and 1 from id 3.
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int>>{{1, 3}, {2, 2}, {3, 1}}));
    EXPECT_EQ(cachedCopies(c, kSql), 1) << "the nested copy must be finalized";
  });
}

TEST_F(DatabaseTest, ErrorsCarryTheDatabaseMessage) {
  open();
  db_->write([](Conn& c) {
    Stmt bad = c.prepare("SELECT * FROM nope");
    EXPECT_FALSE(bad.next());
    EXPECT_EQ(bad.status().message(), "no such table: nope");
    // bind() on a statement that failed to prepare must keep the first error, so run() still names
    // the missing table.
    EXPECT_EQ(c.prepare("SELECT * FROM nope").bind(1, 5).run().message(), "no such table: nope");

    ASSERT_TRUE(insert(c, 1, "a").ok());
    EXPECT_EQ(insert(c, 2, "a").message(), "UNIQUE constraint failed: t.name");
    EXPECT_EQ(insert(c, 1, "b").message(), "UNIQUE constraint failed: t.id");

    // The SQL has one parameter, so index 2 does not exist; the bind error shows up in run().
    Status outOfRange = c.prepare("SELECT ?").bind(2, 1).run();
    EXPECT_FALSE(outOfRange.ok());

    EXPECT_EQ(c.exec("DROP TABLE nope").message(), "no such table: nope");
  });
}

TEST_F(DatabaseTest, ResetAllowsRunningAStatementAgain) {
  open();
  db_->write([](Conn& c) {
    Stmt ins = c.prepare("INSERT INTO t (id, name) VALUES (?, ?)");
    ASSERT_TRUE(ins.bindAll(1, "a").run().ok());
    // This run fails on the repeated name, and the next reset has to clear that error along with
    // the row state so the statement can be used again.
    EXPECT_FALSE(ins.reset().bindAll(2, "a").run().ok());
    ASSERT_TRUE(ins.reset().bindAll(3, "c").run().ok());
    EXPECT_EQ(c.changes(), 1);
    EXPECT_EQ(count(c), 2);
  });
}

TEST_F(DatabaseTest, BindAndReadEachType) {
  open();
  db_->read([](Conn& c) {
    std::string s = "str";
    std::string_view empty;
    std::optional<std::string> none, some = "opt";
    Stmt q =
        c.prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, typeof(?2), typeof(?11)");
    // Parameters count from 1 and columns from 0, so ?2 is read at column 1. The value 1 << 40
    // does not fit in 32 bits and would expose a narrowing bind. The default string_view has a
    // null data pointer but still has to bind as text, which typeof(?2) checks.
    q.bindAll(s, empty, "lit", int64_t{1} << 40, -7, true, 2.5, nullptr, none, some,
              static_cast<const char*>(nullptr));
    ASSERT_TRUE(q.next()) << q.status().message();
    EXPECT_EQ(q.text(0), "str");
    EXPECT_EQ(q.textView(1), "");
    EXPECT_EQ(q.text(2), "lit");
    EXPECT_EQ(q.i64(3), int64_t{1} << 40);
    EXPECT_EQ(q.i64(4), -7);
    EXPECT_TRUE(q.boolean(5));
    EXPECT_EQ(q.i64(5), 1);
    EXPECT_DOUBLE_EQ(q.f64(6), 2.5);
    // These columns hold the nullptr, the empty optional and the null char pointer. Plain getters
    // turn NULL into "", 0 or false; isNull and optText are needed to tell it apart.
    for (int col : {7, 8, 10}) {
      EXPECT_TRUE(q.isNull(col)) << col;
      EXPECT_EQ(q.text(col), "") << col;
      EXPECT_EQ(q.i64(col), 0) << col;
      EXPECT_FALSE(q.boolean(col)) << col;
      EXPECT_EQ(q.optText(col), std::nullopt) << col;
    }
    EXPECT_EQ(q.optText(9), "opt");
    EXPECT_EQ(q.text(11), "text") << "an empty string must not bind as NULL";
    EXPECT_EQ(q.text(12), "null");
  });
}

// ---- Close ----

TEST_F(DatabaseTest, CallsAfterCloseFailCleanly) {
  open();
  ASSERT_EQ(countNow(), 0);  // a reader exists and must be closed too
  db_->Close();
  db_->Close();
  // The callback still runs after Close, and the connection it gets fails each call with this
  // message instead of crashing.
  EXPECT_EQ(db_->read([](Conn& c) { return c.prepare("SELECT 1").run().message(); }),
            "database is closed");
  EXPECT_EQ(db_->write([](Conn& c) { return c.exec("SELECT 1").message(); }), "database is closed");
  // The body itself succeeds, so the failure has to come from tx.
  EXPECT_FALSE(db_->tx([](Conn&) { return Status(); }).ok());
  EXPECT_EQ(countNow(), -1);
}

}  // namespace

namespace {

// The WAL is copied into the database file by the checkpointing thread while
// writes go on, so it stays near its threshold instead of growing with every
// commit. Unchecked, these writes leave some 60 MB in it; checkpointed, it
// ends a little past its 8 MB restart point, more on a busy machine, where
// the writer's own checkpoint waits while the thread's is still copying.
TEST_F(DatabaseTest, CheckpointsKeepTheWalBoundedWhileWritesGoOn) {
  DB& db = open();
  const std::string blob(4000, 'x');
  constexpr int kWrites = 4000;  // about 16 MB of rows
  for (int i = 0; i < kWrites; ++i) {
    // name is UNIQUE, so the loop number is added to make each 4000-byte text different.
    ASSERT_TRUE(db.write([&](Conn& c) { return insert(c, i, blob + std::to_string(i)); }).ok());
  }
  const fs::path file = dir_ / "zerv.db";
  const fs::path wal = dir_ / "zerv.db-wal";
  // Checkpoints run on another thread and may lag behind the last write, so this polls for up to
  // 200 * 10 ms, about two seconds.
  for (int k = 0; k < 200 && fs::file_size(file) < (12u << 20); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(fs::file_size(file), 12u << 20) << "the rows never reached the database file";
  EXPECT_LE(fs::file_size(wal), 24u << 20) << "the WAL grew with the writes";
  EXPECT_EQ(countNow(), kWrites);
  // Each checkpoint syncs both files; one per commit, for the frames written
  // while the last one ran, came to hundreds here.
  EXPECT_GE(db.checkpointsRun(), 4u);
  // The limit is 4000 / 20 = 200, or on average at least twenty commits for each checkpoint.
  EXPECT_LE(db.checkpointsRun(), kWrites / 20) << "checkpoints ran for a few frames each";
}

}  // namespace
