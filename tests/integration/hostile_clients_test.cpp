// Hostile and broken clients against the real server: connections that stay
// silent or trickle a header, requests over the limits, a WebSocket client
// that never reads, pipelined requests and half-closed sockets. Every case
// checks that an ordinary client is served meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "harness.h"
#include "ws_client.h"

using namespace zt;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

// How long an ordinary request may take while the server is under attack. A
// liveness bound for a sanitizer build on a busy machine, not a timing test.
constexpr auto kServedWithin = 5s;

// Sets an environment variable for the servers started in one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// A plain loopback connection, closed at destruction.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      ::close(fd_);
      throw std::runtime_error("connect: " + std::string(strerror(e)));
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), closed_(o.closed_) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }

  bool sendAll(std::string_view bytes) const {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Whether the server has closed the connection, without waiting. Anything
  // the server sent first is read and dropped.
  bool closedByServer() {
    if (closed_) return true;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return closed_;
    }
  }

  // Reads until the server closes or the timeout passes.
  std::string readToClose(std::chrono::milliseconds timeout = 5s) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    char buf[16384];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, std::max<int>(1, static_cast<int>(left.count()))) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// Raises the soft descriptor limit to the hard one (the server, a child of
// this process, inherits it) and returns the soft limit now in force.
rlim_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
    (void)::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// An ordinary client gets its answer, within the liveness bound.
void expectServed(const TestServer& srv, const std::string& when) {
  auto t0 = Clock::now();
  HttpResponse r;
  try {
    r = srv.get("/api/health");
  } catch (const std::exception& e) {
    ADD_FAILURE() << when << ": " << e.what();
    return;
  }
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.status, 200) << when;
  EXPECT_LT(took, kServedWithin)
      << when << ": an ordinary request took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

struct Answer {
  int status = 0;
  std::string body;
  bool keepAlive = false;
};

// Splits the bytes a server sent into its answers, in order.
std::vector<Answer> parseAnswers(const std::string& raw) {
  std::vector<Answer> out;
  beast::flat_buffer buf;
  auto mb = buf.prepare(raw.size());
  std::memcpy(mb.data(), raw.data(), raw.size());
  buf.commit(raw.size());
  while (buf.size() > 0) {
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    beast::error_code ec;
    while (!p.is_done()) {
      size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec || used == 0) break;
    }
    if (!p.is_done()) {
      ADD_FAILURE() << "unparsable answer after " << out.size() << " answers: " << ec.message();
      break;
    }
    out.push_back({static_cast<int>(p.get().result_int()), p.get().body(), p.get().keep_alive()});
  }
  return out;
}

std::string typeOf(const json::value& ev) {
  const auto* o = ev.if_object();
  if (!o || !o->contains("type") || !o->at("type").is_string()) return {};
  return std::string(o->at("type").as_string());
}

// The status a presence event gives the user ("" when it is about someone else).
std::string presenceOf(const json::value& ev, const std::string& userID) {
  const auto* p = ev.as_object().at("payload").if_object();
  if (!p || !p->contains("user_id") || !p->contains("status")) return {};
  if (p->at("user_id") != json::value(userID)) return {};
  return std::string(p->at("status").as_string());
}

}  // namespace

// 2,000 connections that send nothing and 500 that trickle a header one byte
// a second: the server keeps serving others and closes each at the read
// timeout (shortened here); a keep-alive connection left idle after a request
// is closed at the idle timeout.
TEST(HostileClients, SilentAndTricklingConnectionsAreClosedAtTheirTimeouts) {
  constexpr int kSilent = 2000, kTrickling = 500;
  const rlim_t limit = raiseDescriptorLimit();
  if (limit < kSilent + kTrickling + 400)
    GTEST_SKIP() << "needs " << kSilent + kTrickling + 400
                 << " file descriptors; the hard limit allows " << limit;

  constexpr auto kReadTimeout = 3s;
  constexpr auto kIdleTimeout = 2s;
  ScopedEnv read("ZERV_TEST_HTTP_READ_TIMEOUT_MS", "3000");
  ScopedEnv idle("ZERV_TEST_HTTP_IDLE_TIMEOUT_MS", "2000");
  TestServer srv;

  const auto opened = Clock::now();
  std::vector<Conn> silent, trickling, kept;
  silent.reserve(kSilent);
  trickling.reserve(kTrickling);
  for (int i = 0; i < kSilent; ++i) silent.emplace_back(srv.port());
  const std::string header =
      "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(64, 'a') + "\r\n\r\n";
  for (int i = 0; i < kTrickling; ++i) {
    trickling.emplace_back(srv.port());
    ASSERT_TRUE(trickling.back().sendAll(header.substr(0, 1)));
  }
  // Keep-alive connections that finish one request and then say nothing.
  for (int i = 0; i < 20; ++i) {
    kept.emplace_back(srv.port());
    ASSERT_TRUE(kept.back().sendAll("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  expectServed(srv, "with every hostile connection open");

  auto countClosed = [](std::vector<Conn>& v) {
    size_t n = 0;
    for (auto& c : v) n += c.closedByServer() ? 1 : 0;
    return n;
  };
  // Well before the read timeout nothing is closed: the server is not simply
  // refusing whatever it sees.
  if (Clock::now() - opened < kReadTimeout / 2) {
    EXPECT_EQ(countClosed(silent), 0u);
    EXPECT_EQ(countClosed(trickling), 0u);
  }

  // One byte a second on every trickling connection, an ordinary request
  // between rounds, until everything is closed (or clearly too late).
  const auto giveUp = opened + kReadTimeout + 15s;
  size_t sent = 1;
  while (Clock::now() < giveUp) {
    std::this_thread::sleep_for(1s);
    for (auto& c : trickling)
      if (!c.closedByServer() && sent < header.size()) (void)c.sendAll(header.substr(sent, 1));
    ++sent;
    expectServed(srv, "while hostile connections are open");
    if (countClosed(silent) == silent.size() && countClosed(trickling) == trickling.size() &&
        countClosed(kept) == kept.size())
      break;
  }
  ASSERT_LT(sent, header.size()) << "the trickled header must never be complete";
  EXPECT_EQ(countClosed(silent), silent.size()) << "silent connections outlived the read timeout";
  EXPECT_EQ(countClosed(trickling), trickling.size())
      << "a header trickled byte by byte outlived the read timeout";
  EXPECT_EQ(countClosed(kept), kept.size()) << "idle keep-alive connections outlived the timeout";
  EXPECT_GE(Clock::now() - opened, kIdleTimeout);
  expectServed(srv, "after the hostile connections were closed");
}

// Requests over the header and body limits get the server's exact answers
// and lose their connection; the server goes on serving.
TEST(HostileClients, RequestsOverTheLimitsGetExactAnswers) {
  TestServer srv;
  const std::string big(70 * 1024, 'a');
  std::string manyLines;
  for (int i = 0; manyLines.size() <= 80 * 1024; ++i)
    manyLines += "X-Line-" + std::to_string(i) + ": " + std::string(100, 'b') + "\r\n";
  std::string chunked;  // 80 KiB in 1 KiB chunks, over the webhook route's 64 KiB
  for (int i = 0; i < 80; ++i) chunked += "400\r\n" + std::string(1024, 'c') + "\r\n";
  chunked += "0\r\n\r\n";

  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"one header over 64 KiB",
       "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large\n"},
      {"many header lines over 64 KiB",
       "GET /api/health HTTP/1.1\r\nHost: x\r\n" + manyLines + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large\n"},
      {"a target over 64 KiB", "GET /api/" + big + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large\n"},
      {"a declared length over the route's limit",
       "POST /api/auth/challenge HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: 40000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "{\"error\":\"request body too large\"}\n"},
      {"a chunked body growing past the route's limit",
       "POST /api/webhooks/w/t HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           chunked,
       "HTTP/1.1 413 Payload Too Large", "{\"error\":\"request body too large\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    (void)conn.sendAll(c.request);  // the server may stop reading early
    expectServed(srv, c.name);
    const std::string out = conn.readToClose();
    EXPECT_EQ(out.substr(0, out.find("\r\n")), c.statusLine) << out.substr(0, 300);
    auto answers = parseAnswers(out);
    ASSERT_EQ(answers.size(), 1u) << out.substr(0, 300);
    EXPECT_EQ(answers[0].body, c.body);
    EXPECT_FALSE(answers[0].keepAlive);
    EXPECT_TRUE(conn.closedByServer()) << "the connection is closed after the refusal";
  }
  expectServed(srv, "after the oversized requests");
}

// A WebSocket client that never reads while 10,000 events are published is
// dropped; a client that reads receives every event, in order, and plain
// requests are served throughout.
TEST(HostileClients, AStalledWebSocketReaderIsDroppedAndDelaysNobody) {
  TestServer srv("[registration]\nopen = true\n");
  auto alice = registerUser(srv, "alice");
  auto bob = registerUser(srv, "bob");
  auto carol = registerUser(srv, "carol");

  WsClient::Options ao;
  ao.token = alice.accessToken;
  WsClient sender(srv.port(), ao);
  WsClient::Options co;
  co.token = carol.accessToken;
  WsClient watcher(srv.port(), co);
  ASSERT_TRUE(watcher.waitFor("presence.update"));
  StalledWsClient stalled(srv.port(), bob.accessToken);
  bool bobOnline = false;
  while (!bobOnline) {
    auto ev = watcher.waitFor("presence.update");
    ASSERT_TRUE(ev) << "the stalled client never came online";
    bobOnline = presenceOf(*ev, bob.userID) == "online";
  }

  // Events big enough that the stalled client's socket buffers and its queue
  // fill long before the last one.
  constexpr int kEvents = 10000;
  const std::string pad(2000, 'p');
  const auto t0 = Clock::now();
  std::thread publish([&] {
    for (int i = 0; i < kEvents; ++i)
      sender.send("{\"type\":\"typing.start\",\"payload\":{\"channel_id\":\"c" + std::to_string(i) +
                  "\",\"username\":\"" + pad + "\"}}");
  });
  int next = 0;
  bool bobOffline = false;
  while (next < kEvents) {
    auto ev = watcher.readEvent(10s);
    if (!ev) break;
    const std::string t = typeOf(*ev);
    if (t == "presence.update") {
      bobOffline = bobOffline || presenceOf(*ev, bob.userID) == "offline";
      continue;
    }
    if (t != "typing.start") continue;
    ASSERT_EQ(ev->at("payload").at("channel_id").as_string(), "c" + std::to_string(next))
        << "events arrive complete and in order";
    ++next;
    if (next % 2000 == 0) expectServed(srv, "while events flood the WebSocket clients");
  }
  publish.join();
  EXPECT_EQ(next, kEvents) << "the reading client missed events";
  // Generous: 10,000 events of 2 KB through a sanitizer build.
  EXPECT_LT(Clock::now() - t0, 60s);
  for (auto until = Clock::now() + 5s; !bobOffline && Clock::now() < until;)
    if (auto ev = watcher.waitFor("presence.update", 1s))
      bobOffline = presenceOf(*ev, bob.userID) == "offline";
  EXPECT_TRUE(bobOffline) << "the stalled client was not dropped";
  EXPECT_TRUE(srv.waitForLog("ws: client disconnected (user=" + bob.userID, 5s));
  EXPECT_TRUE(srv.log().find("ws: client disconnected (user=" + carol.userID) == std::string::npos)
      << "the reading client was dropped";
  expectServed(srv, "after the flood");
}

// Requests sent back to back on one connection, before any answer is read,
// are answered one by one in their order, each correctly.
TEST(HostileClients, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv("[registration]\nopen = true\n");
  auto alice = registerUser(srv, "alice");
  struct Step {
    std::string request;
    int status;
    std::string bodyHas;
  };
  auto post = [](const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string me = "GET /api/users/" + alice.userID +
                         " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + alice.accessToken +
                         "\r\n\r\n";
  const std::vector<Step> round = {
      {"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ok"},
      {post("/api/auth/challenge", "{"), 400, "invalid request body"},
      {me, 200, "\"username\":\"alice\""},
      {"GET /no/such/route HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found"},
      {post("/api/auth/challenge", "{\"public_key\":\"\"}"), 400, "public_key is required"},
      {"GET /api/users/me HTTP/1.1\r\nHost: x\r\n\r\n", 401, "missing authorization header"},
      {post("/api/auth/challenge", "{\"public_key\":\"" + alice.publicKey + "\"}"), 200,
       "\"nonce\":"},
  };
  std::string all;
  std::vector<const Step*> expected;
  for (int r = 0; r < 10; ++r)
    for (const auto& s : round) {
      all += s.request;
      expected.push_back(&s);
    }
  all += "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  Conn conn(srv.port());
  ASSERT_TRUE(conn.sendAll(all));
  expectServed(srv, "beside a pipelining client");
  auto answers = parseAnswers(conn.readToClose(20s));
  ASSERT_EQ(answers.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    EXPECT_EQ(answers[i].status, expected[i]->status) << answers[i].body;
    EXPECT_NE(answers[i].body.find(expected[i]->bodyHas), std::string::npos) << answers[i].body;
  }
  EXPECT_EQ(answers.back().status, 200);
  EXPECT_FALSE(answers.back().keepAlive);
}

// A client that closes its sending side after a complete request (or two)
// still gets every answer, then the connection ends.
TEST(HostileClients, AHalfClosedClientStillGetsItsAnswers) {
  TestServer srv("[registration]\nopen = true\n");
  auto alice = registerUser(srv, "alice");
  const std::string challenge = "{\"public_key\":\"" + alice.publicKey + "\"}";
  const std::string post = "POST /api/auth/challenge HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(challenge.size()) + "\r\n\r\n" + challenge;
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {"one GET", health, {200}},
      {"a POST with a body", post, {200}},
      {"two pipelined requests", health + post, {200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    ASSERT_TRUE(conn.sendAll(c.bytes));
    ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
    expectServed(srv, c.name);
    const std::string out = conn.readToClose();
    auto answers = parseAnswers(out);
    ASSERT_EQ(answers.size(), c.statuses.size()) << out;
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].status, c.statuses[i]);
    EXPECT_TRUE(conn.closedByServer()) << "the server ends the connection after the answers";
  }
}
