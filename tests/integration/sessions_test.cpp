// The end of a session through the real server: logout, a timeout and a role
// change take effect on the member's next request, not when the access token
// expires; ended tokens stay ended across a restart; a token without an
// expiry is refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "auth/jwt.h"
#include "chat_support.h"
#include "members_support.h"

using namespace zt;

namespace {

// The secret the harness writes into every test server's configuration.
const std::string kSecret = "test-secret-0123456789";

// An HS256 token with the given payload, signed like the server signs its own.
std::string signedToken(const std::string& payload) {
  const std::string signing = zerv::auth::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              zerv::auth::Base64URLEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." +
         zerv::auth::Base64URLEncode(std::string(reinterpret_cast<const char*>(mac), len));
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<TestServer>("[registration]\nopen = true\n");
    owner_ = registerUser(*srv_, "owner");
    member_ = registerUser(*srv_, "member");
    other_ = registerUser(*srv_, "other");
    auto list = srv_->get("/api/channels", bearer(owner_));
    ASSERT_EQ(list.status, 200) << list.body;
    channel_ = textOf(arrayOf(list).at(0), "id");
  }

  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return srv_->request(method, path, body, bearer(who));
  }
  HttpResponse post(const Session& who) {
    return call(who, "POST", "/api/channels/" + channel_ + "/messages", R"({"content":"hi"})");
  }
  static void expectEnded(const HttpResponse& r) {
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(errorText(r), "invalid or expired token");
  }

  std::unique_ptr<TestServer> srv_;
  Session owner_, member_, other_;
  std::string channel_;
};

TEST_F(SessionsTest, LogoutEndsTheAccessTokensAtOnceAndARestartKeepsThemEnded) {
  Session second = login(*srv_, member_.key);
  auto ws = listen(*srv_, member_);
  ASSERT_EQ(post(member_).status, 201);
  ASSERT_EQ(post(second).status, 201);

  ASSERT_EQ(call(member_, "POST", "/api/auth/logout").status, 200);
  EXPECT_TRUE(ws->closedByServer()) << "the connections go with the session";
  // Both logins' tokens are refused on the very next request, well before "exp".
  expectEnded(post(member_));
  expectEnded(post(second));
  expectEnded(srv_->get("/api/channels", bearer(second)));
  EXPECT_EQ(tryUpgrade(srv_->port(), "/api/ws?token=" + member_.accessToken, {}).first, 401);
  // Others keep working, and a login right after the logout (most likely in
  // the same second) gives a token that works at once.
  EXPECT_EQ(post(other_).status, 201);
  Session again = login(*srv_, member_.key);
  EXPECT_EQ(post(again).status, 201);
  EXPECT_EQ(srv_->get("/api/channels", bearer(again)).status, 200);

  // A restart does not bring the ended tokens back, nor end the new one.
  ASSERT_EQ(srv_->stop(), 0);
  srv_->start();
  expectEnded(post(member_));
  expectEnded(srv_->get("/api/channels", bearer(second)));
  EXPECT_EQ(post(again).status, 201);
  EXPECT_EQ(srv_->get("/api/channels", bearer(again)).status, 200);
}

TEST_F(SessionsTest, ATimeoutTakesEffectOnTheNextRequest) {
  auto ws = listen(*srv_, member_);
  ASSERT_EQ(post(member_).status, 201);
  auto t = call(owner_, "POST", "/api/users/" + member_.userID + "/timeout", R"({"duration":600})");
  ASSERT_EQ(t.status, 201) << t.body;

  // Out at once: no more posting, no connection, no new login.
  expectEnded(post(member_));
  EXPECT_TRUE(ws->closedByServer());
  auto refused = answer(*srv_, member_.key, nonceOf(challenge(*srv_, member_.publicKey)));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorText(refused).rfind("you are timed out (", 0), 0u) << refused.body;
  EXPECT_EQ(post(other_).status, 201) << "nobody else is touched";

  // Once the timeout is over the member logs in and posts again.
  SqlFile db(srv_->dbPath());
  db.exec("UPDATE timeouts SET expires_at = '2000-01-01 00:00:00' WHERE user_id = '" +
          member_.userID + "'");
  Session back = login(*srv_, member_.key);
  EXPECT_EQ(post(back).status, 201);
}

// Rights are read on every request: a role change is seen by the next one,
// also where the rank was remembered for earlier requests.
TEST_F(SessionsTest, ARoleChangeThatRemovesARightTakesEffectOnTheNextRequest) {
  // PermViewActivity at rank 5: the member may read the activity of those below.
  auto role = call(owner_, "POST", "/api/roles", R"({"name":"watch","permissions":2048})");
  ASSERT_EQ(role.status, 201) << role.body;
  const std::string roleID = textOf(jsonOf(role), "id");
  ASSERT_EQ(call(owner_, "PUT", "/api/users/" + member_.userID + "/roles/" + roleID).status, 200);
  const std::string activity = "/api/users/" + other_.userID + "/activity";
  ASSERT_EQ(call(member_, "GET", activity).status, 200);
  ASSERT_EQ(call(member_, "GET", activity).status, 200);

  // Moved below "everyone", the role no longer outranks the other member.
  ASSERT_EQ(call(owner_, "PATCH", "/api/roles/" + roleID, R"({"position":1000})").status, 200);
  auto below = call(member_, "GET", activity);
  EXPECT_EQ(below.status, 403);
  EXPECT_EQ(errorText(below), "cannot view activity of higher-ranked users");
  ASSERT_EQ(call(owner_, "PATCH", "/api/roles/" + roleID, R"({"position":5})").status, 200);
  EXPECT_EQ(call(member_, "GET", activity).status, 200);

  // Taken away, the right is gone on the next request.
  ASSERT_EQ(call(owner_, "DELETE", "/api/users/" + member_.userID + "/roles/" + roleID).status,
            200);
  auto gone = call(member_, "GET", activity);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(errorText(gone), "insufficient permissions");
}

TEST_F(SessionsTest, ATokenWithoutAnExpiryIsRefused) {
  const std::string claims = R"({"uid":")" + member_.userID + R"(","usr":"member","own":false)";
  const std::string now = std::to_string(unixNow());
  const std::string later = std::to_string(unixNow() + 600);
  // The same claims with an expiry pass, so only the missing "exp" refuses.
  EXPECT_EQ(
      srv_->get("/api/channels", bearer(signedToken(claims + R"(,"exp":)" + later + "}"))).status,
      200);
  expectEnded(srv_->get("/api/channels", bearer(signedToken(claims + "}"))));
  expectEnded(srv_->get("/api/channels", bearer(signedToken(claims + R"(,"iat":)" + now + "}"))));
  EXPECT_EQ(tryUpgrade(srv_->port(), "/api/ws?token=" + signedToken(claims + "}"), {}),
            (std::pair<int, std::string>{401, "invalid token\n"}));
}

}  // namespace
