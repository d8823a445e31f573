// The limiter's visitor map stays bounded under a flood of new addresses,
// and bounding it forgets nobody whose bucket still matters.
#include <gtest/gtest.h>

#include <string>

#include "middleware/ratelimit.h"

namespace zerv {
namespace {

using namespace std::chrono_literals;

std::string address(int i) {
  return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
         std::to_string(i & 255);
}

TEST(RateLimitBound, AFloodOfNewAddressesKeepsTheMapSmall) {
  RateLimiter rl(30, 10, false);  // a bucket refills in 3 s
  const auto t0 = RateLimiter::Clock::now();
  // 60,000 addresses, one request each, 1,000 a second: without a bound the
  // map would hold all of them until the three-minute clean-up.
  size_t largest = 0;
  for (int i = 0; i < 60000; ++i) {
    ASSERT_TRUE(rl.allow(address(i), t0 + i * 1ms));
    largest = std::max(largest, rl.size());
  }
  EXPECT_LE(largest, 2 * RateLimiter::kMinSweepSize);
}

TEST(RateLimitBound, AVisitorWhoseBucketIsNotFullIsNeverForgotten) {
  RateLimiter rl(30, 10, false);
  const auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(rl.allow("hot", t0));
  ASSERT_FALSE(rl.allow("hot", t0));
  // Enough new addresses at the same instant to force several sweeps.
  for (int i = 0; i < 5 * static_cast<int>(RateLimiter::kMinSweepSize); ++i)
    ASSERT_TRUE(rl.allow(address(i), t0 + 1ms));
  EXPECT_FALSE(rl.allow("hot", t0 + 2ms)) << "the empty bucket was forgotten";
  // Every one of the new visitors spent a token, so none was dropped either.
  EXPECT_EQ(rl.size(), 5 * RateLimiter::kMinSweepSize + 1);
  // Once their buckets have filled up again, the next sweep (when the map has
  // doubled) drops them all, "hot" included; the late visitors stay.
  constexpr int kLate = 12288;
  for (int i = 0; i < kLate; ++i) ASSERT_TRUE(rl.allow("late" + std::to_string(i), t0 + 10s));
  EXPECT_LE(rl.size(), static_cast<size_t>(kLate));
}

}  // namespace
}  // namespace zerv
