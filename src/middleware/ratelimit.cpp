/*
 * Holds one token bucket per key, all guarded by mu_. allow() refills a bucket from the time since
 * its last use, so refilling needs no timer. Entries leave through a sweep in allow() as the map
 * grows, or through cleanup(), which a thread may call every minute.
 */
#include "middleware/ratelimit.h"

#include <algorithm>

namespace zerv {

RateLimiter::RateLimiter(int burst, double rate, bool startCleanup) : rate_(rate), burst_(burst) {
  if (!startCleanup) return;
  cleaner_ = std::thread([this] {
    std::unique_lock lk(stopMu_);
    while (!stopCv_.wait_for(lk, std::chrono::seconds(60), [this] { return stopping_; }))
      cleanup(Clock::now());
  });
}

RateLimiter::~RateLimiter() {
  {
    // Without the lock the thread could miss the wake-up and sleep on for up to a minute.
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

bool RateLimiter::allow(std::string_view key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = visitors_.find(key);
  if (it == visitors_.end()) {
    if (visitors_.size() >= sweepAt_) {
      dropRefilled(now);
      // If 3000 visitors remain, the next sweep comes at 6000.
      sweepAt_ = std::max(kMinSweepSize, visitors_.size() * 2);
    }
    visitors_.emplace(std::string(key), Visitor{static_cast<double>(burst_) - 1, now});
    return true;
  }
  Visitor& v = it->second;
  double elapsed = std::chrono::duration<double>(now - v.lastSeen).count();
  v.tokens += elapsed * rate_;
  if (v.tokens > burst_) v.tokens = burst_;
  // Refused calls move this too, as their refill is already in tokens.
  v.lastSeen = now;
  if (v.tokens < 1) return false;
  v.tokens -= 1;
  return true;
}

void RateLimiter::cleanup(Clock::time_point now) {
  std::lock_guard lk(mu_);
  std::erase_if(visitors_, [&](const auto& kv) {
    return now - kv.second.lastSeen > std::chrono::seconds(180);
  });
}

// The caller must hold mu_.
void RateLimiter::dropRefilled(Clock::time_point now) {
  std::erase_if(visitors_, [&](const auto& kv) {
    const Visitor& v = kv.second;
    double elapsed = std::chrono::duration<double>(now - v.lastSeen).count();
    return v.tokens + elapsed * rate_ >= burst_;
  });
}

size_t RateLimiter::size() const {
  std::lock_guard lk(mu_);
  return visitors_.size();
}

}  // namespace zerv
