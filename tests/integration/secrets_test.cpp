// A session that touches every kind of secret the server handles: none of
// them may appear in what the server writes to standard error, whether the
// requests succeed or fail.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "auth_client.h"
#include "harness.h"
#include "lan_support.h"
#include "sql_file.h"
#include "ws_client.h"

using namespace zt;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

std::string member(const HttpResponse& r, const char* key) {
  auto v = json::parse(r.body);
  return std::string(v.at(key).as_string());
}

}  // namespace

TEST(Secrets, NoSecretReachesTheLog) {
  LanEnv env;
  TestServer srv(kLanToml);
  std::vector<std::pair<std::string, std::string>> secrets = {
      {"JWT secret", "test-secret-0123456789"}};
  auto keep = [&](const std::string& what, const std::string& value) {
    ASSERT_FALSE(value.empty()) << what;
    secrets.emplace_back(what, value);
  };

  // Login: the nonce, the access and refresh tokens, and a rotation.
  Key key;
  auto ch = challenge(srv, key.publicKey(), "owner");
  const std::string nonce = nonceOf(ch);
  keep("registration nonce", nonce);
  auto owner = sessionOf(answer(srv, key, nonce), key);
  keep("access token", owner.accessToken);
  keep("refresh token", owner.refreshToken);
  auto again = challenge(srv, key.publicKey());
  keep("login nonce", nonceOf(again));
  // A wrong answer to a challenge, then a good login.
  EXPECT_EQ(verify(srv, key.publicKey(), nonceOf(again), std::string(128, '0')).status, 401);
  auto relog = login(srv, key);
  keep("second access token", relog.accessToken);
  auto rotated = refresh(srv, owner.refreshToken);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  auto renewed = sessionOf(rotated, key);
  keep("rotated refresh token", renewed.refreshToken);
  // The spent refresh token is refused (and must not be logged either).
  EXPECT_EQ(refresh(srv, owner.refreshToken).status, 401);

  // Tokens on protected routes, in the header and in WebSocket query strings.
  EXPECT_EQ(srv.get("/api/users", bearer(renewed)).status, 200);
  EXPECT_EQ(srv.get("/api/users", {{"Authorization", "bearer " + renewed.accessToken}}).status,
            401);
  EXPECT_EQ(srv.get("/api/nope?token=" + renewed.accessToken, bearer(renewed)).status, 404);
  {
    WsClient::Options o;
    o.token = renewed.accessToken;
    o.inQuery = true;
    WsClient ws(srv.port(), o);
    ASSERT_TRUE(ws.waitFor("presence.update"));
  }
  EXPECT_EQ(tryUpgrade(srv.port(), "/api/ws?token=" + renewed.accessToken + "x", {}).first, 401);

  // Webhooks: the token in the path of the public send route, right and wrong.
  auto chan = srv.request("POST", "/api/channels", R"({"name":"hooks"})", bearer(renewed));
  ASSERT_EQ(chan.status, 201) << chan.body;
  auto hook =
      srv.request("POST", "/api/webhooks",
                  R"({"channel_id":")" + member(chan, "id") + R"(","name":"ci"})", bearer(renewed));
  ASSERT_EQ(hook.status, 201) << hook.body;
  const std::string hookID = member(hook, "id"), hookToken = member(hook, "token");
  keep("webhook token", hookToken);
  EXPECT_EQ(srv.request("POST", "/api/webhooks/" + hookID + "/" + hookToken,
                        R"({"content":"build passed"})")
                .status,
            201);
  EXPECT_EQ(srv.request("POST", "/api/webhooks/" + hookID + "/" + hookToken, "garbage").status,
            400);
  std::string wrong = hookToken;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  keep("wrong webhook token", wrong);
  EXPECT_EQ(
      srv.request("POST", "/api/webhooks/" + hookID + "/" + wrong, R"({"content":"x"})").status,
      404);

  // LAN: the WireGuard private key goes to the fake `wg` and nowhere else.
  {
    SqlFile db(srv.dbPath());
    keep("WireGuard private key", db.one("SELECT value FROM server_settings WHERE key = "
                                         "'wg_private_key'"));
  }
  auto party = createParty(srv, renewed, "friday");
  EXPECT_EQ(join(srv, renewed, party, wgKey()).status, 200);
  EXPECT_EQ(leave(srv, renewed, party).status, 200);

  EXPECT_EQ(srv.request("POST", "/api/auth/logout", "", bearer(renewed)).status, 200);
  // A logged-out refresh token, refused.
  EXPECT_EQ(refresh(srv, renewed.refreshToken).status, 401);

  ASSERT_EQ(srv.stop(SIGTERM), 0);
  const std::string log = srv.log();
  ASSERT_NE(log.find("POST /api/webhooks/"), std::string::npos) << "the session was logged";
  for (const auto& [what, value] : secrets)
    EXPECT_EQ(log.find(value), std::string::npos) << what << " appears in the log:\n" << log;
}
