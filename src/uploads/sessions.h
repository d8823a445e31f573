// Resumable upload sessions (in memory only) and the per-user upload limiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/periodic.h"

namespace zerv {

struct UploadSession {
  std::string ID;
  std::string UserID;
  std::string Filename;
  int64_t Size = 0;
  int64_t Offset = 0;
  std::string TempPath;
  std::chrono::system_clock::time_point ExpiresAt;
  // Serialises the chunks of this session; held for a whole chunk request.
  std::mutex mu;
  // Set under `mu` once the session has left the store (completed, rejected
  // or swept): a request that was waiting for `mu` must not go on with it.
  bool dropped = false;
};

class UploadSessionStore {
 public:
  static constexpr std::chrono::seconds kSweepInterval{300};
  // kSweepInterval, or the milliseconds that tests give in
  // ZERV_TEST_UPLOAD_SWEEP_MS.
  static std::chrono::milliseconds sweepIntervalFromEnv();
  // Starts the sweep of expired sessions (first one interval after now).
  explicit UploadSessionStore(std::chrono::milliseconds sweepInterval = kSweepInterval);
  UploadSessionStore(const UploadSessionStore&) = delete;
  UploadSessionStore& operator=(const UploadSessionStore&) = delete;

  std::shared_ptr<UploadSession> Get(const std::string& id) const;
  void Put(std::shared_ptr<UploadSession> s);
  void Delete(const std::string& id);
  // Removes the sessions that expired before `now`, with their temporary
  // files. A session whose chunk is being written right now is left for the
  // next sweep: waiting for it here, under the store's lock, would deadlock
  // against a completing chunk that needs the lock to drop its session.
  // Also removes, from the directory given to SetOrphanDir, unfinished files
  // ("<id>.part") that belong to no session and were last written more than
  // the given age ago: sessions do not survive a restart, so without this the
  // files of every interrupted upload would stay for good.
  std::vector<std::string> Sweep(std::chrono::system_clock::time_point now);
  size_t size() const;
  // A member's unfinished sessions: how many, and their declared sizes.
  struct Pending {
    size_t count = 0;
    int64_t declared = 0;
  };
  Pending PendingFor(const std::string& userID) const;
  void SetOrphanDir(std::string tmpDir, std::chrono::minutes age);

 private:
  std::vector<std::string> sweepSessions(std::chrono::system_clock::time_point now);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<UploadSession>> sessions_;
  std::string orphanDir_;  // guarded by mu_
  std::chrono::minutes orphanAge_{30};
  PeriodicJob sweeper_;  // last: starts once the map exists
};

// A fixed window of 60 seconds per user.
class UploadRateLimiter {
 public:
  explicit UploadRateLimiter(int limit) : limit_(limit) {}
  bool Allow(const std::string& userID,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex mu_;
  std::map<std::string, int> count_;
  std::map<std::string, std::chrono::steady_clock::time_point> reset_;
  int limit_;
};

}  // namespace zerv
