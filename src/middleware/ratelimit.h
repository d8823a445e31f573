// Per-address token bucket in front of every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace zerv {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the clean-up task unless `startCleanup` is false (tests drive it by hand).
  RateLimiter(int burst, double rate, bool startCleanup = true);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token for the key; false when the bucket is empty.
  bool allow(std::string_view key) { return allow(key, Clock::now()); }
  bool allow(std::string_view key, Clock::time_point now);

  // Drops visitors not seen for more than 180 seconds.
  void cleanup(Clock::time_point now);
  size_t size() const;

  // The map is swept of visitors whose bucket has filled up again whenever it
  // reaches this size or twice what the last sweep left, whichever is more.
  static constexpr size_t kMinSweepSize = 4096;

 private:
  struct Visitor {
    double tokens;
    Clock::time_point lastSeen;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Visitor, Hash, std::equal_to<>> visitors_;
  double rate_;
  int burst_;
  // Forgetting a visitor whose bucket is full again changes nothing (a new
  // visitor starts full), so such visitors are dropped as soon as the map
  // grows: it then holds the addresses of the last burst/rate seconds rather
  // than of the last three minutes, however many addresses a flood uses.
  size_t sweepAt_ = kMinSweepSize;
  void dropRefilled(Clock::time_point now);

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread cleaner_;
};

}  // namespace zerv
