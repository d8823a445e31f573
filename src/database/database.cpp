#include "database/database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "database/write_observer.h"

namespace zerv::db {

namespace {

// Applied, in this order, to every connection opened on the file.
constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA foreign_keys=ON",
    "PRAGMA busy_timeout=5000",
};

// Which connection of which DB this thread currently holds, so that nested
// read()/write() calls reuse it instead of deadlocking on the pool or mutex.
struct Held {
  const void* db = nullptr;
  Conn* conn = nullptr;
};
thread_local Held tlsWriter;
thread_local Held tlsReader;
// The database whose batch this thread runs, and whether one of the batch's
// outermost writes is under way (writes nested in it run as they are).
thread_local const void* tlsBatch = nullptr;
thread_local bool tlsBatchInWrite = false;

// Creates each missing prefix from left to right. For "data/x/" it makes "data", then "data/x";
// the end of the string is skipped because a slash precedes it.
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    if (dir[i - 1] == '/') continue;  // repeated or trailing slash
    std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    // The name may already exist as a directory, perhaps just made by another process, which is
    // fine. Anything else in its place is reported as ENOTDIR.
    if (err == EEXIST) {
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Error{"mkdir " + prefix + ": " + std::strerror(err)};
  }
  return {};
}

Result<std::unique_ptr<Conn>> openConn(const std::string& path, bool reader) {
  sqlite3* h = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (reader ? 0 : SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails, so the message is copied out before
    // the handle is closed.
    std::string cause = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    return Error{"open database: " + cause};
  }
  auto conn = std::make_unique<Conn>(h);
  for (std::string_view p : kPragmas) {
    if (Status s = conn->exec(p); !s.ok()) {
      return Error{"exec " + std::string(p) + ": " + s.message()};
    }
  }
  if (reader) {
    if (Status s = conn->exec("PRAGMA query_only=1"); !s.ok()) {
      return Error{"exec PRAGMA query_only=1: " + s.message()};
    }
  }
  return conn;
}

// Ends the savepoint of one write inside a group or batch: released, or
// rolled back when the write was abandoned or the release failed (the
// release's failure is the write's own).
Status endSavepoint(Conn& c, bool rollbackOwn) {
  Status s = rollbackOwn ? Status(Error{"write abandoned"}) : c.prepare("RELEASE zerv_write").run();
  if (s.ok()) return s;
  (void)c.prepare("ROLLBACK TO zerv_write").run();
  (void)c.prepare("RELEASE zerv_write").run();
  return rollbackOwn ? Status{} : s;
}

// Commits the open transaction; one that cannot commit is rolled back.
Status commitOpen(Conn& c) {
  Status s = c.prepare("COMMIT").run();
  if (!s.ok() && sqlite3_get_autocommit(c.raw()) == 0) (void)c.prepare("ROLLBACK").run();
  return s;
}

// The failure of every write of a transaction that SQLite ended by itself
// (an I/O error, a full disk).
Error lostTransaction(Conn& c) {
  return Error{std::string("transaction rolled back: ") + sqlite3_errmsg(c.raw())};
}

}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      borrowed_(std::exchange(o.borrowed_, nullptr)),
      status_(std::move(o.status_)),
      failed_(o.failed_) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The old statement goes back first, or its cache entry would stay marked as borrowed.
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    borrowed_ = std::exchange(o.borrowed_, nullptr);
    status_ = std::move(o.status_);
    failed_ = o.failed_;
  }
  return *this;
}

Stmt::~Stmt() {
  release();
}

// Resetting ends a half-read query, which would otherwise keep its read snapshot open. The pointer
// is cleared at the end, so a second call does nothing.
void Stmt::release() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (borrowed_) {
    *borrowed_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  borrowed_ = nullptr;
}

Stmt& Stmt::checkBind(int rc) {
  // The first failure is kept; later ones in a bind chain don't replace it.
  if (rc != SQLITE_OK && !failed_) {
    status_ = Error{std::string("bind: ") + sqlite3_errstr(rc)};
    failed_ = true;
  }
  return *this;
}

Stmt& Stmt::bind(int idx, std::string_view v) {
  if (!stmt_) return *this;
  // A null data pointer would bind NULL; an empty view must bind ''.
  const char* data = v.data() ? v.data() : "";
  return checkBind(
      sqlite3_bind_text(stmt_, idx, data, static_cast<int>(v.size()), SQLITE_TRANSIENT));
}

Stmt& Stmt::bind(int idx, const char* v) {
  return v ? bind(idx, std::string_view(v)) : bind(idx, nullptr);
}

Stmt& Stmt::bind(int idx, double v) {
  if (!stmt_) return *this;
  return checkBind(sqlite3_bind_double(stmt_, idx, v));
}

Stmt& Stmt::bind(int idx, std::nullptr_t) {
  if (!stmt_) return *this;
  return checkBind(sqlite3_bind_null(stmt_, idx));
}

Stmt& Stmt::bindInt(int idx, int64_t v) {
  if (!stmt_) return *this;
  return checkBind(sqlite3_bind_int64(stmt_, idx, v));
}

// Reaching the end leaves status_ as it was, so callers tell the end from an error by checking
// status().
bool Stmt::next() {
  if (failed_ || !stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) status_ = Error{sqlite3_errmsg(sqlite3_db_handle(stmt_))};
  return false;
}

Status Stmt::run() {
  while (next()) {
  }
  return status_;
}

Stmt& Stmt::reset() {
  // After a failed prepare stmt_ is null, so the error survives and the statement still refuses to
  // step.
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    status_ = Status();
    failed_ = false;
  }
  return *this;
}

std::string_view Stmt::textView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  // The byte count is asked for after the text, since fetching the text may convert the value and
  // change its length.
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Stmt::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

// ---- Conn ----

Conn::Conn(sqlite3* db, std::string deadReason) : db_(db), dead_(std::move(deadReason)) {}

Conn::~Conn() {
  // Statements are finalized before closing, because sqlite3_close_v2 keeps a connection alive
  // while any remain.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  if (db_) sqlite3_close_v2(db_);
}

Status Conn::fail() const {
  return Error{dead_.empty() ? "database is closed" : dead_};
}

Stmt Conn::prepare(std::string_view sql) {
  if (!db_) return Stmt(fail());
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.borrowed) {
    it->second.borrowed = true;
    return Stmt(it->second.stmt, &it->second.borrowed);
  }
  // False when an entry exists but is borrowed, as when a loop over a query runs the same SQL
  // inside it. That second statement is finalized after use.
  const bool cache = it == cache_.end();
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return Stmt(Status(Error{sqlite3_errmsg(db_)}));
  }
  if (!s || !cache) return Stmt(s, nullptr);  // empty text, or nested use of a borrowed one
  auto [ins, _] = cache_.emplace(std::string(sql), Cached{s, true});
  return Stmt(s, &ins->second.borrowed);
}

Status Conn::exec(std::string_view sql) {
  if (!db_) return fail();
  std::string text(sql);  // sqlite3_exec wants a terminated string
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return Error{std::move(msg)};
  }
  return {};
}

int64_t Conn::changes() const {
  return db_ ? sqlite3_changes64(db_) : 0;
}

// ---- DB ----

DB::Lease::Lease(Lease&& o) noexcept
    : db(o.db),
      conn(o.conn),
      kind(std::exchange(o.kind, kNone)),
      prevHeld(o.prevHeld),
      prevConn(o.prevConn),
      own(std::move(o.own)),
      savepoint(o.savepoint) {}

DB::Lease::~Lease() {
  if (kind == kPoolReader) {
    db->releaseReader(*this);
  } else if (kind == kWriter || kind == kBatchWriter) {
    // Only reached when f threw: its own part goes, the group's stays.
    const Kind k = std::exchange(kind, kNone);
    (void)(k == kBatchWriter ? db->endBatchWrite(*this, true) : db->endWrite(*this, true));
  }
}

// A limit below one becomes one, since with zero acquireReader() would wait forever.
DB::DB(std::string path, int maxReaders, std::unique_ptr<Conn> writer)
    : path_(std::move(path)),
      maxReaders_(maxReaders < 1 ? 1 : maxReaders),
      writer_(std::move(writer)) {}

DB::~DB() {
  Close();
}

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, int maxReaders) {
  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Status s = mkdirAll(path.substr(0, slash)); !s.ok()) {
      return Error{"create data dir: " + s.message()};
    }
  }
  auto writer = openConn(path, false);
  if (!writer.ok()) return writer.error();
  auto db = std::shared_ptr<DB>(new DB(path, maxReaders, std::move(writer).value()));
  db->startCheckpointer();
  return db;
}

void DB::startCheckpointer() {
  auto conn = openConn(path_, false);
  if (!conn.ok()) return;  // SQLite's own checkpoints after commits stay in place
  checkpointConn_ = std::move(conn).value();
  sqlite3_wal_hook(writer_->raw(), &DB::afterWalCommit, this);
  checkpointer_ = std::thread([this] {
    for (;;) {
      {
        std::unique_lock lk(checkpointMu_);
        checkpointCv_.wait(lk, [&] { return checkpointWanted_ || checkpointStop_; });
        if (checkpointStop_) return;
        checkpointWanted_ = false;
      }
      checkpoint(checkpointConn_->raw(), nullptr);
    }
  });
}

// Passive: copies what no reader still needs, never waits for a lock and
// never holds up the writer; busy at once while another checkpoint runs.
void DB::checkpoint(sqlite3* h, const char* name) {
  int log = 0;
  int copied = 0;
  if (sqlite3_wal_checkpoint_v2(h, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) != SQLITE_OK)
    return;
  checkpointed_.store(copied, std::memory_order_relaxed);
  checkpointRuns_.fetch_add(1, std::memory_order_relaxed);
}

void DB::stopCheckpointer() {
  if (!checkpointer_.joinable()) return;
  {
    std::lock_guard lk(checkpointMu_);
    checkpointStop_ = true;
  }
  checkpointCv_.notify_all();
  checkpointer_.join();
  checkpointConn_.reset();
}

// Runs on the writer's thread after each commit.
int DB::afterWalCommit(void* self, sqlite3* h, const char* name, int pages) {
  auto* db = static_cast<DB*>(self);
  if (pages >= kCheckpointPages * 2) {
    db->checkpoint(h, name);
    return SQLITE_OK;
  }
  int copied = db->checkpointed_.load(std::memory_order_relaxed);
  if (copied > pages) {  // the WAL started again since
    copied = 0;
    db->checkpointed_.store(0, std::memory_order_relaxed);
  }
  if (pages >= kCheckpointPages && pages - copied >= kCheckpointStep) {
    {
      std::lock_guard lk(db->checkpointMu_);
      if (db->checkpointWanted_) return SQLITE_OK;
      db->checkpointWanted_ = true;
    }
    db->checkpointCv_.notify_one();
  }
  return SQLITE_OK;
}

void DB::Close() {
  stopCheckpointer();
  std::vector<std::unique_ptr<Conn>> readers;
  {
    std::unique_lock lk(poolMu_);
    closed_ = true;
    poolCv_.notify_all();
    poolCv_.wait(lk, [&] { return inUse_ == 0; });
    readers.swap(readers_);
    idle_.clear();
  }
  readers.clear();
  std::lock_guard lk(writeMu_);
  // A group handed to a writer that lost the race for the mutex to us is
  // committed for the members waiting on it.
  if (auto g = std::exchange(group_, nullptr)) {
    finishGroup(g, commitOpen(*writer_));
  }
  writer_.reset();
}

DB::Lease DB::acquireReader() {
  Lease l;
  l.db = this;
  // The writer is checked before the reader, so a read nested in a write sees uncommitted changes
  // even if the thread also holds a reader.
  if (tlsWriter.db == this) {
    l.conn = tlsWriter.conn;
    return l;
  }
  if (tlsReader.db == this) {
    l.conn = tlsReader.conn;
    return l;
  }
  Conn* c = nullptr;
  {
    std::unique_lock lk(poolMu_);
    while (!c) {
      if (closed_) {
        l.conn = &closedConn_;
        return l;
      }
      if (!idle_.empty()) {
        c = idle_.back();
        idle_.pop_back();
        ++inUse_;
      } else if (static_cast<int>(readers_.size()) + opening_ < maxReaders_) {
        // Open outside the lock; counting it in inUse_ keeps Close() waiting.
        ++opening_;
        ++inUse_;
        lk.unlock();
        auto r = openConn(path_, true);
        lk.lock();
        --opening_;
        if (!r.ok()) {
          --inUse_;
          // Both Close() and waiting readers may be affected: one watches inUse_, the others can
          // now use the freed slot.
          poolCv_.notify_all();
          l.own = std::make_unique<Conn>(nullptr, r.message());
          l.conn = l.own.get();
          return l;
        }
        // The raw pointer stays valid when readers_ grows, because the vector moves the owning
        // pointers and not the connections.
        c = r->get();
        readers_.push_back(std::move(r).value());
      } else {
        poolCv_.wait(lk);
      }
    }
  }
  l.kind = Lease::kPoolReader;
  l.conn = c;
  // The previous record is saved because the thread may be inside a read on another DB, which must
  // be restored afterwards.
  l.prevHeld = tlsReader.db;
  l.prevConn = tlsReader.conn;
  tlsReader = {this, c};
  return l;
}

void DB::releaseReader(Lease& l) {
  tlsReader = {l.prevHeld, l.prevConn};
  std::lock_guard lk(poolMu_);
  --inUse_;
  // Once closed, the connection is not offered again; Close() destroys it when inUse_ reaches
  // zero.
  if (closed_) {
    poolCv_.notify_all();
  } else {
    idle_.push_back(l.conn);
    poolCv_.notify_one();
  }
}

namespace {
std::atomic<WriteObserver> writeObserver{nullptr};
// When this thread's outermost write began (zero when nobody observes).
thread_local std::chrono::steady_clock::time_point tlsWriteStarted{};
}  // namespace

void SetWriteObserver(WriteObserver fn) {
  writeObserver.store(fn, std::memory_order_release);
}

namespace {
void startObserving() {
  if (writeObserver.load(std::memory_order_relaxed) != nullptr) {
    tlsWriteStarted = std::chrono::steady_clock::now();
  }
}
void observeWrite() {
  const auto started = std::exchange(tlsWriteStarted, std::chrono::steady_clock::time_point{});
  if (auto fn = writeObserver.load(std::memory_order_acquire);
      fn != nullptr && started != std::chrono::steady_clock::time_point{}) {
    fn(std::chrono::steady_clock::now() - started);
  }
}
}  // namespace

bool DB::inWrite() const {
  return tlsWriter.db == this;
}

DB::Lease DB::acquireWriter() {
  Lease l;
  l.db = this;
  if (tlsWriter.db == this) {
    l.conn = tlsWriter.conn;
    if (tlsBatch == this && !tlsBatchInWrite) {
      // An outermost write of a batched handler: a savepoint of the batch.
      tlsBatchInWrite = true;
      startObserving();
      l.kind = Lease::kBatchWriter;
      ++batchWrites_;
      if (!batchLost_.ok()) {
        l.conn = &closedConn_;
      } else if (group_) {
        ++groupSize_;
        l.savepoint = l.conn->prepare("SAVEPOINT zerv_write").run().ok();
      }
    }
    return l;
  }
  startObserving();
  writersWaiting_.fetch_add(1, std::memory_order_relaxed);
  writeMu_.lock();
  writersWaiting_.fetch_sub(1, std::memory_order_relaxed);
  if (!writer_) {
    writeMu_.unlock();
    l.conn = &closedConn_;
    return l;
  }
  l.kind = Lease::kWriter;
  l.conn = writer_.get();
  l.prevHeld = tlsWriter.db;
  l.prevConn = tlsWriter.conn;
  tlsWriter = {this, l.conn};
  // Without a transaction (BEGIN failed) the write runs in autocommit, as
  // a lone writer would.
  if (!group_ && writer_->prepare("BEGIN IMMEDIATE").run().ok()) {
    group_ = std::make_shared<Group>();
    groupSize_ = 0;
  }
  if (group_) {
    ++groupSize_;
    l.savepoint = writer_->prepare("SAVEPOINT zerv_write").run().ok();
  }
  return l;
}

void DB::beginBatch() {
  if (tlsBatch == this || tlsWriter.db == this) return;  // already holding the writer
  writersWaiting_.fetch_add(1, std::memory_order_relaxed);
  writeMu_.lock();
  writersWaiting_.fetch_sub(1, std::memory_order_relaxed);
  if (!writer_) {  // closed: the writes meet the closed connection as usual
    writeMu_.unlock();
    return;
  }
  tlsBatch = this;
  tlsBatchInWrite = false;
  batchPrevDB_ = tlsWriter.db;
  batchPrevConn_ = tlsWriter.conn;
  tlsWriter = {this, writer_.get()};
  batchWrites_ = 0;
  batchLost_ = {};
  batchAfter_.clear();
  // A group a writer left open for us becomes the batch's transaction: its
  // members wait for the batch's commit. Without a transaction (BEGIN
  // failed) each write commits by itself.
  if (!group_ && writer_->prepare("BEGIN IMMEDIATE").run().ok()) {
    group_ = std::make_shared<Group>();
    groupSize_ = 0;
  }
}

Status DB::endBatchWrite(Lease& l, bool rollbackOwn) {
  tlsBatchInWrite = false;
  observeWrite();
  if (l.conn == &closedConn_) return batchLost_;
  Conn& c = *l.conn;
  Status own;
  const bool inTx = sqlite3_get_autocommit(c.raw()) == 0;
  if (l.savepoint && inTx) own = endSavepoint(c, rollbackOwn);
  writeGen_.fetch_add(1, std::memory_order_release);
  if (group_ && !inTx) {
    // SQLite ended the transaction by itself: every write of the batch so
    // far went with it, and the rest must not commit on their own.
    batchLost_ = lostTransaction(c);
    finishGroup(std::exchange(group_, nullptr), batchLost_);
    return batchLost_;
  }
  return own;
}

Status DB::endBatch() {
  if (tlsBatch != this) return {};
  tlsBatch = nullptr;
  Status s = batchLost_;
  if (auto g = std::exchange(group_, nullptr)) {
    Status committed = commitOpen(*writer_);
    writeGen_.fetch_add(1, std::memory_order_release);
    if (s.ok()) s = committed;
    finishGroup(g, std::move(committed));
  }
  tlsWriter = {batchPrevDB_, batchPrevConn_};
  std::vector<std::function<void()>> after;
  after.swap(batchAfter_);
  writeMu_.unlock();
  if (s.ok()) {
    for (auto& fn : after) fn();
  }
  return s;
}

uint64_t DB::batchWrites() const {
  return inBatch() ? batchWrites_ : 0;
}

bool DB::inBatch() const {
  return tlsBatch == this;
}

void DB::deferUntilCommit(std::function<void()> fn) {
  batchAfter_.push_back(std::move(fn));
}

void DB::finishGroup(const std::shared_ptr<Group>& g, Status s) {
  {
    std::lock_guard lk(groupMu_);
    g->done = true;
    g->status = std::move(s);
  }
  groupCv_.notify_all();
}

Status DB::endWrite(Lease& l, bool rollbackOwn) {
  Conn& c = *l.conn;
  Status own;
  const bool inTx = sqlite3_get_autocommit(c.raw()) == 0;
  if (l.savepoint && inTx) own = endSavepoint(c, rollbackOwn);
  tlsWriter = {l.prevHeld, l.prevConn};

  auto observe = observeWrite;

  std::shared_ptr<Group> g = group_;
  if (g && !inTx) {
    // SQLite ended the transaction by itself (an I/O error, a full disk):
    // every write of the group went with it.
    Status lost = lostTransaction(c);
    group_.reset();
    writeGen_.fetch_add(1, std::memory_order_release);
    writeMu_.unlock();
    finishGroup(g, lost);
    observe();
    return lost;
  }
  writeGen_.fetch_add(1, std::memory_order_release);  // before the next writer
  if (g && writersWaiting_.load(std::memory_order_relaxed) > 0 && groupSize_ < kMaxGroup) {
    // Someone is queued: leave the transaction open for them; the last
    // writer of the group commits.
    writeMu_.unlock();
    if (!rollbackOwn) {
      std::unique_lock lk(groupMu_);
      groupCv_.wait(lk, [&] { return g->done; });
      if (own.ok()) own = g->status;
    }
    observe();
    return own;
  }
  Status committed;
  if (g) {
    group_.reset();
    committed = commitOpen(c);
    // Readers see the commit now: caches filled before it must go.
    writeGen_.fetch_add(1, std::memory_order_release);
  }
  writeMu_.unlock();
  if (g) finishGroup(g, committed);
  observe();
  return own.ok() ? committed : own;
}

}  // namespace zerv::db
