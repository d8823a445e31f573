// The Prometheus text the metrics listener serves.
#include "ops/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace zerv::ops {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Records requests and writes in the shared Metrics instance, renders them as text and looks for
// exact lines in it. The instance outlives a test and keeps adding up, so the fixture resets it
// before and after each one. Gauges are not recorded but handed to render by the caller. Lines are
// matched whole, between two newlines or at the very start, so an expected count of 2 is not met
// by 25.
bool hasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

class MetricsRender : public ::testing::Test {
 protected:
  void SetUp() override { Metrics::instance().reset(); }
  void TearDown() override { Metrics::instance().reset(); }
};

TEST_F(MetricsRender, RequestsAreCountedByMethodRoutePatternAndStatus) {
  auto& m = Metrics::instance();
  m.observeRequest("GET", "GET /api/channels/{id}/messages", 200, microseconds(300));
  m.observeRequest("GET", "GET /api/channels/{id}/messages", 200, milliseconds(3));
  m.observeRequest("GET", "GET /api/channels/{id}/messages", 404, milliseconds(20));
  // HEAD is a series of its own even on a GET route, so this request must not raise the GET
  // counts.
  m.observeRequest("HEAD", "GET /api/channels/{id}/messages", 200, microseconds(100));
  // No route: the path is never a label, whatever identifiers it holds.
  m.observeRequest("GET", "", 404, microseconds(50));
  // An unknown method is reported as OTHER, so clients cannot create new series by inventing
  // method names.
  m.observeRequest("BREW", "", 405, microseconds(50));
  const std::string text = m.render({});

  EXPECT_TRUE(hasLine(
      text,
      R"(zerv_http_requests_total{method="GET",route="/api/channels/{id}/messages",status="200"} 2)"))
      << text;
  EXPECT_TRUE(hasLine(
      text,
      R"(zerv_http_requests_total{method="GET",route="/api/channels/{id}/messages",status="404"} 1)"));
  EXPECT_TRUE(hasLine(
      text,
      R"(zerv_http_requests_total{method="HEAD",route="/api/channels/{id}/messages",status="200"} 1)"));
  EXPECT_TRUE(
      hasLine(text, R"(zerv_http_requests_total{method="GET",route="unmatched",status="404"} 1)"));
  EXPECT_TRUE(hasLine(
      text, R"(zerv_http_requests_total{method="OTHER",route="unmatched",status="405"} 1)"));

  // Buckets are cumulative: 0.3ms <= 0.0005; 3ms <= 0.005; 20ms <= 0.025.
  const std::string h =
      R"(zerv_http_request_duration_seconds_bucket{method="GET",route="/api/channels/{id}/messages",le=)";
  // The duration series has no status label, so the two 200s and the 404 fall into one histogram.
  // The HEAD request of 0.1 ms is kept apart by its method, otherwise this bucket would hold 2.
  EXPECT_TRUE(hasLine(text, h + R"("0.0005"} 1)")) << text;
  EXPECT_TRUE(hasLine(text, h + R"("0.0025"} 1)"));
  EXPECT_TRUE(hasLine(text, h + R"("0.005"} 2)"));
  EXPECT_TRUE(hasLine(text, h + R"("0.025"} 3)"));
  EXPECT_TRUE(hasLine(text, h + R"("+Inf"} 3)"));
  EXPECT_TRUE(hasLine(
      text,
      R"(zerv_http_request_duration_seconds_count{method="GET",route="/api/channels/{id}/messages"} 3)"));
  // The sum is in seconds: 0.0003 + 0.003 + 0.02 = 0.0233.
  EXPECT_TRUE(hasLine(
      text,
      R"(zerv_http_request_duration_seconds_sum{method="GET",route="/api/channels/{id}/messages"} 0.0233)"));
}

TEST_F(MetricsRender, GaugesAndDatabaseWritesAppearWithTypes) {
  auto& m = Metrics::instance();
  // 2 ms fits the 0.0025 bucket, and 30 ms first fits 0.05. Buckets are cumulative, so that one
  // shows 2, and the sum is 0.002 + 0.03 = 0.032.
  m.observeWrite(milliseconds(2));
  m.observeWrite(milliseconds(30));
  Metrics::Gauges g;
  g.clients = 7;
  g.broadcastQueued = 3;
  // Handed over with the gauges but rendered as a counter, since dropped connections only add up.
  g.droppedFull = 2;
  g.uploadsInProgress = 4;
  const std::string text = m.render(g);
  for (const char* line :
       {"# TYPE zerv_websocket_connections gauge", "zerv_websocket_connections 7",
        "# TYPE zerv_websocket_dropped_total counter", "zerv_websocket_dropped_total 2",
        "# TYPE zerv_hub_queue_depth gauge", "zerv_hub_queue_depth 3",
        "# TYPE zerv_uploads_in_progress gauge", "zerv_uploads_in_progress 4",
        "# TYPE zerv_http_requests_total counter",
        "# TYPE zerv_db_write_duration_seconds histogram",
        R"(zerv_db_write_duration_seconds_bucket{le="0.0025"} 1)",
        R"(zerv_db_write_duration_seconds_bucket{le="0.05"} 2)",
        "zerv_db_write_duration_seconds_count 2", "zerv_db_write_duration_seconds_sum 0.032"}) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
  // The Prometheus text format requires the last line to end with a newline too.
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(MetricsRender, RouteLabelsAreEscaped) {
  // The label drops the method in front of the path. A quote or backslash in it gets a backslash
  // before it, or it would end the label value early.
  Metrics::instance().observeRequest("GET", "GET /a\"b\\c", 200, microseconds(1));
  const std::string text = Metrics::instance().render({});
  EXPECT_NE(text.find(R"(route="/a\"b\\c")"), std::string::npos) << text;
}

}  // namespace
}  // namespace zerv::ops
