/*
 * Checks routing through two routers: a public one that answers some paths itself, and a second
 * one mounted under /api/ that gets the rest. The handlers echo their name and path parameters,
 * and resolve() turns any match into one string, marked with "[auth] " when it went through the
 * mount. A single table can thus compare the chosen handler, its parameters, the allowed methods
 * and redirects. The remaining tests cover log redaction, refused patterns and path cleaning.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "util/response.h"

using namespace zerv;

namespace {

// The answer is the name followed by each parameter in the order the router stored them, such as
// "AssignRole userId=u1 roleId=r2". The name is captured by value because the handler outlives
// this call.
Handler named(std::string name) {
  return [name](Request& r) {
    std::string body = name;
    for (const auto& [k, v] : r.params) body += " " + std::string(k) + "=" + v;
    return util::Text(200, body);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prot = std::make_shared<Router>();
    prot->handle("GET /api/users", named("ListUsers"));
    prot->handle("GET /api/users/{id}", named("GetUser"));
    // This literal path exists for PATCH only. GET /api/users/me therefore falls to GetUser with
    // id=me, and PATCH on any other id is a 405 that lists GET and HEAD.
    prot->handle("PATCH /api/users/me", named("UpdateMe"));
    prot->handle("GET /api/users/{userId}/roles", named("GetUserRoles"));
    prot->handle("PUT /api/users/{userId}/roles/{roleId}", named("AssignRole"));
    prot->handle("DELETE /api/users/{userId}/roles/{roleId}", named("RemoveRole"));
    prot->handle("POST /api/channels", named("CreateChannel"));
    prot->handle("GET /api/channels", named("ListChannels"));
    prot->handle("POST /api/channels/reorder", named("Reorder"));
    prot->handle("GET /api/channels/{id}", named("GetChannel"));
    // HEAD is registered by itself here, without a GET, so a GET on this path gets a 405 with
    // "HEAD, PATCH".
    prot->handle("HEAD /api/upload/{id}", named("UploadStatus"));
    prot->handle("PATCH /api/upload/{id}", named("UploadChunk"));

    pub.handle("GET /api/health", named("Health"));
    // A pattern that ends in a slash covers everything below it: a/b.png is served although it has
    // two more segments, and no parameter is set.
    pub.handle("GET /api/uploads/", named("ServeUpload"));
    pub.handle("POST /api/webhooks/{id}/{token}", named("WebhookSend"), [] {
      RouteOptions o;
      o.redact = {"token"};
      return o;
    }());
    // The mount takes whatever no public route matches by both method and path. POST /api/health
    // is therefore a 404 from the mounted router, not a 405 from the public one.
    pub.mount("/api/", prot, nullptr);
    // {$} matches the bare "/" only; without it the pattern would cover every path, and
    // /index.html would reach Root instead of being a 404.
    pub.handle("GET /{$}", named("Root"));
  }

  std::string resolve(std::string_view method, std::string_view path) {
    auto m = pub.match(method, path);
    switch (m.kind) {
      case RouteMatch::Found: {
        Request r;
        r.params = m.params;
        // The handler is really run, so the parameters of the match have to be copied into the
        // request first.
        std::string body = m.route->handler(r).body;
        body.pop_back();  // trailing newline of the text answer
        return (m.mount ? "[auth] " : "") + body;
      }
      case RouteMatch::NotFound:
        return std::string(m.mount ? "[auth] " : "") + "404";
      case RouteMatch::MethodNotAllowed:
        return std::string(m.mount ? "[auth] " : "") + "405 " + m.allow;
      case RouteMatch::Redirect:
        return "301 " + m.location;
      case RouteMatch::BadRequest:
        return "400";
    }
    return "?";
  }

  Router pub;
  std::shared_ptr<Router> prot;
};

}  // namespace

// HEAD is served by a GET route, and an allow list with GET names HEAD too, in alphabetical order.
// The path is split into segments before it is decoded: a%2Fb stays one segment and arrives as
// id=a/b, while the broken escape a%zz is a 400. Paths with double slashes or dots are redirected
// to their clean form before the mount is consulted.
TEST_F(RouterTest, ResolvesLikeTheRouteTable) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"GET", "/api/health", "Health"},
      {"HEAD", "/api/health", "Health"},
      {"POST", "/api/health", "[auth] 404"},
      {"GET", "/", "Root"},
      {"HEAD", "/", "Root"},
      {"POST", "/", "405 GET, HEAD"},
      {"GET", "/index.html", "404"},
      {"GET", "/api/users/me", "[auth] GetUser id=me"},
      {"PATCH", "/api/users/me", "[auth] UpdateMe"},
      {"PATCH", "/api/users/other", "[auth] 405 GET, HEAD"},
      {"GET", "/api/users/u1/roles", "[auth] GetUserRoles userId=u1"},
      {"GET", "/api/users/u1", "[auth] GetUser id=u1"},
      {"PUT", "/api/users/u1/roles/r2", "[auth] AssignRole userId=u1 roleId=r2"},
      {"POST", "/api/users/u1/roles/r2", "[auth] 405 DELETE, PUT"},
      {"POST", "/api/channels/reorder", "[auth] Reorder"},
      {"GET", "/api/channels/reorder", "[auth] GetChannel id=reorder"},
      {"PUT", "/api/channels", "[auth] 405 GET, HEAD, POST"},
      {"HEAD", "/api/upload/x", "[auth] UploadStatus id=x"},
      {"GET", "/api/upload/x", "[auth] 405 HEAD, PATCH"},
      {"GET", "/api/uploads/a/b.png", "ServeUpload"},
      {"GET", "/api/uploads/", "ServeUpload"},
      {"POST", "/api/webhooks/w1/secret", "WebhookSend id=w1 token=secret"},
      {"GET", "/api/webhooks/w1/secret", "[auth] 404"},
      {"GET", "/api/nothing", "[auth] 404"},
      {"GET", "/api/users/", "[auth] 404"},
      {"GET", "/api//health", "301 /api/health"},
      {"GET", "/api/./health", "301 /api/health"},
      {"GET", "/api/x/../health", "301 /api/health"},
      {"GET", "/api/users/a%2Fb", "[auth] GetUser id=a/b"},
      {"GET", "/api/users/a%zz", "400"},
      {"GET", "nopath", "400"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve(c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST_F(RouterTest, RedactsSecretSegmentsInLogPath) {
  auto m = pub.match("POST", "/api/webhooks/w1/s3cr3t");
  ASSERT_EQ(m.kind, RouteMatch::Found);
  // Only the segment bound to a parameter named in redact is replaced; w1, bound to id, stays
  // readable.
  EXPECT_EQ(logPath("/api/webhooks/w1/s3cr3t", m.route), "/api/webhooks/w1/REDACTED");
  auto h = pub.match("GET", "/api/health");
  EXPECT_EQ(logPath("/api/health", h.route), "/api/health");
}

TEST(RouterRegistration, RefusesDuplicatesAndMalformedPatterns) {
  Router r;
  r.handle("GET /a/{id}", named("x"));
  EXPECT_THROW(r.handle("GET /a/{id}", named("y")), std::invalid_argument);
  // The extra segment makes this a different pattern, so it does not clash with /a/{id}.
  EXPECT_NO_THROW(r.handle("GET /a/{other}/b", named("y")));
  EXPECT_THROW(r.handle("GET nopath", named("y")), std::invalid_argument);
  // The same path under another method is no duplicate.
  EXPECT_NO_THROW(r.handle("POST /a/{id}", named("y")));
}

// A ".." at the root has nothing left to remove: in /a/../../b the first one drops a, the second
// does nothing, and /b remains. A trailing slash in the input is kept, and an empty path becomes
// "/".
TEST(CleanPath, RemovesDotsAndDoubleSlashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/", "/"},           {"//", "/"},       {"/a//b", "/a/b"},  {"/a/./b/", "/a/b/"},
               {"/a/../../b", "/b"}, {"/a/b/..", "/a"}, {"/api/", "/api/"}, {"", "/"}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}
