/*
 * Checks three pieces of background upkeep: a job that repeats on a timer, the deletion of old
 * pending messages, and a trimmer that acts once a burst of activity has died down. The timer test
 * uses real sleeps with generous margins, the deletion runs against a temporary database, and the
 * trimmer is driven by hand through tick().
 */
#include "util/periodic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "database/queries/dms.h"
#include "util/memory.h"

using namespace zerv;
using namespace std::chrono_literals;

TEST(PeriodicJob, FirstRunWaitsOneIntervalThenRepeats) {
  // Atomic because the job increments it while the test thread reads it.
  std::atomic<int> runs{0};
  {
    PeriodicJob job(100ms, [&] { ++runs; });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.load(), 0) << "nothing runs at start";
    // Polls for up to two seconds instead of sleeping a fixed time, so a slow machine does not
    // fail the test.
    for (int i = 0; i < 100 && runs.load() < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GE(runs.load(), 2);
  }
  // Read after the job's destructor has run. The wait that follows is longer than one 100ms
  // interval, so a job still alive would raise the count.
  int after = runs.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs.load(), after) << "stopped with its owner";
}

TEST(DMCleanup, DeletesOnlyPendingMessagesOlderThanThirtyDays) {
  auto dir = std::filesystem::temp_directory_path() / ("zerv-dm-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto db = db::DB::Open((dir / "z.db").string());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->Migrate().ok());
  // The user and the conversation go in first because the pending rows refer to their ids. The
  // ages of 31 and 29 days sit on either side of the 30-day cutoff.
  ASSERT_TRUE((*db)
                  ->write([](db::Conn& c) {
                    return c.exec(
                        "INSERT INTO users (id, username, public_key) VALUES ('u', 'u', 'k');"
                        "INSERT INTO dm_conversations (id) VALUES ('c');"
                        "INSERT INTO dm_pending (id, conversation_id, sender_id, "
                        "encrypted_content, created_at) VALUES"
                        " ('old', 'c', 'u', 'x', datetime('now', '-31 days')),"
                        " ('edge', 'c', 'u', 'x', datetime('now', '-29 days')),"
                        " ('new', 'c', 'u', 'x', datetime('now'));");
                  })
                  .ok());
  DMQueries q(*db);
  auto n = q.CleanupOldPending(30);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(*n, 1);
  auto left = (*db)->read([](db::Conn& c) {
    auto st = c.prepare("SELECT count(*) FROM dm_pending");
    st.next();
    return st.i64(0);
  });
  EXPECT_EQ(left, 2);
  (*db)->Close();
  std::filesystem::remove_all(dir);
}

TEST(BurstTrimmer, TrimsOnceAfterABurstHasSettled) {
  uint64_t activity = 7;
  int trims = 0;
  // The activity callback returns a running total, so a tick is judged by the growth since the
  // previous one. Growth of 99 is ordinary and 100 already counts as a burst.
  util::BurstTrimmer t([&] { return activity; }, 100, [&] { ++trims; });
  struct Step {
    uint64_t add;
    int trimsAfter;
  } steps[] = {
      {0, 0},              // quiet from the start: nothing to give back
      {50, 0},             // ordinary activity
      {0, 0},   {150, 0},  // a burst...
      {120, 0},            // ...still going
      {30, 0},             // tailing off
      {0, 1},              // settled: one trim
      {0, 1},              // and only one
      {99, 1},  {0, 1},   {100, 1}, {0, 2},
  };
  int i = 0;
  for (const auto& s : steps) {
    activity += s.add;
    t.tick();
    EXPECT_EQ(trims, s.trimsAfter) << "step " << i++;
  }
}
