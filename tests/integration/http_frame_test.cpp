// The frame every request passes: limiter, CORS, log, router, public routes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "harness.h"

using namespace zt;

namespace {

// Runs a live server on loopback and checks its answers exactly, down to the trailing newline and
// the status line. The FrameTest cases share one TestServer for the whole suite, so its log keeps
// growing from case to case and no test may assume a fresh one. Ordinary requests go through get()
// and request(); where the bytes on the wire or their timing matter, a test uses rawExchange or
// its own socket. The RateLimit tests build a server each through limitedServer, because they need
// a small bucket, and tell their clients apart by source address.
class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new TestServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static TestServer* server;
};
TestServer* FrameTest::server = nullptr;

}  // namespace

TEST_F(FrameTest, HealthAnswersOk) {
  auto r = server->get("/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The newline after the JSON is part of the contract, since the whole body is compared.
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  auto h = server->request("HEAD", "/api/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
}

TEST_F(FrameTest, ServerInfoAtApiAndRoot) {
  // Compared as text, so the alphabetical key order counts too. The final newline stands in an
  // ordinary literal because a raw one would keep the backslash and the n as two characters.
  const std::string want =
      R"({"description":"","game_servers_enabled":true,"hint":"Use ZERV client","icon_url":"",)"
      R"("name":"ZERV Server","stun_url":"","version":"2.0.0"})"
      "\n";
  EXPECT_EQ(server->get("/api/server").body, want);
  auto root = server->get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, want);
  // Only the exact root path gives the server info. An unknown path outside /api gets this
  // plain-text 404, while an unknown path under /api gets a 401, as ProtectedSideNeedsAToken
  // shows.
  EXPECT_EQ(server->get("/index.html").status, 404);
  EXPECT_EQ(server->get("/index.html").body, "404 page not found\n");
}

TEST_F(FrameTest, SourceRoutes) {
  auto r = server->get("/api/source");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "https://github.com/zerv-chat/zerv");
  auto info = server->get("/api/source/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body,
            "{\"license\":\"AGPL-3.0\",\"source_url\":\"https://github.com/zerv-chat/zerv\","
            "\"version\":\"2.0.0\"}\n");
}

TEST_F(FrameTest, RouterOwnAnswers) {
  // A known path with the wrong method gives 405 and lists what is allowed. Under /api this
  // differs: POST /api/health falls through to the token check and gives 401.
  auto r = server->request("POST", "/");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  EXPECT_EQ(r.header("allow"), "GET, HEAD");
  // The doubled slash is collapsed and the client is sent to the tidy path with its query intact:
  // /api//health?x=1 becomes /api/health?x=1.
  auto redirect = server->get("/api//health?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("location"), "/api/health?x=1");
  // The query goes back into the link as text, never as markup.
  auto markup = server->get("/api//health?a=\"><script>x</script>&b='");
  EXPECT_EQ(markup.status, 301);
  // All five special characters of the query must come back escaped: the double quote as &#34;,
  // the angle brackets as &lt; and &gt;, the ampersand as &amp; and the single quote as &#39;. An
  // unescaped double quote would end the href early.
  EXPECT_EQ(markup.body,
            "<a href=\"/api/health?a=&#34;&gt;&lt;script&gt;x&lt;/script&gt;&amp;b=&#39;\">"
            "Moved Permanently</a>.\n\n");
}

// A chunked body whose first chunk is the last one, its final CRLF arriving
// a byte at a time: once enough to stop a debug build of the parser.
TEST_F(FrameTest, ALastChunkSentByteByByteIsAnswered) {
  // A plain socket is used because the test has to decide where one write ends and the next
  // begins.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string pieces[] = {
      "POST /api/auth/challenge HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n",
      "\r", "\n"};
  for (const auto& p : pieces) {
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed assertion
    // instead of a SIGPIPE that ends the test process.
    ASSERT_EQ(::send(fd, p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
    // The pause lets the server read each piece on its own. Sent back to back, the pieces could be
    // merged by TCP and the split at the final CRLF would be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string answer;
  char buf[4096];
  // Reads until the server closes, which the request's "Connection: close" asks for; an error ends
  // the loop too.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // An empty body is not a challenge request; what matters is an answer.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  // A second request on a new connection shows that the process outlived the first one.
  EXPECT_EQ(server->get("/api/health").status, 200);
}

// The cases climb the token check step by step: no header, a header in the wrong form, then a
// well-formed header with a bad token. "bearer abc" fails on form because the scheme is matched
// with its capital letter. The first two cases also show that the check comes before any 404 or
// 405 under /api.
TEST_F(FrameTest, ProtectedSideNeedsAToken) {
  struct Case {
    const char* method;
    const char* path;
    std::map<std::string, std::string> headers;
    const char* body;
  } cases[] = {
      {"POST", "/api/health", {}, "{\"error\":\"missing authorization header\"}\n"},
      {"GET", "/api/nothing/here", {}, "{\"error\":\"missing authorization header\"}\n"},
      {"GET",
       "/api/channels",
       {{"Authorization", "bearer abc"}},
       "{\"error\":\"invalid authorization format\"}\n"},
      {"GET",
       "/api/channels",
       {{"Authorization", "Bearer not.a.token"}},
       "{\"error\":\"invalid or expired token\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = server->request(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, 401) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(FrameTest, CorsHeadersAndPreflight) {
  // The path does not exist and no token is sent, yet the answer is 204: a preflight is answered
  // before routing and authorization.
  auto pre = server->request("OPTIONS", "/no/such/path", "", {{"Origin", "https://app.example"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.header("access-control-allow-headers"),
            "Content-Type, Authorization, Upload-Offset");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre.header("access-control-expose-headers"), "Upload-Offset, Upload-Length");
  EXPECT_EQ(pre.header("access-control-max-age"), "86400");
  // Without an Origin header, OPTIONS still gets its 204 but no CORS headers.
  auto bare = server->request("OPTIONS", "/api/channels");
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(bare.header("access-control-allow-origin"), "");
  // The origin is not echoed or checked for form: even "x" is answered with "*".
  auto get = server->get("/api/health", {{"Origin", "x"}});
  EXPECT_EQ(get.header("access-control-allow-origin"), "*");
  EXPECT_EQ(server->get("/api/health").header("access-control-allow-origin"), "");
  auto log = server->log();
  EXPECT_EQ(log.find("OPTIONS"), std::string::npos) << "preflights are not logged";
}

TEST_F(FrameTest, RequestLogLine) {
  server->get("/api/source/info?secret=query");
  // The log line may appear after the client already has its answer, so the test waits for it
  // before matching the full format.
  ASSERT_TRUE(server->waitForLog("GET /api/source/info 200 "));
  // The units are alternatives in a group, not a character class, because "µ" takes more than one
  // byte in UTF-8 and std::regex on char matches single bytes.
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d GET /api/source/info 200 [0-9.]+(ms|µs|s)\n)");
  EXPECT_TRUE(std::regex_search(server->log(), line)) << server->log();
  EXPECT_EQ(server->log().find("secret=query"), std::string::npos);
}

TEST_F(FrameTest, MalformedRequestsGetACleanErrorAndTheServerStaysUp) {
  struct Case {
    // A std::string, because one case starts with a NUL byte that would end a C string at once.
    // Its explicit length of 8 covers four raw bytes and two CRLF pairs.
    std::string bytes;
    const char* wantStatusLine;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {std::string("\x00\x01\x02\xff\r\n\r\n", 8), "HTTP/1.1 400"},
      {"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"GET /api/health HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
      {"GET /api/users/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    auto out = rawExchange(server->port(), c.bytes);
    // Twelve characters are the version, a space and the code: "HTTP/1.1 400" is 8 + 1 + 3. The
    // reason phrase is left open.
    EXPECT_EQ(out.substr(0, 12), c.wantStatusLine) << out;
  }
  // A client that stalls mid-header does not hold anyone else up.
  std::thread staller([&] {
    rawExchange(server->port(), "GET /api/health HTTP/1.1\r\nHost:", std::chrono::seconds(2));
  });
  // Gives the stalled client time to connect and send its half header, so that the next request
  // really runs beside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server->get("/api/health").status, 200);
  // Joined before the last check, which therefore shows the server's state after the stalled
  // exchange has ended.
  staller.join();
  EXPECT_EQ(server->get("/api/health").status, 200);
}

TEST_F(FrameTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string two =
      "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/source/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Both requests go out together without waiting for the first answer. Finding both bodies in one
  // output proves that the connection was reused; the second request asks to close it, which ends
  // the exchange.
  auto out = rawExchange(server->port(), two);
  EXPECT_NE(out.find("{\"status\":\"ok\"}"), std::string::npos);
  EXPECT_NE(out.find("AGPL-3.0"), std::string::npos);
}

// The header of an answer, field by field, for each version and connection
// choice of the request: exactly what a client may rely on.
TEST_F(FrameTest, AnswerHeadersFollowTheVersionAndConnectionOfTheRequest) {
  const std::string body = "{\"status\":\"ok\"}\n";
  // The body is 15 characters of JSON and a newline, so the expected line is "Content-Length: 16".
  const std::string len = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    std::string request;
    std::string statusLine, connection;  // connection: the expected line, or "" for none
    bool withBody;
  } cases[] = {
      {"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "Connection: close\r\n", true},
      {"GET /api/health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "", true},
      {"HEAD /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "Connection: close\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string out = rawExchange(server->port(), c.request);
    const size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    // Keeps the CRLF of the last header line but drops the blank line. Every line then ends in
    // CRLF, so the searches below match a field wherever it stands in the header.
    const std::string head = out.substr(0, end + 2);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.statusLine);
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\n" + len), std::string::npos) << "HEAD gives the GET's length too";
    // Checks presence in both directions: the plain HTTP/1.0 case must have no Connection line at
    // all.
    EXPECT_EQ(head.find("Connection:") != std::string::npos, !c.connection.empty()) << head;
    if (!c.connection.empty()) {
      EXPECT_NE(head.find(c.connection), std::string::npos);
    }
    // The body starts four bytes after the match, past both CRLF pairs. For HEAD nothing may
    // follow, although the length was announced.
    EXPECT_EQ(out.substr(end + 4), c.withBody ? body : "");
  }
  // HTTP/1.0 asking to keep the connection: it is kept and said so; the
  // next request on it is answered.
  const std::string out =
      rawExchange(server->port(),
                  "GET /api/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                  "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << out;
  // Only the second request speaks HTTP/1.1, so this status line shows that the connection stayed
  // open after the HTTP/1.0 answer.
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
}

namespace {
// A server whose limiter uses the given settings (the harness raises them otherwise).
std::unique_ptr<TestServer> limitedServer(const std::string& rate, int burst) {
  // Built without starting it, because its port and database path go into the configuration, which
  // must be on disk before start(). The rate is passed as text so that it lands in the file
  // exactly as written.
  auto s = std::make_unique<TestServer>("", false);
  s->dir().write("zerv.toml",
                 "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(s->port()) +
                     "\n[auth]\njwt_secret = \"x\"\n[database]\npath = \"" + s->dbPath().string() +
                     "\"\n[ratelimit]\nrequests_per_second = " + rate +
                     "\nburst = " + std::to_string(burst) + "\n");
  s->start();  // start() spends requests from 127.0.0.1; the tests use other source addresses
  return s;
}
}  // namespace

TEST(RateLimit, BurstIsSpentThenRefusedWithoutATrace) {
  // A refill rate slow enough that timing cannot add a token during the test.
  auto s = limitedServer("0.001", 30);
  const std::string src = "127.0.0.2";
  int ok = 0;
  HttpResponse last;
  // One request more than the burst: 30 succeed and the 31st is left in `last` as the refusal. At
  // 0.001 tokens a second, a new one would take 1000 seconds.
  for (int i = 0; i < 31; ++i) {
    last = httpRequest(s->port(), "GET", "/api/health", "", {{"Origin", "x"}}, src);
    if (last.status == 200) ++ok;
  }
  EXPECT_EQ(ok, 30);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.body, "{\"error\":\"rate limit exceeded\"}\n");
  EXPECT_EQ(last.header("access-control-allow-origin"), "") << "refusals get no CORS headers";
  EXPECT_EQ(httpRequest(s->port(), "GET", "/api/health", "", {}, "127.0.0.3").status, 200)
      << "buckets are per address";
  // The spaces limit the match to the status column, so a 429 inside a time or a path does not
  // count.
  EXPECT_EQ(s->log().find(" 429 "), std::string::npos) << "refusals are not logged";
}

TEST(RateLimit, TokensRefillOverTime) {
  // The bucket holds a single token. The first request spends it, the second comes well within a
  // second and is refused, and 1100 ms at one token a second is enough for the third, with 100 ms
  // to spare.
  auto s = limitedServer("1.0", 1);
  const std::string src = "127.0.0.4";
  EXPECT_EQ(httpRequest(s->port(), "GET", "/api/health", "", {}, src).status, 200);
  EXPECT_EQ(httpRequest(s->port(), "GET", "/api/health", "", {}, src).status, 429);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(httpRequest(s->port(), "GET", "/api/health", "", {}, src).status, 200);
}
