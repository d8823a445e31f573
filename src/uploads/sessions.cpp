/*
 * Keeps upload sessions in a map shared by callers and a periodic sweep, and separately limits
 * uploads per user. Get hands out shared ownership, so a session can outlive its removal from the
 * map. Its holder must therefore lock the session's mu and check dropped before using it.
 */
#include "uploads/sessions.h"

#include <unistd.h>

#include "util/log.h"

namespace zerv {

UploadSessionStore::UploadSessionStore(std::chrono::milliseconds sweepInterval)
    : sweeper_(sweepInterval, [this] { Sweep(std::chrono::system_clock::now()); }) {}

std::shared_ptr<UploadSession> UploadSessionStore::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void UploadSessionStore::Put(std::shared_ptr<UploadSession> s) {
  std::unique_lock lk(mu_);
  // Copied so that the key does not depend on the pointer being moved.
  std::string id = s->ID;
  sessions_[id] = std::move(s);
}

void UploadSessionStore::Delete(const std::string& id) {
  std::unique_lock lk(mu_);
  sessions_.erase(id);
}

size_t UploadSessionStore::size() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

std::vector<std::string> UploadSessionStore::Sweep(std::chrono::system_clock::time_point now) {
  std::vector<std::string> removed;
  std::unique_lock lk(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    UploadSession& s = *it->second;
    std::unique_lock sl(s.mu, std::try_to_lock);
    if (!sl.owns_lock() || s.ExpiresAt >= now) {
      ++it;
      continue;
    }
    ::unlink(s.TempPath.c_str());
    s.dropped = true;
    logf("Cleaned up expired upload session {}", s.ID);
    removed.push_back(s.ID);
    // Unlocked before the erase, which may destroy the session together with its mutex.
    sl.unlock();
    it = sessions_.erase(it);
  }
  return removed;
}

bool UploadRateLimiter::Allow(const std::string& userID,
                              std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  auto r = reset_.find(userID);
  // With a limit of 2, calls at 0 and 10 seconds pass and one at exactly 60 is refused; any later
  // call opens a new window.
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
