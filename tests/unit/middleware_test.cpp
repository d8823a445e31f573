/*
 * Checks the rate limiter's token buckets and the text of a request's log line. The limiter is
 * given the current time with each call, so the tests move through an hour without waiting and hit
 * exact limits.
 */
#include <gtest/gtest.h>

#include <regex>

#include "middleware/cors.h"
#include "middleware/logging.h"
#include "middleware/ratelimit.h"

using namespace zerv;
using namespace std::chrono_literals;

TEST(RateLimiter, BurstThenRefill) {
  // A burst of 30 tokens, refilled at 10 a second, so one token takes 100 ms.
  RateLimiter rl(30, 10.0, false);
  auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rl.allow("1.2.3.4", t0)) << i;
  EXPECT_FALSE(rl.allow("1.2.3.4", t0));
  EXPECT_TRUE(rl.allow("5.6.7.8", t0)) << "buckets are per address";
  EXPECT_FALSE(rl.allow("1.2.3.4", t0 + 50ms)) << "half a token is not enough";
  EXPECT_TRUE(rl.allow("1.2.3.4", t0 + 100ms));
  EXPECT_FALSE(rl.allow("1.2.3.4", t0 + 100ms));
  // A long pause refills to the burst, not beyond.
  auto later = t0 + 1h;
  // An hour would bring 36000 tokens, yet the bucket holds only 30.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rl.allow("1.2.3.4", later)) << i;
  EXPECT_FALSE(rl.allow("1.2.3.4", later));
}

TEST(RateLimiter, RefusedRequestsTakeNothing) {
  RateLimiter rl(1, 10.0, false);
  auto t0 = RateLimiter::Clock::now();
  EXPECT_TRUE(rl.allow("a", t0));
  // The tries run from 5 to 45 ms, reaching at most 0.45 of a token. If a refusal cost anything,
  // the call at 100 ms would fail.
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(rl.allow("a", t0 + i * 5ms));
  EXPECT_TRUE(rl.allow("a", t0 + 100ms));
}

TEST(RateLimiter, CleanupForgetsIdleVisitors) {
  RateLimiter rl(30, 10.0, false);
  auto t0 = RateLimiter::Clock::now();
  rl.allow("old", t0);
  rl.allow("new", t0 + 100s);
  rl.cleanup(t0 + 180s);
  EXPECT_EQ(rl.size(), 2u) << "exactly 180 s is not more than 180 s";
  // "old" has now been idle for 181 s and goes, "new" for only 81 s.
  rl.cleanup(t0 + 181s);
  EXPECT_EQ(rl.size(), 1u);
}

TEST(RequestLog, FormatsCompactDuration) {
  // Values are rounded, not cut: 1.234567 ms becomes 1.235ms, and 849.6 µs becomes 850µs.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {1234567ns, "GET /api/health 200 1.235ms"},
      {850000ns, "GET /api/health 200 850µs"},
      {849600ns, "GET /api/health 200 850µs"},
      {2500ms, "GET /api/health 200 2.5s"},
      {0ns, "GET /api/health 200 0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRequestLog("GET", "/api/health", 200, c.d), c.want);
}
