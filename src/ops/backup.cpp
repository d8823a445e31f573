/*
 * Copies the SQLite database and the uploads tree into a new backup directory, and puts such a
 * backup back in place. Both directions use the same helpers: openDB fills a Handle that closes
 * the connection, copyDatabase moves the pages, checkIntegrity judges the result and copyTree
 * handles the files. A backup is built in a work directory and renamed last. A restore checks the
 * backup before it opens the target database, and copies the uploads after it.
 */
#include "ops/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace zerv::ops {

namespace fs = std::filesystem;

namespace {

// These two names are the layout of a backup, used for writing and for reading it. After a change,
// a restore would no longer find the parts of backups made before.
constexpr const char* kDatabaseName = "zerv.db";
constexpr const char* kUploadsName = "uploads";

Error fsError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return Error{std::string(what) + " " + p.string() + ": " + ec.message()};
}

// Owns one connection. Closing a null pointer does nothing, so a Handle that was never opened is
// fine, but a Handle must not be copied, since both copies would close the same connection.
struct Handle {
  sqlite3* db = nullptr;
  ~Handle() { sqlite3_close_v2(db); }
};

Status openDB(Handle& h, const std::string& path, int flags) {
  int rc = sqlite3_open_v2(path.c_str(), &h.db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite normally hands back a connection even when opening fails, and its message is the more
    // exact one. Without a connection, only the return code can be turned into text.
    return Error{"open " + path + ": " + (h.db ? sqlite3_errmsg(h.db) : sqlite3_errstr(rc))};
  }
  // The server may hold the write lock for a moment; wait for it.
  sqlite3_busy_timeout(h.db, 10000);
  return {};
}

// Copies every page of `from` into `to` in one step: the step reads a single
// snapshot, so writes of the running server during the copy are not mixed in.
Status copyDatabase(sqlite3* from, sqlite3* to, const std::string& what) {
  // A busy or locked database is retried with a fresh backup object. Attempts 0 to 99 are each
  // followed by a pause of 100 ms, so the pauses add up to 10 seconds at most, on top of the time
  // SQLite itself waits, before attempt 100 returns its error.
  for (int attempt = 0;; ++attempt) {
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    // SQLite leaves an error of the init call in the destination connection, hence the message
    // from `to`.
    if (b == nullptr) return Error{what + ": " + sqlite3_errmsg(to)};
    int rc = sqlite3_backup_step(b, -1);
    // Finish comes before rc is looked at, so the backup object is released on success, retry and
    // error alike.
    sqlite3_backup_finish(b);
    if (rc == SQLITE_DONE) return {};
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    return Error{what + ": " + sqlite3_errstr(rc)};
  }
}

// Reads just the first row: a sound database yields the single row "ok", while a damaged one
// yields a description of a problem, which ends up in the error.
Status checkIntegrity(sqlite3* db, const std::string& path) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    return Error{"check " + path + ": " + sqlite3_errmsg(db)};
  }
  std::string result;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    result = t ? reinterpret_cast<const char*>(t) : "";
  } else {
    // A failed step puts its message in result, which then differs from "ok" and is reported
    // below.
    result = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  if (result != "ok") return Error{"check " + path + ": " + result};
  return {};
}

// A read-only descriptor is enough, because fsync flushes the file's data whichever descriptor
// wrote it.
Status syncFile(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + p.string() + ": " + std::strerror(errno)};
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Error{"sync " + p.string() + ": " + std::strerror(errno)};
  return {};
}

// Copies the regular files under `from` into `to`, keeping the layout and
// skipping files already copied with the same size and time. `skipTop` names
// a top-level directory left out. Files that vanish while copying are
// skipped: they were deleted, and the database no longer names them.
Result<int64_t> copyTree(const fs::path& from, const fs::path& to, const std::string& skipTop) {
  std::error_code ec;
  // A missing source counts as an empty tree, and the target directory is not created then.
  if (!fs::exists(from, ec)) return int64_t{0};
  fs::create_directories(to, ec);
  if (ec) return fsError("create", to, ec);
  int64_t files = 0;
  fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return fsError("read", from, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return fsError("read", from, ec);
    const fs::path rel = fs::relative(it->path(), from, ec);
    if (ec) return fsError("read", it->path(), ec);
    // The depth test limits the skip to the top level: with "tmp", the directory tmp is left out
    // but a/tmp is copied. Without disabling the recursion, the iterator would still descend into
    // it.
    if (it.depth() == 0 && !skipTop.empty() && rel == skipTop && it->is_directory(ec)) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path target = to / rel;
    if (it->is_directory(ec)) {
      fs::create_directories(target, ec);
      if (ec) return fsError("create", target, ec);
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    const auto size = it->file_size(ec);
    if (ec) continue;  // vanished
    const auto mtime = it->last_write_time(ec);
    if (ec) continue;
    std::error_code tec;
    // A failed look at the target makes the comparison false, so the file is simply copied again.
    if (fs::exists(target, tec) && fs::file_size(target, tec) == size &&
        fs::last_write_time(target, tec) == mtime) {
      // Files already in place count too, so the result is the size of the tree and not the number
      // of new copies.
      ++files;
      continue;
    }
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      if (!fs::exists(it->path())) {
        ec.clear();
        continue;
      }
      return fsError("copy", it->path(), ec);
    }
    // The copy takes over the source's time, as the comparison above would otherwise see a
    // difference on the next pass and copy the file again.
    fs::last_write_time(target, mtime, ec);
    ec.clear();
    ++files;
  }
  return files;
}

bool nonEmptyFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0;
}

}  // namespace

Result<BackupSummary> CreateBackup(const std::string& dbPath, const std::string& uploadsDir,
                                   const std::string& dest) {
  std::error_code ec;
  const fs::path finalDir(dest);
  if (fs::exists(finalDir, ec)) return Error{"backup " + dest + ": already exists"};
  if (!nonEmptyFile(dbPath)) return Error{"backup: no database at " + dbPath};
  const fs::path work = finalDir.string() + ".partial";
  // Leftovers of a run that broke off must go, or old files would end up in the new backup.
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) return fsError("create", work, ec);

  BackupSummary sum;
  // This pass does the bulk of the copying; its count is dropped in favour of the second one.
  auto firstPass = copyTree(uploadsDir, work / kUploadsName, "tmp");
  if (!firstPass) return firstPass.error();

  const fs::path dbCopy = work / kDatabaseName;
  {
    // The block ends both connections before the copy is synced, measured and renamed.
    Handle from, to;
    if (Status s = openDB(from, dbPath, SQLITE_OPEN_READONLY); !s.ok()) return s.error();
    if (Status s = openDB(to, dbCopy.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !s.ok())
      return s.error();
    if (Status s = copyDatabase(from.db, to.db, "backup " + dbPath); !s.ok()) return s.error();
    // A self-contained file: no -wal beside it in the backup.
    sqlite3_exec(to.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    if (Status s = checkIntegrity(to.db, dbCopy.string()); !s.ok()) return s.error();
  }
  if (Status s = syncFile(dbCopy); !s.ok()) return s.error();
  sum.databaseBytes = static_cast<int64_t>(fs::file_size(dbCopy, ec));

  // Files unchanged since the first pass are recognised by size and time, so this pass mostly adds
  // what arrived meanwhile.
  auto secondPass = copyTree(uploadsDir, work / kUploadsName, "tmp");
  if (!secondPass) return secondPass.error();
  sum.uploadFiles = *secondPass;

  fs::rename(work, finalDir, ec);
  if (ec) return fsError("rename", work, ec);
  return sum;
}

Result<BackupSummary> RestoreBackup(const std::string& src, const std::string& dbPath,
                                    const std::string& uploadsDir, bool force) {
  std::error_code ec;
  const fs::path from = fs::path(src) / kDatabaseName;
  if (!nonEmptyFile(from)) return Error{"restore: no backup database at " + from.string()};
  // The -wal file is tested as well, because it can hold committed data that has not reached the
  // main file yet.
  if (!force && (nonEmptyFile(dbPath) || nonEmptyFile(dbPath + "-wal"))) {
    return Error{"restore: " + dbPath +
                 " already holds a database; stop the server and pass --force to replace it"};
  }

  BackupSummary sum;
  {
    Handle in;
    if (Status s = openDB(in, from.string(), SQLITE_OPEN_READONLY); !s.ok()) return s.error();
    // Checked before the target is opened, so a damaged backup leaves the existing database as it
    // was.
    if (Status s = checkIntegrity(in.db, from.string()); !s.ok()) return s.error();
    const fs::path parent = fs::path(dbPath).parent_path();
    // A bare file name such as zerv.db has an empty parent path, and then there is no directory to
    // create.
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return fsError("create", parent, ec);
    }
    Handle out;
    if (Status s = openDB(out, dbPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !s.ok())
      return s.error();
    // Writing through SQLite (not a file copy) also replaces what a -wal file
    // beside an old database held.
    if (Status s = copyDatabase(in.db, out.db, "restore " + dbPath); !s.ok()) return s.error();
    if (Status s = checkIntegrity(out.db, dbPath); !s.ok()) return s.error();
  }
  sum.databaseBytes = static_cast<int64_t>(fs::file_size(dbPath, ec));

  // Uploads are merged into the directory: files there that the backup lacks stay in place. The
  // empty last argument means that no directory is skipped.
  auto files = copyTree(fs::path(src) / kUploadsName, uploadsDir, "");
  if (!files) return files.error();
  sum.uploadFiles = *files;
  return sum;
}

}  // namespace zerv::ops
