// Request bodies against route limits: a buffered route judges a body by its
// own limit (not a parser default), and a streamed route reads the body as it
// arrives and still answers when it stops reading early.
#include <gtest/gtest.h>

#include "auth_client.h"
#include "files_support.h"
#include "harness.h"

using namespace zt;

namespace {

TEST(BodyLimits, BufferedRoutesUseTheirOwnLimit) {
  TestServer srv("[registration]\nopen = true\n");
  // 2 MiB of JSON reaches its handler, which judges it (the parser's 1 MiB
  // default used to refuse it first with a plain 400).
  std::string big = "{\"public_key\":\"" + std::string(2 * 1048576, 'a') + "\"}";
  auto r = srv.request("POST", "/api/auth/challenge", big, {{"Content-Type", "application/json"}});
  EXPECT_NE(r.body, "400 Bad Request\n");
  EXPECT_EQ(r.header("content-type"), "application/json");

  // A declared length over the route's limit is refused before any of it is read.
  auto out = rawExchange(srv.port(),
                         "POST /api/auth/challenge HTTP/1.1\r\nHost: x\r\nContent-Length: "
                         "40000000\r\n\r\n");
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 413") << out;
  EXPECT_NE(out.find("{\"error\":\"request body too large\"}"), std::string::npos) << out;
}

TEST(BodyLimits, StreamedRouteAnswersBeforeReadingTheBodyAndKeepsTheConnection) {
  TestServer srv("[registration]\nopen = true\n");
  auto owner = registerUser(srv, "owner");
  auto member = registerUser(srv, "member");
  // Refused before the body is read (not the owner): the body is still read
  // past, so both requests on one connection get their answers.
  std::string body = multipartBody({{"file", png(100 * 1024), "i.png"}});
  std::string one = "POST /api/server/icon HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    member.accessToken +
                    "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string two = "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto out = rawExchange(srv.port(), one + two);
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 403") << out.substr(0, 200);
  EXPECT_NE(out.find("owner only"), std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << "the next request on the connection";
}

}  // namespace
