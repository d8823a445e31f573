// The ban check is remembered between writes: every write through the
// database, whatever it touches, makes the next check look again.
#include <gtest/gtest.h>

#include <thread>

#include "access_fixture.h"
#include "database/queries/bans.h"

namespace zerv {
namespace {

class BanQueriesTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    exec(
        "INSERT INTO users (id, username, public_key) VALUES ('u1', 'one', 'k1'), ('u2', 'two', "
        "'k2')");
    bans_ = std::make_unique<BanQueries>(db_);
  }
  std::unique_ptr<BanQueries> bans_;
};

TEST_F(BanQueriesTest, AWriteIsSeenByTheNextCheck) {
  EXPECT_FALSE(bans_->IsBanned("u1"));
  EXPECT_FALSE(bans_->IsBanned("u1")) << "remembered";
  exec("INSERT INTO bans (id, user_id, banned_by) VALUES ('b1', 'u1', 'u2')");
  EXPECT_TRUE(bans_->IsBanned("u1"));
  EXPECT_FALSE(bans_->IsBanned("u2"));
  exec("DELETE FROM bans WHERE id = 'b1'");
  EXPECT_FALSE(bans_->IsBanned("u1"));
  // Inside a transaction too, and an unrelated write counts as a change.
  Status st = db_->tx([&](db::Conn& c) {
    return c.exec("INSERT INTO bans (id, user_id, banned_by) VALUES ('b2', 'u2', 'u1')");
  });
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(bans_->IsBanned("u2"));
}

TEST_F(BanQueriesTest, ChecksRacingWritesNeverKeepAStaleAnswer) {
  // Checks run while bans come and go; once the writes stop, every answer
  // must match the table.
  std::atomic<bool> stop{false};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 4; ++t)
    checkers.emplace_back([&] {
      while (!stop) {
        bans_->IsBanned("u1");
        bans_->IsBanned("u2");
      }
    });
  for (int i = 0; i < 200; ++i) {
    exec("INSERT INTO bans (id, user_id, banned_by) VALUES ('b', 'u1', 'u2')");
    exec("DELETE FROM bans WHERE id = 'b'");
  }
  exec("INSERT INTO bans (id, user_id, banned_by) VALUES ('b', 'u1', 'u2')");
  stop = true;
  for (auto& t : checkers) t.join();
  EXPECT_TRUE(bans_->IsBanned("u1"));
  EXPECT_FALSE(bans_->IsBanned("u2"));
}

}  // namespace
}  // namespace zerv
