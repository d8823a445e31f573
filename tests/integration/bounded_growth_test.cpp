// State that outside input creates is removed again: a flood of login
// challenges and refresh tokens leaves no rows behind once they expire, and
// the database file stops growing when the flood comes again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "harness.h"
#include "sql_file.h"

using namespace zt;
using namespace std::chrono_literals;

namespace {

// A server whose [auth] section gets `authLines` added (the harness writes
// that section itself), with the login clean-up running every 300 ms.
class ShortLivedLogins {
 public:
  explicit ShortLivedLogins(const std::string& authLines)
      : server("[registration]\nopen = true\n", false) {
    const auto path = server.dir().path() / "zerv.toml";
    std::stringstream ss;
    ss << std::ifstream(path).rdbuf();
    std::string toml = ss.str();
    const std::string section = "[auth]\n";
    toml.insert(toml.find(section) + section.size(), authLines);
    std::ofstream(path, std::ios::trunc) << toml;
    ::setenv("ZERV_TEST_LOGIN_CLEANUP_MS", "300", 1);
    server.start();
    ::unsetenv("ZERV_TEST_LOGIN_CLEANUP_MS");
  }
  TestServer server;
};

// Sends `n` registration challenges for fresh keys, spread over 50 loopback
// source addresses and four connections at a time.
void floodChallenges(const TestServer& srv, int n, int round) {
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = next++; i < n; i = next++) {
        char key[65];
        std::snprintf(key, sizeof key, "%032x%032x", round + 1, i);
        const std::string body = std::string("{\"public_key\":\"") + key +
                                 "\",\"username\":\"flood" + std::to_string(i) + "\"}";
        const std::string source = "127.0.0." + std::to_string(2 + i % 50);
        auto r = httpRequest(srv.port(), "POST", "/api/auth/challenge", body,
                             {{"Content-Type", "application/json"}}, source);
        if (r.status != 200) ++failed;
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0) << "every challenge is accepted";
}

int64_t count(SqlFile& db, const std::string& table) {
  return std::stoll(db.one("SELECT COUNT(*) FROM " + table));
}

// Waits until the table is empty; false when rows are still there after the timeout.
bool drained(SqlFile& db, const std::string& table, std::chrono::seconds timeout = 20s) {
  for (auto until = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms))
    if (count(db, table) == 0) return true;
  return false;
}

}  // namespace

TEST(BoundedGrowth, ExpiredChallengesGoAndAFloodLeavesTheDatabaseNoLarger) {
  ShortLivedLogins env("challenge_ttl = \"1s\"\n");
  TestServer& srv = env.server;
  SqlFile db(srv.dbPath());
  constexpr int kFlood = 600;

  const int64_t pagesBefore = std::stoll(db.one("PRAGMA page_count"));
  floodChallenges(srv, kFlood, 0);
  ASSERT_TRUE(drained(db, "auth_challenges")) << "expired challenges stay in the table";
  EXPECT_TRUE(srv.waitForLog("expired login challenges and 0 expired refresh tokens"));
  // Pages freed by the clean-up are used again: a second flood of the same
  // size does not make the file grow by what the first one took. The clean-up
  // also runs during a flood, so how many rows are alive at the peak, and with
  // it the tree's shape, varies a little between floods: allow a quarter.
  const int64_t pagesAfterFirst = std::stoll(db.one("PRAGMA page_count"));
  const int64_t firstGrowth = pagesAfterFirst - pagesBefore;
  ASSERT_GT(firstGrowth, 8) << "the flood is large enough to show a leak";
  floodChallenges(srv, kFlood, 1);
  ASSERT_TRUE(drained(db, "auth_challenges"));
  EXPECT_LE(std::stoll(db.one("PRAGMA page_count")), pagesAfterFirst + firstGrowth / 4);

  // A challenge still inside its lifetime survives a clean-up and can be answered.
  Key key;
  auto reg = challenge(srv, key.publicKey(), "late");
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(answer(srv, key, nonceOf(reg)).status, 200);
}

TEST(BoundedGrowth, ExpiredRefreshTokensGoAndLiveSessionsStay) {
  ShortLivedLogins env("refresh_token_ttl = \"3s\"\n");
  TestServer& srv = env.server;
  SqlFile db(srv.dbPath());
  Key key;
  auto first = registerUser(srv, key, "alice");
  for (int i = 0; i < 50; ++i) (void)login(srv, key);
  EXPECT_GT(count(db, "refresh_tokens"), 0);
  ASSERT_TRUE(drained(db, "refresh_tokens")) << "expired refresh tokens stay in the table";
  EXPECT_EQ(refresh(srv, first.refreshToken).status, 401);

  // A fresh token is not taken by the clean-up before it expires.
  auto fresh = login(srv, key);
  EXPECT_EQ(count(db, "refresh_tokens"), 1);
  auto renewed = refresh(srv, fresh.refreshToken);
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_TRUE(srv.waitForLog("0 expired login challenges and "));
}
