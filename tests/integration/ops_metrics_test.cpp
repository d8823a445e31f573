// The opt-in metrics listener: its own address, Prometheus text, counts that
// follow the traffic, and nothing that identifies a user.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "auth_client.h"
#include "chat_support.h"
#include "harness.h"

using namespace zt;
namespace json = boost::json;

namespace {

// The newline on both sides makes this a whole-line match, so a counter of 3 is not satisfied by
// 30 or 13. A line at the very start of the text, or a last one without its newline, is not found.
bool hasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// The value of the first sample line starting with `prefix` ("name{labels}"), or -1.
double sample(const std::string& text, const std::string& prefix) {
  // The space after the prefix ends the name, so "zerv_x" does not hit "zerv_x_count 5". A sample
  // with labels is found only when the prefix spells out all of its labels.
  auto at = text.find("\n" + prefix + " ");
  if (at == std::string::npos) return -1;
  // `at` points at the newline, so the value begins after it, the prefix and one space. stod stops
  // at the end of the number and throws if none is there.
  return std::stod(text.substr(at + prefix.size() + 2));
}

}  // namespace

TEST(Metrics, OwnListenerCountsRequestsConnectionsAndWritesWithoutUserIds) {
  const int mport = freePort();
  TestServer s(
      "[registration]\nopen = true\n[metrics]\nenabled = true\nhost = \"127.0.0.1\"\nport = " +
      std::to_string(mport) + "\n");
  EXPECT_TRUE(s.waitForLog("Metrics listening on 127.0.0.1:" + std::to_string(mport))) << s.log();

  Session owner = registerUser(s, "owner");
  auto channels = s.get("/api/channels", bearer(owner));
  ASSERT_EQ(channels.status, 200);
  const std::string channel(json::parse(channels.body).as_array().at(0).at("id").as_string());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(s.request("POST", "/api/channels/" + channel + "/messages", R"({"content":"hi"})",
                        bearer(owner))
                  .status,
              201);
  }
  EXPECT_EQ(s.get("/api/users/" + owner.userID + "/roles", bearer(owner)).status, 200);
  EXPECT_EQ(s.get("/no/such/" + owner.userID).status, 404);
  auto ws = listen(s, owner);

  // The owner's arrival may wait a moment on the hub's queue for company
  // before it goes out; the figures are read once it has.
  auto r = httpRequest(mport, "GET", "/metrics", "", {});
  for (int i = 0; i < 100 && r.status == 200 && sample(r.body, "zerv_hub_queue_depth") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = httpRequest(mport, "GET", "/metrics", "", {});
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = r.body;
  EXPECT_TRUE(hasLine(
      m,
      R"(zerv_http_requests_total{method="POST",route="/api/channels/{id}/messages",status="201"} 3)"))
      << m;
  EXPECT_TRUE(hasLine(
      m,
      R"(zerv_http_requests_total{method="GET",route="/api/users/{userId}/roles",status="200"} 1)"))
      << m;
  EXPECT_TRUE(
      hasLine(m, R"(zerv_http_requests_total{method="GET",route="unmatched",status="404"} 1)"))
      << m;
  EXPECT_EQ(
      sample(
          m,
          R"(zerv_http_request_duration_seconds_count{method="POST",route="/api/channels/{id}/messages"})"),
      3);
  EXPECT_EQ(sample(m, "zerv_websocket_connections"), 1) << m;
  EXPECT_EQ(sample(m, "zerv_hub_queue_depth"), 0);
  EXPECT_EQ(sample(m, "zerv_websocket_dropped_total"), 0);
  EXPECT_EQ(sample(m, "zerv_uploads_in_progress"), 0);
  // Registration and three messages at least went through the writer.
  EXPECT_GE(sample(m, "zerv_db_write_duration_seconds_count"), 4) << m;
  // Route patterns only: no identifier of a user, channel or message.
  EXPECT_EQ(m.find(owner.userID), std::string::npos);
  EXPECT_EQ(m.find(channel), std::string::npos);
  EXPECT_EQ(m.find(owner.username), std::string::npos);

  // Anything but /metrics is not found there, and the public listener has no metrics.
  EXPECT_EQ(httpRequest(mport, "GET", "/", "", {}).status, 404);
  EXPECT_EQ(httpRequest(mport, "POST", "/metrics", "", {}).status, 405);
  EXPECT_EQ(s.get("/metrics").status, 404);
  EXPECT_EQ(s.get("/api/metrics").status, 401);

  ws.reset();
  for (int i = 0; i < 100 && sample(httpRequest(mport, "GET", "/metrics", "", {}).body,
                                    "zerv_websocket_connections") != 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(
      sample(httpRequest(mport, "GET", "/metrics", "", {}).body, "zerv_websocket_connections"), 0);
}

TEST(Metrics, OffByDefault) {
  TestServer s;
  EXPECT_EQ(s.log().find("Metrics listening"), std::string::npos) << s.log();
  EXPECT_EQ(s.get("/metrics").status, 404);
}

// The first server holds its port for the whole test, and the second is told to use it for
// metrics. Its own [server] port is a free one, so the metrics bind is the only one that collides.
TEST(Metrics, TakenMetricsPortIsFatalWithAHint) {
  TestServer first;
  TempDir dir;
  dir.write("zerv.toml", "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(freePort()) +
                             "\n[auth]\njwt_secret = \"s\"\n[metrics]\nenabled = true\nport = " +
                             std::to_string(first.port()) + "\n");
  auto r = runServer(dir.path(), {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.log.find("Metrics server failed: listen tcp 127.0.0.1:" +
                       std::to_string(first.port()) + ": bind: address already in use"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("set [metrics] port in zerv.toml"), std::string::npos) << r.log;
}
