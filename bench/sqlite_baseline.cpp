// sqlite-baseline: the database work of one posted message, done in a raw
// loop from several threads, to show how close the HTTP path comes to what
// SQLite alone allows. Per message: the ban check of the auth guard, the
// channel lookup, the permission read (the everyone role, then the user's
// roles), the insert, and the author's row; each statement in autocommit.
//
// The database must be one the server created (real schema and seed rows).
// As in the server, reads go through one connection per thread and writes
// through one shared writer behind a mutex (--writer own gives every thread
// its own writing connection instead, which then meets SQLITE_BUSY).
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Steady time, so a change of the wall clock cannot stretch or shrink the measured window. Only
// differences between two readings mean anything.
uint64_t nowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// User plus system time of the whole process, summed over its threads, so it can exceed the
// elapsed time: 8 threads fully busy for 10 s give about 80.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One SQLite connection together with the statements prepared on it. It owns both, hence no
// copying: two owners would finalize and close the same handles twice.
class Conn {
 public:
  Conn(const std::string& path, bool readOnly) {
    // Without the CREATE flag a wrong path fails instead of leaving a new empty database behind.
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must never be
    // inside the same Conn at once; the shared writer relies on writerMu for that.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      throw std::runtime_error("open " + path + ": " + sqlite3_errmsg(db_));
    // With the busy timeout a statement that finds the database locked retries for up to 5 seconds
    // before it reports SQLITE_BUSY.
    for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          "PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=5000"})
      exec(p);
    if (readOnly) exec("PRAGMA query_only=1");
  }
  ~Conn() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before it is freed. It can be null, for
      // which "?" stands in.
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(std::string(sql) + ": " + e);
    }
  }

  // Prepared once per connection, reset for each use (as the server's cache does).
  sqlite3_stmt* stmt(const char* sql) {
    // The key is the address of the text, not its content, which keeps the lookup cheap. Pass only
    // literals or constants that live as long as the program: a reused buffer with new SQL at the
    // same address would get the old statement back.
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
      sqlite3_reset(it->second);
      // A reset keeps the old bindings, so they are cleared too; otherwise a parameter left
      // unbound would silently carry the value of the previous use.
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("prepare ") + sql + ": " + sqlite3_errmsg(db_));
    stmts_.emplace(sql, st);
    return st;
  }

  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> stmts_;
};

// SQLITE_STATIC means SQLite keeps the pointer and makes no copy. The string must stay alive and
// unchanged until the statement has been stepped for the last time.
void bindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// Steps through every row, touching each column as a scan into a record would.
int drain(sqlite3_stmt* st) {
  int rows = 0, rc;
  // Returns the row count, or -1 when stepping ends in anything but SQLITE_DONE. Callers choose
  // what is normal: the ban check accepts zero rows, while the channel and author lookups demand
  // exactly one.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++rows;
    for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
        (void)sqlite3_column_text(st, c);
        (void)sqlite3_column_bytes(st, c);
      } else {
        (void)sqlite3_column_int64(st, c);
      }
    }
  }
  if (rc != SQLITE_DONE) return -1;
  return rows;
}

constexpr const char* kBan = "SELECT 1 FROM bans WHERE user_id = ? LIMIT 1";
constexpr const char* kChannel =
    "SELECT id, name, topic, type, position, category_id, created_at FROM channels WHERE id = ?";
constexpr const char* kEveryone = "SELECT permissions, position FROM roles WHERE id = 'everyone'";
constexpr const char* kUserRoles =
    "SELECT r.permissions, r.position FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.user_id = ?";
constexpr const char* kInsert =
    "INSERT INTO messages (id, channel_id, user_id, content, reply_to_id) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kUser =
    "SELECT id, username, display_name, public_key, avatar_url, is_owner, last_ip, invited_by, "
    "created_at FROM users WHERE id = ?";

// Time-ordered ids like the server's, so inserts land at the end of the key.
std::string newID(uint32_t thread, uint64_t seq) {
  uint64_t t = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  char buf[64];
  // The millisecond time is split into its upper part and its low 16 bits, then come thread and
  // sequence, so ids made in the same millisecond still differ. Thread 3 with seq 5 ends in
  // "-7003-8000-000000000005". Thread numbers stay below 256 and fit the three digits.
  snprintf(buf, sizeof buf, "%08llx-%04llx-7%03x-8%03llx-%012llx",
           static_cast<unsigned long long>(t >> 16), static_cast<unsigned long long>(t & 0xffff),
           thread & 0xfff, static_cast<unsigned long long>((seq >> 48) & 0xfff),
           static_cast<unsigned long long>(seq & 0xffffffffffffull));
  return buf;
}

// Each thread writes only its own element and main reads them after the join, so no lock or atomic
// is needed.
struct Result {
  uint64_t messages = 0;
  uint64_t errors = 0;
  std::string firstError;
};

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int threads = 8;
  double duration = 10;
  bool ownWriter = false;
  // Options are read in pairs. A single word such as --help is never looked at, leaves the path
  // empty and so ends in the usage text below.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--db")
      path = v;
    else if (k == "--threads")
      threads = std::stoi(v);
    else if (k == "--duration")
      duration = std::stod(v);
    else if (k == "--writer")
      ownWriter = v == "own";
    else {
      fprintf(
          stderr,
          "usage: sqlite-baseline --db FILE [--threads 8] [--duration 10] [--writer shared|own]\n");
      return 2;
    }
  }
  if (path.empty() || threads < 1 || threads > 256 || duration <= 0 || duration > 3600) {
    fprintf(
        stderr,
        "usage: sqlite-baseline --db FILE [--threads 8] [--duration 10] [--writer shared|own]\n");
    return 2;
  }

  try {
    // Opened with --writer own as well, because the channel lookup and the new users below go
    // through it.
    auto writer = std::make_unique<Conn>(path, false);
    std::mutex writerMu;
    std::string channel;
    {
      sqlite3_stmt* st = writer->stmt("SELECT id FROM channels WHERE name = 'general'");
      if (sqlite3_step(st) == SQLITE_ROW)
        channel = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // The lookup stopped at a row, so the statement is still active and holds its read open
      // until this reset. The id was copied before, since the column's pointer dies here.
      sqlite3_reset(st);
      if (channel.empty())
        throw std::runtime_error("no channel named general (not a server database?)");
    }
    // One author per thread, as ordinary members (no roles, not the owner).
    std::vector<std::string> users;
    std::mt19937_64 rng(std::random_device{}());
    for (int t = 0; t < threads; ++t) {
      char id[64], name[64], key[80];
      // The random part keeps repeated runs on one database from colliding, and the trailing
      // thread number separates the authors within a run. rng() >> 4 leaves 60 bits, exactly the
      // 15 hex digits of the format.
      snprintf(id, sizeof id, "b%015llx-0000-4000-8000-%012d",
               static_cast<unsigned long long>(rng() >> 4), t);
      snprintf(name, sizeof name, "bl_%llx_%d", static_cast<unsigned long long>(rng() & 0xffffffff),
               t);
      snprintf(key, sizeof key, "%016llx%016llx%016llx%016llx",
               static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()),
               static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()));
      sqlite3_stmt* st =
          writer->stmt("INSERT INTO users (id, username, public_key) VALUES (?, ?, ?)");
      // TRANSIENT makes SQLite copy the text: these arrays end with each pass, while the cached
      // statement keeps its bindings.
      sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, name, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, key, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE)
        throw std::runtime_error(std::string("insert user: ") + sqlite3_errmsg(writer->handle()));
      users.push_back(id);
    }

    // Sized before any thread starts and never resized, so the references the threads take stay
    // valid.
    std::vector<Result> results(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    // The start lies 50 ms ahead to let the threads open their connections first and then begin
    // together.
    const uint64_t start = nowNs() + 50'000'000;
    const uint64_t end = start + static_cast<uint64_t>(duration * 1e9);
    // Taken before the threads exist, so the CPU figure also covers opening connections and
    // waiting for the start.
    const double cpu0 = cpuSeconds();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        Result& res = results[static_cast<size_t>(t)];
        auto fail = [&](const char* what, sqlite3* db) {
          ++res.errors;
          if (res.firstError.empty())
            res.firstError = std::string(what) + ": " + sqlite3_errmsg(db);
        };
        try {
          // Opened inside the thread and used by no other, as an unlocked connection requires.
          Conn reader(path, true);
          std::unique_ptr<Conn> own;
          if (ownWriter) own = std::make_unique<Conn>(path, false);
          const std::string& user = users[static_cast<size_t>(t)];
          while (nowNs() < start) std::this_thread::yield();
          std::string content;
          for (uint64_t seq = 0; nowNs() < end; ++seq) {
            sqlite3_stmt* st = reader.stmt(kBan);
            bindText(st, 1, user);
            if (drain(st) < 0) fail("ban check", reader.handle());
            st = reader.stmt(kChannel);
            bindText(st, 1, channel);
            if (drain(st) != 1) fail("channel", reader.handle());
            st = reader.stmt(kEveryone);
            if (drain(st) < 0) fail("everyone role", reader.handle());
            st = reader.stmt(kUserRoles);
            bindText(st, 1, user);
            if (drain(st) < 0) fail("user roles", reader.handle());
            {
              // Locked only when the writer is shared. With own writers the threads meet inside
              // SQLite instead, where the busy timeout does the waiting.
              std::unique_lock<std::mutex> lk(writerMu, std::defer_lock);
              Conn* w = own ? own.get() : writer.get();
              if (!own) lk.lock();
              // Made after taking the shared lock, so the time in the ids follows the order of the
              // inserts.
              const std::string id = newID(static_cast<uint32_t>(t), seq);
              content = "baseline message " + std::to_string(seq);
              st = w->stmt(kInsert);
              bindText(st, 1, id);
              bindText(st, 2, channel);
              bindText(st, 3, user);
              bindText(st, 4, content);
              sqlite3_bind_null(st, 5);
              // This one step inserts and commits, as no transaction is open. The error text is
              // read before the reset and under the lock, while no other thread can replace it on
              // the shared connection.
              if (sqlite3_step(st) != SQLITE_DONE) fail("insert", w->handle());
              // The reset must also happen under the lock. Afterwards the bindings still point at
              // id, which is about to die, but stmt() clears them before the next step.
              sqlite3_reset(st);
            }
            st = reader.stmt(kUser);
            bindText(st, 1, user);
            if (drain(st) != 1) fail("author", reader.handle());
            // Counted even if a statement above failed; errors are summed separately and decide
            // the exit code.
            ++res.messages;
          }
        } catch (const std::exception& e) {
          // An exception leaving a thread function would terminate the process. Here it ends only
          // this thread's loop and the others carry on.
          ++res.errors;
          if (res.firstError.empty()) res.firstError = e.what();
        }
      });
    }
    for (auto& th : pool) th.join();
    // Measured to the end of the last message, not to the planned end: if that message finishes 2
    // ms late, a 10 s run divides by 10.002.
    const double secs = static_cast<double>(nowNs() - start) / 1e9;
    const double cpu = cpuSeconds() - cpu0;
    uint64_t msgs = 0, errors = 0;
    std::string firstError;
    for (auto& r : results) {
      msgs += r.messages;
      errors += r.errors;
      if (firstError.empty()) firstError = r.firstError;
    }
    // SQLite quotes names in its messages, and a double quote or backslash would break the JSON
    // string printed below.
    for (char& c : firstError) {
      if (c == '"' || c == '\\') c = '\'';
    }
    printf(
        "{\"cmd\":\"sqlite-baseline\",\"threads\":%d,\"writer\":\"%s\",\"window_s\":%.3f,"
        "\"messages\":%llu,\"errors\":%llu,\"msgs_per_s\":%.3f,\"cpu_s\":%.3f,\"first_error\":\"%"
        "s\"}\n",
        threads, ownWriter ? "own" : "shared", secs, static_cast<unsigned long long>(msgs),
        static_cast<unsigned long long>(errors), static_cast<double>(msgs) / secs, cpu,
        firstError.c_str());
    return errors == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    printf("{\"cmd\":\"sqlite-baseline\",\"error\":\"%s\"}\n", e.what());
    return 1;
  }
}
