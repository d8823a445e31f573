// The SQLite handle shared by every query object: one writer connection
// serialised by a mutex and a small pool of read-only connections, so that
// reads run alongside the single writer (WAL). Statements are prepared once per
// connection and cached.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/result.h"

namespace zerv::db {

class Conn;

// A prepared statement borrowed from one connection. Destroying it resets the
// statement, clears its bindings and hands it back to the connection's cache.
// It must not outlive the read()/write() call that produced its connection.
//
// Text is bound with SQLITE_TRANSIENT (SQLite copies it), so binding a
// temporary string is safe.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Positional, 1-based. A failed bind is kept and reported by the next
  // next()/run().
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const char* v);  // nullptr binds NULL
  Stmt& bind(int idx, double v);
  Stmt& bind(int idx, std::nullptr_t);
  template <std::integral T>
  Stmt& bind(int idx, T v) {
    return bindInt(idx, static_cast<int64_t>(v));  // bool becomes 0/1
  }
  template <class T>
  Stmt& bind(int idx, const std::optional<T>& v) {
    return v ? bind(idx, *v) : bind(idx, nullptr);
  }

  // Binds the arguments to parameters 1..N in order.
  template <class... A>
  Stmt& bindAll(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  // Steps once; true when a row is ready. False at the end or on error, in
  // which case status() holds the error.
  bool next();
  // Steps to completion (INSERT/UPDATE/DELETE) and returns the error, if any.
  Status run();
  // Error of the last step (or of the prepare/bind that preceded it).
  const Status& status() const { return status_; }
  // Rewinds the statement and clears its bindings and step error so it can be
  // run again with new values (a prepare error stays).
  Stmt& reset();

  // Column reads on the current row, 0-based; NULL reads as empty / 0.
  // textView() is valid until the next step or reset.
  std::string text(int col) const { return std::string(textView(col)); }
  std::string_view textView(int col) const;
  int64_t i64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double f64(int col) const { return sqlite3_column_double(stmt_, col); }
  bool boolean(int col) const { return i64(col) != 0; }
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::optional<std::string> optText(int col) const;
  int columnCount() const { return sqlite3_column_count(stmt_); }

 private:
  friend class Conn;
  // borrowed == nullptr means the statement is ours to finalize.
  Stmt(sqlite3_stmt* s, bool* borrowed) : stmt_(s), borrowed_(borrowed) {}
  explicit Stmt(Status err) : status_(std::move(err)), failed_(true) {}

  Stmt& bindInt(int idx, int64_t v);
  Stmt& checkBind(int rc);
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  bool* borrowed_ = nullptr;
  Status status_;
  bool failed_ = false;  // prepare or bind failed: refuse to step
};

// One sqlite3 connection with its statement cache. Used by one thread at a
// time; DB hands it out.
class Conn {
 public:
  // A dead connection (db == nullptr) fails every statement with deadReason.
  explicit Conn(sqlite3* db, std::string deadReason = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Cached per SQL text. If the cached statement is already borrowed (nested
  // use of the same SQL) a fresh uncached one is prepared. A prepare error is
  // carried by the Stmt and returned by its first next()/run().
  Stmt prepare(std::string_view sql);
  // sqlite3_exec, for DDL, pragmas and multi-statement text.
  Status exec(std::string_view sql);
  int64_t changes() const;
  sqlite3* raw() { return db_; }

 private:
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool borrowed = false;
  };

  Status fail() const;

  sqlite3* db_;
  std::string dead_;
  // Node-based map: element addresses stay valid across rehashing, so a Stmt
  // can point at its entry's borrowed flag.
  std::unordered_map<std::string, Cached, SqlHash, std::equal_to<>> cache_;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Creates the parent directory, opens the file and the writer connection
  // with WAL, synchronous NORMAL, foreign keys and a 5 s busy timeout.
  static Result<std::shared_ptr<DB>> Open(const std::string& path, int maxReaders = 8);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs f(Conn&) on a read-only connection from the pool, waiting while all
  // are busy. Called inside write()/tx() on the same thread it runs on the
  // writer instead, so it sees the open transaction's own changes; nested
  // inside read() it reuses that reader.
  template <class F>
  auto read(F&& f) -> std::invoke_result_t<F, Conn&> {
    Lease lease = acquireReader();
    return std::invoke(std::forward<F>(f), *lease.conn);
  }

  // Runs f(Conn&) on the single writer connection, one caller at a time.
  // Re-entrant on the same thread.
  //
  // Group commit: an outermost write runs inside a savepoint of a transaction
  // shared with the writes that queue behind it. The last of them commits, and
  // each returns only once the commit that holds its changes is done, so a
  // successful return means the changes are as durable as an autocommit would
  // have made them. A throwing f rolls back its own savepoint only. When the
  // commit fails, the result becomes that failure: f returns Status,
  // Result<T>, bool or std::optional<T> (other results cannot say so).
  template <class F>
  auto write(F&& f) -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    Lease lease = acquireWriter();
    if (lease.kind != Lease::kWriter && lease.kind != Lease::kBatchWriter)
      return std::invoke(std::forward<F>(f), *lease.conn);
    if constexpr (std::is_void_v<R>) {
      std::invoke(std::forward<F>(f), *lease.conn);
      (void)finishWrite(lease);
    } else {
      R r = std::invoke(std::forward<F>(f), *lease.conn);
      if (Status s = finishWrite(lease); !s.ok()) failWith(r, s);
      return r;
    }
  }

  // Write batches: one thread runs the handlers of several quick writes one
  // after another inside one transaction it holds from beginBatch() to
  // endBatch(). Each outermost write() in between runs in a savepoint of its
  // own, as in a group, and returns before the commit: the caller holds the
  // answers until endBatch() has committed, and work given to afterCommit()
  // (events that speak of the new rows) runs only then. Other writers wait
  // for the mutex meanwhile, so a batch must stay short. Once SQLite has
  // ended the transaction by itself (an I/O error), the batch's later writes
  // fail at once and endBatch() reports the failure.
  void beginBatch();
  Status endBatch();
  // Outermost writes run in this thread's current batch so far.
  uint64_t batchWrites() const;
  // Runs fn after the commit of this thread's batch (dropped when the batch
  // fails), or at once outside a batch (without wrapping it: events are
  // published on every request).
  template <class F>
  void afterCommit(F&& fn) {
    if (inBatch()) {
      deferUntilCommit(std::function<void()>(std::forward<F>(fn)));
    } else {
      std::forward<F>(fn)();
    }
  }
  // True on the thread that runs a batch on this database, while it runs.
  bool inBatch() const;

  // True while this thread runs inside write()/tx() on this database.
  bool inWrite() const;

  // write() inside BEGIN IMMEDIATE ... COMMIT. f returns Status or Result<T>;
  // a failed result, a failed COMMIT or an exception rolls back. Nested inside
  // another transaction it becomes a savepoint.
  template <class F>
  auto tx(F&& f) -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    return write([&](Conn& c) -> R {
      const bool nested = c.raw() != nullptr && sqlite3_get_autocommit(c.raw()) == 0;
      if (Status s = c.prepare(nested ? "SAVEPOINT zerv_tx" : "BEGIN IMMEDIATE").run(); !s.ok()) {
        return R(s.error());
      }
      auto rollback = [&] {
        if (nested) {
          (void)c.prepare("ROLLBACK TO zerv_tx").run();
          (void)c.prepare("RELEASE zerv_tx").run();
        } else {
          (void)c.prepare("ROLLBACK").run();
        }
      };
      try {
        R r = std::invoke(f, c);
        if (!r.ok()) {
          rollback();
          return r;
        }
        if (Status s = c.prepare(nested ? "RELEASE zerv_tx" : "COMMIT").run(); !s.ok()) {
          rollback();
          return R(s.error());
        }
        return r;
      } catch (...) {
        rollback();
        throw;
      }
    });
  }

  // Brings the schema up to date; only a failure of the creation text is
  // reported.
  Status Migrate();
  // Inserts the default role and channel into an empty database.
  Status SeedDefaults();
  // Closes every connection after waiting for current users. Later calls run
  // on a dead connection whose statements fail with "database is closed".
  // Must not be called from inside read()/write().
  void Close();

  const std::string& path() const { return path_; }

  // Moves on when an outermost write() ends and again when its changes are
  // committed. A value read before a lookup tells whether anything may have
  // changed since: caches of rows keep the value they were filled under and
  // are dropped when it moves on.
  uint64_t writeGeneration() const { return writeGen_.load(std::memory_order_acquire); }
  // Checkpoints completed since the database was opened, by either thread.
  uint64_t checkpointsRun() const { return checkpointRuns_.load(std::memory_order_relaxed); }

 private:
  // One transaction shared by consecutive outermost writes; its members wait
  // for `done` and then read `status`.
  struct Group {
    bool done = false;
    Status status;
  };

  struct Lease {
    DB* db = nullptr;
    Conn* conn = nullptr;
    enum Kind { kNone, kPoolReader, kWriter, kBatchWriter } kind = kNone;
    const void* prevHeld = nullptr;  // per-thread bookkeeping to restore
    Conn* prevConn = nullptr;
    std::unique_ptr<Conn> own;  // a dead connection carrying an open error
    bool savepoint = false;     // the write runs inside its own savepoint

    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
  };

  DB(std::string path, int maxReaders, std::unique_ptr<Conn> writer);

  Lease acquireReader();
  Lease acquireWriter();
  void releaseReader(Lease& l);
  // Ends an outermost write: releases (or, with rollbackOwn, rolls back) its
  // savepoint, then either leaves the transaction open for a writer already
  // waiting and waits for the commit, or commits. Returns the write's fate.
  Status endWrite(Lease& l, bool rollbackOwn);
  Status finishWrite(Lease& l) {
    const auto kind = std::exchange(l.kind, Lease::kNone);
    return kind == Lease::kBatchWriter ? endBatchWrite(l, false) : endWrite(l, false);
  }
  Status endBatchWrite(Lease& l, bool rollbackOwn);
  void deferUntilCommit(std::function<void()> fn);
  void finishGroup(const std::shared_ptr<Group>& g, Status s);

  template <class T>
  struct IsResult : std::false_type {};
  template <class T>
  struct IsResult<Result<T>> : std::true_type {};
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  // Turns a write's result into the failure of the commit that should have
  // kept it.
  template <class R>
  static void failWith(R& r, const Status& s) {
    if constexpr (std::is_same_v<R, Status>) {
      r = s;
    } else if constexpr (IsResult<R>::value) {
      r = R(s.error());
    } else if constexpr (std::is_same_v<R, bool>) {
      r = false;
    } else if constexpr (IsOptional<R>::value) {
      r = std::nullopt;
    }  // other results cannot carry it; the query objects use those above
  }

  std::string path_;
  int maxReaders_;

  std::mutex writeMu_;
  std::unique_ptr<Conn> writer_;  // null once closed
  std::atomic<uint64_t> writeGen_{0};
  // Group commit. group_ and groupSize_ are guarded by writeMu_; a Group's
  // fields by groupMu_.
  static constexpr int kMaxGroup = 64;
  std::atomic<int> writersWaiting_{0};
  std::shared_ptr<Group> group_;
  int groupSize_ = 0;
  std::mutex groupMu_;
  std::condition_variable groupCv_;
  // The open batch, guarded by writeMu_ (held by the batch's thread).
  uint64_t batchWrites_ = 0;
  Status batchLost_;
  std::vector<std::function<void()>> batchAfter_;
  const void* batchPrevDB_ = nullptr;
  Conn* batchPrevConn_ = nullptr;

  // Checkpoints run mostly on a thread of their own with a connection of its
  // own: a commit that leaves kCheckpointPages or more in the WAL asks that
  // thread to copy them into the database file, off the path of every write.
  // It runs beside the writer and so never catches up with the last frames;
  // at twice the threshold the writer checkpoints itself, which finds most of
  // the copying done and lets the WAL start again from its beginning.
  // The thread waits for kCheckpointStep frames that no checkpoint has
  // copied yet: each run syncs both files, and a run after every commit, for
  // the few frames appended while the last one ran, cost hundreds of syncs a
  // second.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kCheckpointStep = 250;
  void startCheckpointer();
  void stopCheckpointer();
  static int afterWalCommit(void* self, sqlite3* h, const char* name, int pages);
  void checkpoint(sqlite3* h, const char* name);
  std::unique_ptr<Conn> checkpointConn_;
  std::atomic<int> checkpointed_{0};  // WAL frames copied by the latest checkpoint
  std::atomic<uint64_t> checkpointRuns_{0};
  std::thread checkpointer_;
  std::mutex checkpointMu_;
  std::condition_variable checkpointCv_;
  bool checkpointWanted_ = false;
  bool checkpointStop_ = false;

  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::vector<std::unique_ptr<Conn>> readers_;
  std::vector<Conn*> idle_;
  int inUse_ = 0;    // readers leased or being opened
  int opening_ = 0;  // readers being opened outside the lock
  bool closed_ = false;

  Conn closedConn_{nullptr, "database is closed"};
};

}  // namespace zerv::db
