/*
 * Keeps resumable upload sessions in a map behind a reader-writer lock and limits how often each
 * user may upload. Sessions are handed out as shared pointers, so a request can still hold one
 * after it has left the map, which is why it must check `dropped` under the session's own mutex. A
 * periodic job runs the sweep, which first drops expired sessions and then clears leftover files
 * from disk.
 */
#include "uploads/sessions.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "util/log.h"

namespace zerv {

std::chrono::milliseconds UploadSessionStore::sweepIntervalFromEnv() {
  if (const char* ms = std::getenv("ZERV_TEST_UPLOAD_SWEEP_MS"); ms && *ms)
    return std::chrono::milliseconds(std::atoll(ms));
  return kSweepInterval;
}

UploadSessionStore::UploadSessionStore(std::chrono::milliseconds sweepInterval)
    : sweeper_(sweepInterval, [this] { Sweep(std::chrono::system_clock::now()); }) {}

std::shared_ptr<UploadSession> UploadSessionStore::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void UploadSessionStore::Put(std::shared_ptr<UploadSession> s) {
  std::unique_lock lk(mu_);
  std::string id = s->ID;
  sessions_[id] = std::move(s);
}

// Only the map entry goes; the temporary file and `dropped` are left as they are.
void UploadSessionStore::Delete(const std::string& id) {
  std::unique_lock lk(mu_);
  sessions_.erase(id);
}

size_t UploadSessionStore::size() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

UploadSessionStore::Pending UploadSessionStore::PendingFor(const std::string& userID) const {
  Pending p;
  std::shared_lock lk(mu_);
  for (const auto& [id, s] : sessions_) {
    if (s->UserID != userID) continue;
    ++p.count;
    p.declared += s->Size;
  }
  return p;
}

void UploadSessionStore::SetOrphanDir(std::string tmpDir, std::chrono::minutes age) {
  std::unique_lock lk(mu_);
  orphanDir_ = std::move(tmpDir);
  orphanAge_ = age;
}

std::vector<std::string> UploadSessionStore::Sweep(std::chrono::system_clock::time_point now) {
  std::vector<std::string> removed = sweepSessions(now);
  std::string dir;
  std::chrono::minutes age;
  std::set<std::string> live;
  {
    // Taken after the expired sessions are gone, so only files of remaining sessions are
    // protected.
    std::shared_lock lk(mu_);
    dir = orphanDir_;
    age = orphanAge_;
    if (dir.empty()) return removed;
    for (const auto& [id, s] : sessions_) live.insert(id + ".part");
  }
  // Outside the lock: a session started meanwhile has a fresh file, which the
  // age test leaves alone.
  namespace fs = std::filesystem;
  // File times use another clock, so the limit is converted first. With an age of 30 minutes at
  // 12:00, a file written at 11:29 goes and one written at exactly 11:30 stays.
  const auto cutoff = std::chrono::time_point_cast<fs::file_time_type::duration>(
      fs::file_time_type::clock::from_sys(now - age));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".part" || live.count(p.filename().string())) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    auto written = fs::last_write_time(p, fec);
    if (fec || written >= cutoff) continue;
    if (fs::remove(p, fec))
      logf("Removed unfinished upload left by an earlier run: {}", p.filename().string());
  }
  return removed;
}

std::vector<std::string> UploadSessionStore::sweepSessions(
    std::chrono::system_clock::time_point now) {
  std::vector<std::string> removed;
  std::unique_lock lk(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    UploadSession& s = *it->second;
    // `ExpiresAt` is read only once this lock is held.
    std::unique_lock sl(s.mu, std::try_to_lock);
    if (!sl.owns_lock() || s.ExpiresAt >= now) {
      ++it;
      continue;
    }
    ::unlink(s.TempPath.c_str());
    s.dropped = true;
    logf("Cleaned up expired upload session {}", s.ID);
    removed.push_back(s.ID);
    // Erasing may destroy the session and its mutex, so the lock must be released first.
    sl.unlock();
    it = sessions_.erase(it);
  }
  return removed;
}

bool UploadRateLimiter::Allow(const std::string& userID,
                              std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  auto r = reset_.find(userID);
  // A window opens with a user's first call after the previous one ended. With a limit of 2, the
  // third call within 60 seconds is refused, and refusals neither count nor extend the window.
  if (r == reset_.end() || now > r->second) {
    count_[userID] = 0;
    reset_[userID] = now + std::chrono::seconds(60);
  }
  int& c = count_[userID];
  if (c >= limit_) return false;
  ++c;
  return true;
}

}  // namespace zerv
