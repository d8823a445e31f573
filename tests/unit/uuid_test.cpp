/*
 * Checks the form, the time prefix and the order of generated ids, made singly, in batches and on
 * several threads. Ids are compared as plain strings, which works because fixed-width lowercase
 * hex sorts like the number it stands for. wellFormed judges the layout for both the single and
 * the batch test.
 */
#include "database/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/uuid_batch.h"

namespace {

// 8-4-4-4-12 lowercase hex, version nibble 7, variant bits 10.
bool wellFormed(const std::string& id) {
  // Must come first: the fixed positions 14 and 19 read below need the full length.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (dash ? id[i] != '-' : !hex) return false;
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth; its top
  // two bits are 10, which leaves the digits 8, 9, a and b.
  return id[14] == '7' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(UUIDTest, IsLowercaseVersion7WithRfcVariant) {
  for (int i = 0; i < 1000; ++i) {
    std::string id = zerv::newUUID();
    ASSERT_TRUE(wellFormed(id)) << id;
  }
}

TEST(UUIDTest, LeadsWithTheCurrentUnixMilliseconds) {
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = nowMs();
  std::string id = zerv::newUUID();
  int64_t after = nowMs();
  // The first 48 bits are the time: eight digits, then four more after the dash at position 8,
  // read as one base-16 number.
  int64_t ms = std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after + 1000) << "the counter may run ahead of the clock, but not far";
}

TEST(UUIDTest, ManyIdsAreUniqueAndStrictlyIncreasing) {
  std::string prev = zerv::newUUID();
  std::set<std::string> seen{prev};
  for (int i = 0; i < 10000; ++i) {
    std::string id = zerv::newUUID();
    ASSERT_GT(id, prev) << "after " << i << " ids";
    seen.insert(id);
    prev = id;
  }
  // The 10000 ids of the loop and the one made before it.
  EXPECT_EQ(seen.size(), 10001u);
}

TEST(UUIDTest, ThreadsNeverCollideAndEachSeesIncreasingIds) {
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. Each thread appends only to its own inner
    // list, and the outer vector already has its full size, so no lock is needed.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(zerv::newUUID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    // is_sorted lets equal neighbours pass; the size of the joint set, 4 * 5000 = 20000, is what
    // rules out duplicates.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(UUIDTest, BatchesAreWellFormedAndOrderedWithSingleIds) {
  EXPECT_TRUE(zerv::newUUIDs(0).empty());
  // Larger than the counter's room in one millisecond, so the batch borrows
  // following milliseconds and must still stay ordered with later ids.
  std::string before = zerv::newUUID();
  std::vector<std::string> batch = zerv::newUUIDs(20000);
  std::string after = zerv::newUUID();
  ASSERT_EQ(batch.size(), 20000u);
  std::string prev = before;
  for (const auto& id : batch) {
    ASSERT_TRUE(wellFormed(id)) << id;
    ASSERT_GT(id, prev);
    prev = id;
  }
  EXPECT_GT(after, prev);
  // The random parts differ: no two ids share their last 16 hex digits.
  std::set<std::string> tails;
  // Position 20 lies just past the variant digit, so the tail leaves out the time, the version and
  // the variant, and batch ids cannot differ here merely by their timestamp.
  for (const auto& id : batch) tails.insert(id.substr(20));
  EXPECT_EQ(tails.size(), batch.size());
}

}  // namespace
