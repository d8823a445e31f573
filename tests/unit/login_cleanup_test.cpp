// Expired login state goes in batches; live challenges and tokens stay,
// including a token that expires within the current second.
#include <gtest/gtest.h>

#include "access_fixture.h"
#include "auth/cleanup.h"
#include "database/queries/challenges.h"
#include "database/queries/refresh_tokens.h"

namespace zerv {
namespace {

using namespace std::chrono_literals;

class LoginCleanupTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    addUser("u1");
  }
  void challenge(const std::string& key, Time expires) {
    ASSERT_TRUE(AuthChallengeQueries(db_).Create(key, "n-" + key, expires, "", "").ok());
  }
  void token(const std::string& id, Time expires) {
    RefreshToken t;
    t.ID = id;
    t.UserID = "u1";
    t.TokenHash = "h-" + id;
    t.ExpiresAt = expires;
    ASSERT_TRUE(RefreshTokenQueries(db_).Create(t).ok());
  }
  std::vector<std::string> left(const std::string& sql) {
    return db_->read([&](db::Conn& c) {
      std::vector<std::string> out;
      db::Stmt q = c.prepare(sql);
      while (q.next()) out.push_back(q.text(0));
      return out;
    });
  }
};

TEST_F(LoginCleanupTest, RemovesEveryExpiredRowAcrossBatchesAndKeepsLiveOnes) {
  Time now = Time::now();
  now.nsec = 500000000;  // half-way through a second
  for (int i = 0; i < 10; ++i) challenge("old" + std::to_string(i), now.add(-(i + 1) * 1s));
  challenge("live", now.add(1s));
  challenge("same-second", Time{now.sec, 0});  // already past, but within this second
  for (int i = 0; i < 7; ++i) token("old" + std::to_string(i), now.add(-(i + 1) * 1s));
  token("live", now.add(1h));
  token("this-second", now.add(100ms));
  token("earlier-this-second", Time{now.sec, 100});

  // Batches of three: the run must go on past full batches.
  auto n = auth::RemoveExpiredLogins(db_, now, 3);
  EXPECT_EQ(n.challenges, 10);
  EXPECT_EQ(n.refreshTokens, 7);
  EXPECT_EQ(left("SELECT public_key FROM auth_challenges ORDER BY public_key"),
            (std::vector<std::string>{"live", "same-second"}));
  EXPECT_EQ(left("SELECT id FROM refresh_tokens ORDER BY id"),
            (std::vector<std::string>{"earlier-this-second", "live", "this-second"}));

  // A run with nothing to do, then one a second later takes the stragglers
  // of that second.
  n = auth::RemoveExpiredLogins(db_, now, 3);
  EXPECT_EQ(n.challenges + n.refreshTokens, 0);
  n = auth::RemoveExpiredLogins(db_, now.add(1s), 3);
  EXPECT_EQ(n.challenges, 1);
  EXPECT_EQ(n.refreshTokens, 2);
  EXPECT_EQ(left("SELECT id FROM refresh_tokens"), std::vector<std::string>{"live"});
}

TEST_F(LoginCleanupTest, ABatchIsOneStatementOfAtMostTheLimit) {
  const Time now = Time::now();
  for (int i = 0; i < 5; ++i) challenge("k" + std::to_string(i), now.add(-1h));
  auto one = AuthChallengeQueries(db_).DeleteExpired(now, 2);
  ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_EQ(*one, 2);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM auth_challenges"), 3);
}

}  // namespace
}  // namespace zerv
