// Networking for the load tool: one io_context per thread, loopback-only
// targets, source addresses spread over 127.0.0.x, a keep-alive HTTP/1.1
// client and a minimal WebSocket reader that parses frames in place.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.h"
#include "tls/stream.h"

namespace zl {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using error_code = boost::system::error_code;
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The server address from "http://127.0.0.1:8080". Anything outside
// 127.0.0.0/8 is refused: this tool only ever loads a local server.
struct Target {
  asio::ip::address_v4 addr;
  uint16_t port = 0;
  std::string host;  // Host header
  bool tls = false;  // https:// (any certificate is accepted: loopback only)
  tcp::endpoint endpoint() const { return {addr, port}; }
};
Target parseUrl(const std::string& url);

// Source addresses 127.0.0.lo..127.0.0.hi handed out in turn, so that many
// connections do not run out of ephemeral ports on one address pair.
class SourceAddrs {
 public:
  SourceAddrs(int lo = 2, int hi = 50);
  asio::ip::address_v4 next();

 private:
  std::vector<asio::ip::address_v4> addrs_;
  std::atomic<size_t> i_{0};
};

// One thread's event loop and the scratch space its connections share.
struct Loop {
  asio::io_context ioc{1};
  std::vector<char> rbuf = std::vector<char>(256 * 1024);
  size_t index = 0;
};

class Loops {
 public:
  explicit Loops(size_t n);
  ~Loops();
  size_t size() const { return loops_.size(); }
  Loop& operator[](size_t i) { return *loops_[i]; }
  Loop& next() { return *loops_[rr_++ % loops_.size()]; }
  // Starts one thread per loop; they idle until stopAndJoin.
  void run();
  // Stops the loops (pending work is dropped) and joins the threads.
  void stopAndJoin();

  // Runs f on the loop's thread and waits for its result.
  template <class F>
  auto onLoop(Loop& l, F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(l.ioc, [&task] { task(); });
    return fut.get();
  }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  size_t rr_ = 0;
};

// Completion for co_spawn that reports (rather than swallows) an escaped exception.
inline void reportException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    fprintf(stderr, "zerv-load: task failed: %s\n", x.what());
  }
}

// Opens the socket from the source address and connects it (Nagle off).
awaitable<error_code> connectFrom(tcp::socket& s, const Target& t, asio::ip::address_v4 src);

// A keep-alive HTTP/1.1 connection. Answers must carry Content-Length (all of
// the server's do); the body view stays valid until the next call.
class HttpConn {
 public:
  explicit HttpConn(asio::io_context& ioc) : sock_(ioc) {}
  struct Result {
    error_code ec;
    int status = 0;
    std::string_view body;
  };
  awaitable<error_code> connect(const Target& t, asio::ip::address_v4 src);
  bool isOpen() const { return (tls_ ? tls_->transport().is_open() : sock_.is_open()) && !broken_; }
  void close();
  awaitable<Result> request(std::string_view method, std::string_view target, std::string_view body,
                            std::string_view bearer);
  // GET /api/ws with the upgrade headers; a 101 leaves the socket a WebSocket
  // whose first bytes may already be in rest().
  awaitable<Result> upgrade(std::string_view target, std::string_view bearer);
  // Bytes received after the last answer.
  std::string& rest() { return in_; }
  // The connection, for a WebSocket after the upgrade.
  zerv::tls::Transport takeTransport() {
    if (tls_) {
      zerv::tls::Transport t = tls_->release();
      tls_.reset();
      return t;
    }
    return zerv::tls::Transport(std::move(sock_));
  }
  // Reads more bytes onto rest().
  awaitable<error_code> readMore();

 private:
  awaitable<Result> exchange();
  tcp::socket sock_;
  std::optional<zerv::tls::Stream> tls_;  // over sock_'s connection, for https targets
  std::string host_;
  std::string out_;
  std::string in_;
  bool broken_ = false;
};

// Server frames are never masked; the parser takes complete frames off the
// front of a buffer and calls on(opcode, payload) for each.
enum : uint8_t { kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10 };
template <class F>
size_t parseFrames(const char* data, size_t size, F&& on) {
  size_t pos = 0;
  for (;;) {
    if (size - pos < 2) return pos;
    const auto* p = reinterpret_cast<const unsigned char*>(data + pos);
    uint8_t op = p[0] & 0x0f;
    bool masked = (p[1] & 0x80) != 0;
    uint64_t len = p[1] & 0x7f;
    size_t hdr = 2;
    if (len == 126) {
      if (size - pos < 4) return pos;
      len = (uint64_t(p[2]) << 8) | p[3];
      hdr = 4;
    } else if (len == 127) {
      if (size - pos < 10) return pos;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      hdr = 10;
    }
    if (masked) hdr += 4;
    if (size - pos < hdr + len) return pos;
    on(op, std::string_view(data + pos + hdr, static_cast<size_t>(len)));
    pos += hdr + static_cast<size_t>(len);
  }
}

// Receives events on a WebSocket.
struct WsHandler {
  virtual ~WsHandler() = default;
  virtual void onText(std::string_view payload) = 0;
  virtual void onClosed() {}
};

// One open WebSocket. Reading waits for readiness and then drains the socket
// into the loop's shared buffer; only a frame split across reads is copied.
class WsConn {
 public:
  WsConn(zerv::tls::Transport&& s, std::string partial)
      : sock_(std::move(s)), partial_(std::move(partial)) {}
  // Runs until the connection ends; feeds the handler.
  awaitable<void> readLoop(Loop& loop, WsHandler& h);
  bool alive() const { return alive_; }
  void close() {
    error_code ec;
    sock_.close(ec);
  }

 private:
  bool consume(const char* data, size_t n, WsHandler& h);
  bool onFrame(uint8_t op, std::string_view payload, WsHandler& h);
  zerv::tls::Transport sock_;
  std::string partial_;
  bool alive_ = true;
};

// Connect, upgrade with the token and wait for the first text frame (the
// presence snapshot). On success the open socket and any bytes beyond that
// frame are moved out. Returns an error text, empty on success.
struct WsOpen {
  std::string error;
  std::string stage;
  std::unique_ptr<WsConn> conn;
};
awaitable<WsOpen> openWebSocket(asio::io_context& ioc, const Target& t, asio::ip::address_v4 src,
                                std::string_view token, std::chrono::milliseconds timeout);

// Sleeps on the loop's clock.
awaitable<void> sleepUntil(std::chrono::steady_clock::time_point t);

}  // namespace zl
