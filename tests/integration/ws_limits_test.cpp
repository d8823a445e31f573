// WebSocket upgrades through the real server: the bound on one user's
// connections, and the request log of upgrades the library refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "harness.h"
#include "ws_client.h"

using namespace zt;

namespace {

const std::pair<int, std::string> kRefused{429, "too many connections\n"};

WsClient::Options withToken(const Session& s) {
  WsClient::Options o;
  o.token = s.accessToken;
  return o;
}

// Connects once the server has given back a place that was just freed: the
// close reaches it a moment after the client's.
std::unique_ptr<WsClient> connectOnceFree(const TestServer& srv, const Session& s) {
  for (int i = 0; i < 250; ++i) {
    try {
      return std::make_unique<WsClient>(srv.port(), withToken(s));
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ADD_FAILURE() << "the freed place never came back";
  return nullptr;
}

TEST(WsLimits, AUserHoldsAtMostSixteenConnections) {
  TestServer srv("[registration]\nopen = true\n");
  Session alice = registerUser(srv, "alice");
  Session bob = registerUser(srv, "bob");

  std::vector<std::unique_ptr<WsClient>> conns;
  for (int i = 0; i < 16; ++i)
    ASSERT_NO_THROW(conns.push_back(std::make_unique<WsClient>(srv.port(), withToken(alice))))
        << "connection " << i + 1;
  EXPECT_EQ(tryUpgrade(srv.port(), "/api/ws?token=" + alice.accessToken, {}), kRefused);
  EXPECT_TRUE(srv.waitForLog("GET /api/ws 429 "));
  // The bound is per user, and the sixteen open ones keep working.
  WsClient b(srv.port(), withToken(bob));
  EXPECT_TRUE(conns.back()->waitFor("presence.update"));

  // Closing one frees its place, for one connection only.
  conns.front()->close();
  conns.front() = connectOnceFree(srv, alice);
  ASSERT_TRUE(conns.front());
  EXPECT_TRUE(conns.front()->waitFor("presence.update"));
  EXPECT_EQ(tryUpgrade(srv.port(), "/api/ws?token=" + alice.accessToken, {}), kRefused);
}

// The harness writes the [server] section itself: the line goes into it.
void startWithServerLine(TestServer& srv, const std::string& line) {
  std::stringstream toml;
  toml << std::ifstream(srv.dir().path() / "zerv.toml").rdbuf();
  std::string text = toml.str();
  const std::string section = "[server]\n";
  text.insert(text.find(section) + section.size(), line + "\n");
  srv.dir().write("zerv.toml", text);
  srv.start();
}

TEST(WsLimits, AFailedUpgradeIsLoggedWithTheStatusSentAndFreesItsPlace) {
  TestServer srv("[registration]\nopen = true\n", false);
  startWithServerLine(srv, "max_connections_per_user = 2");
  Session alice = registerUser(srv, "alice");
  const std::string target = "/api/ws?token=" + alice.accessToken;

  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {{{"Sec-WebSocket-Version", "8"}}, 426},
      {{{"Upgrade", "h2c"}}, 400},
      {{{"Sec-WebSocket-Key", std::string(40, 'k')}}, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tryUpgrade(srv.port(), target, c.headers).first, c.status);
    EXPECT_TRUE(srv.waitForLog("GET /api/ws " + std::to_string(c.status) + " ")) << c.status;
  }
  EXPECT_TRUE(srv.waitForLog("ws: upgrade failed: "));
  EXPECT_EQ(srv.log().find("GET /api/ws 101 "), std::string::npos)
      << "no refused upgrade is logged as switched";

  // The refused upgrades held no place: the configured two still connect.
  WsClient first(srv.port(), withToken(alice));
  WsClient second(srv.port(), withToken(alice));
  EXPECT_TRUE(srv.waitForLog("GET /api/ws 101 "));
  EXPECT_EQ(tryUpgrade(srv.port(), target, {}), kRefused);
}

}  // namespace
