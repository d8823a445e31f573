#include "net.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace zl {

uint64_t rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

Target parseUrl(const std::string& url) {
  const bool tls = url.rfind("https://", 0) == 0;
  const std::string_view scheme = tls ? "https://" : "http://";
  if (url.rfind(scheme, 0) != 0)
    throw std::runtime_error("--url must start with http:// or https://");
  std::string hostport = url.substr(scheme.size());
  if (auto slash = hostport.find('/'); slash != std::string::npos) hostport.resize(slash);
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("--url needs a port");
  Target t;
  error_code ec;
  std::string host = hostport.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  t.addr = asio::ip::make_address_v4(host, ec);
  if (ec || (t.addr.to_uint() >> 24) != 127)
    throw std::runtime_error("refusing " + url + ": only 127.0.0.0/8 is a permitted target");
  t.port = static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1)));
  t.host = hostport;
  t.tls = tls;
  return t;
}

SourceAddrs::SourceAddrs(int lo, int hi) {
  for (int i = lo; i <= hi; ++i)
    addrs_.push_back(asio::ip::address_v4((127u << 24) | static_cast<unsigned>(i)));
}

asio::ip::address_v4 SourceAddrs::next() {
  return addrs_[i_.fetch_add(1, std::memory_order_relaxed) % addrs_.size()];
}

Loops::Loops(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    loops_.back()->index = i;
  }
}

Loops::~Loops() {
  stopAndJoin();
}

void Loops::run() {
  for (auto& l : loops_) {
    guards_.push_back(asio::make_work_guard(l->ioc));
    threads_.emplace_back([&ioc = l->ioc] { ioc.run(); });
  }
}

void Loops::stopAndJoin() {
  guards_.clear();
  for (auto& l : loops_) l->ioc.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

awaitable<error_code> connectFrom(tcp::socket& s, const Target& t, asio::ip::address_v4 src) {
  error_code ec;
  s.open(tcp::v4(), ec);
  if (ec) co_return ec;
#ifdef IP_BIND_ADDRESS_NO_PORT
  // Let connect() pick the port per destination, so each source address
  // offers the whole ephemeral range.
  int one = 1;
  setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
  s.bind(tcp::endpoint(src, 0), ec);
  if (ec) co_return ec;
  auto [cec] = co_await s.async_connect(t.endpoint(), kNoThrow);
  if (cec) co_return cec;
  s.set_option(tcp::no_delay(true), ec);
  co_return error_code{};
}

namespace {

// One client context for every TLS connection; targets are loopback servers
// with test certificates, so none is checked.
SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
    return c;
  }();
  return ctx;
}

}  // namespace

awaitable<error_code> HttpConn::connect(const Target& t, asio::ip::address_v4 src) {
  close();
  broken_ = false;
  host_ = t.host;
  in_.clear();
  if (tls_) {
    auto ex = tls_->get_executor();
    tls_.reset();
    sock_ = tcp::socket(ex);
  }
  if (auto ec = co_await connectFrom(sock_, t, src); ec) co_return ec;
  if (!t.tls) co_return error_code{};
  SSL* ssl = SSL_new(clientContext());
  SSL_set_connect_state(ssl);
  tls_.emplace(zerv::tls::Transport(std::move(sock_), ssl));
  sock_ = tcp::socket(tls_->get_executor());
  tls_->expires_after(std::chrono::seconds(30));
  auto [hec, hn] = co_await tls_->async_handshake(kNoThrow);
  (void)hn;
  tls_->expires_never();
  co_return hec;
}

void HttpConn::close() {
  error_code ec;
  if (tls_) tls_->close();
  sock_.close(ec);
}

awaitable<error_code> HttpConn::readMore() {
  constexpr size_t kChunk = 16384;
  size_t old = in_.size();
  in_.resize(old + kChunk);
  auto [ec, n] =
      tls_ ? co_await tls_->async_read_some(asio::buffer(in_.data() + old, kChunk), kNoThrow)
           : co_await sock_.async_read_some(asio::buffer(in_.data() + old, kChunk), kNoThrow);
  in_.resize(old + n);
  if (!ec && n == 0) ec = asio::error::eof;
  co_return ec;
}

namespace {

bool iequalsPrefix(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

}  // namespace

awaitable<HttpConn::Result> HttpConn::request(std::string_view method, std::string_view target,
                                              std::string_view body, std::string_view bearer) {
  out_.clear();
  out_.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host_);
  out_.append("\r\n");
  if (!bearer.empty()) out_.append("Authorization: Bearer ").append(bearer).append("\r\n");
  if (!body.empty() || method == "POST") {
    out_.append("Content-Type: application/json\r\nContent-Length: ");
    char num[24];
    int n = snprintf(num, sizeof num, "%zu", body.size());
    out_.append(num, static_cast<size_t>(n)).append("\r\n");
  }
  out_.append("\r\n").append(body);
  co_return co_await exchange();
}

awaitable<HttpConn::Result> HttpConn::upgrade(std::string_view target, std::string_view bearer) {
  out_.clear();
  out_.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(host_).append("\r\n");
  out_.append(
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
  if (!bearer.empty()) out_.append("Authorization: Bearer ").append(bearer).append("\r\n");
  out_.append("\r\n");
  co_return co_await exchange();
}

awaitable<HttpConn::Result> HttpConn::exchange() {
  Result r;
  in_.clear();
  auto [wec, wn] = tls_ ? co_await asio::async_write(*tls_, asio::buffer(out_), kNoThrow)
                        : co_await asio::async_write(sock_, asio::buffer(out_), kNoThrow);
  (void)wn;
  if (wec) {
    broken_ = true;
    r.ec = wec;
    co_return r;
  }
  size_t headerEnd = std::string::npos;
  for (;;) {
    headerEnd = in_.find("\r\n\r\n");
    if (headerEnd != std::string::npos) break;
    if (auto ec = co_await readMore()) {
      broken_ = true;
      r.ec = ec;
      co_return r;
    }
  }
  std::string_view head(in_.data(), headerEnd + 2);
  // "HTTP/1.1 201 Created"
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
    broken_ = true;
    r.ec = asio::error::invalid_argument;
    co_return r;
  }
  r.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  size_t contentLength = 0;
  bool closeAfter = false;
  size_t lineStart = head.find("\r\n") + 2;
  while (lineStart < head.size()) {
    size_t lineEnd = head.find("\r\n", lineStart);
    std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    if (iequalsPrefix(line, "content-length:")) {
      contentLength =
          static_cast<size_t>(std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10));
    } else if (iequalsPrefix(line, "connection:") && line.find("close") != std::string_view::npos) {
      closeAfter = true;
    }
    lineStart = lineEnd + 2;
  }
  const size_t bodyStart = headerEnd + 4;
  if (r.status == 101) {
    in_.erase(0, bodyStart);
    co_return r;
  }
  while (in_.size() < bodyStart + contentLength) {
    if (auto ec = co_await readMore()) {
      broken_ = true;
      r.ec = ec;
      co_return r;
    }
  }
  r.body = std::string_view(in_.data() + bodyStart, contentLength);
  if (closeAfter) broken_ = true;
  co_return r;
}

bool WsConn::onFrame(uint8_t op, std::string_view payload, WsHandler& h) {
  switch (op) {
    case kOpText:
    case kOpBinary:
      h.onText(payload);
      return true;
    case kOpPing: {
      // Answer the server's keep-alive ping: a masked pong (zero mask) with the same data.
      if (payload.size() > 125) return true;
      char frame[2 + 4 + 125];
      frame[0] = static_cast<char>(0x80 | kOpPong);
      frame[1] = static_cast<char>(0x80 | payload.size());
      std::memset(frame + 2, 0, 4);
      std::memcpy(frame + 6, payload.data(), payload.size());
      error_code ec;
      const std::array<asio::const_buffer, 1> pong{asio::buffer(frame, 6 + payload.size())};
      sock_.write_some(pong, ec);
      return true;
    }
    case kOpClose:
      return false;
    default:
      return true;
  }
}

bool WsConn::consume(const char* data, size_t n, WsHandler& h) {
  bool open = true;
  auto on = [&](uint8_t op, std::string_view payload) {
    if (open && !onFrame(op, payload, h)) open = false;
  };
  if (partial_.empty()) {
    size_t used = parseFrames(data, n, on);
    if (used < n) partial_.assign(data + used, n - used);
  } else {
    partial_.append(data, n);
    size_t used = parseFrames(partial_.data(), partial_.size(), on);
    partial_.erase(0, used);
    if (partial_.empty() && partial_.capacity() > 65536) partial_.shrink_to_fit();
  }
  return open;
}

awaitable<void> WsConn::readLoop(Loop& loop, WsHandler& h) {
  error_code ec;
  sock_.non_blocking(true, ec);
  // Frames that arrived with the upgrade answer.
  if (!partial_.empty()) {
    std::string first;
    first.swap(partial_);
    if (!consume(first.data(), first.size(), h)) {
      alive_ = false;
      h.onClosed();
      co_return;
    }
  }
  for (;;) {
    auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, kNoThrow);
    if (wec) break;
    bool open = true;
    for (;;) {
      size_t n = sock_.read_some(asio::buffer(loop.rbuf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec || n == 0) {
        open = false;
        break;
      }
      if (!consume(loop.rbuf.data(), n, h)) {
        open = false;
        break;
      }
      if (n < loop.rbuf.size()) break;
    }
    if (!open) break;
  }
  alive_ = false;
  h.onClosed();
}

awaitable<WsOpen> openWebSocket(asio::io_context& ioc, const Target& t, asio::ip::address_v4 src,
                                std::string_view token, std::chrono::milliseconds timeout) {
  WsOpen out;
  auto c = std::make_shared<HttpConn>(ioc);
  asio::steady_timer guard(ioc);
  guard.expires_after(timeout);
  std::weak_ptr<HttpConn> weak = c;
  guard.async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->close();
  });
  out.stage = "connect";
  if (auto ec = co_await c->connect(t, src)) {
    out.error = ec.message();
    co_return out;
  }
  out.stage = "upgrade";
  auto r = co_await c->upgrade("/api/ws", token);
  if (r.ec) {
    out.error = r.ec.message();
    co_return out;
  }
  if (r.status != 101) {
    out.error = "status " + std::to_string(r.status);
    co_return out;
  }
  out.stage = "first event";
  for (;;) {
    bool gotText = false;
    bool closed = false;
    size_t end = 0;
    const char* base = c->rest().data();
    parseFrames(base, c->rest().size(), [&](uint8_t op, std::string_view p) {
      if (gotText || closed) return;
      if (op == kOpText) {
        gotText = true;
        end = static_cast<size_t>(p.data() + p.size() - base);
      } else if (op == kOpClose) {
        closed = true;
      }
    });
    if (gotText) {
      // Frames after the snapshot stay for the reader.
      guard.cancel();
      std::string rest = c->rest().substr(end);
      out.conn = std::make_unique<WsConn>(c->takeTransport(), std::move(rest));
      out.stage.clear();
      co_return out;
    }
    if (closed) {
      out.error = "closed by server";
      co_return out;
    }
    if (auto ec = co_await c->readMore()) {
      out.error = ec.message();
      co_return out;
    }
  }
}

awaitable<void> sleepUntil(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(t);
  co_await timer.async_wait(kNoThrow);
}

}  // namespace zl
