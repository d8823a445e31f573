#include "ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// All socket work runs on one I/O thread: a continuous read loop fills a
// queue that the test thread waits on, and writes are posted to that thread.
struct WsClient::Impl {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  // Declared before the streams so that it is destroyed after them; they hold its executor.
  asio::io_context ioc;
  asio::ssl::context sslCtx{asio::ssl::context::tls_client};
  // The constructor fills exactly one of the two, depending on opts.tls.
  std::optional<PlainWs> plain;
  std::optional<SecureWs> secure;
  beast::flat_buffer buf;
  std::thread io;
  std::mutex mu;
  std::condition_variable cv;
  // The inbox and ended are shared between the threads and are touched only with mu held; cv is
  // notified after each change the reader makes.
  std::deque<std::string> inbox;
  bool ended = false;

  // Calls f with the WebSocket, whichever kind it is.
  template <class F>
  void with(F&& f) {
    // Both branches are compiled, so f has to accept either stream type, as a generic lambda does.
    if (secure)
      f(*secure);
    else
      f(*plain);
  }

  void readLoop() {
    with([this](auto& ws) { readOn(ws); });
  }
  template <class Ws>
  void readOn(Ws& ws) {
    // The next read starts only from the handler of the last, so there is never more than one
    // outstanding, as Beast requires. After an error, a normal close included, no new read is
    // started.
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lk(mu);
      if (ec) {
        ended = true;
        cv.notify_all();
        return;
      }
      inbox.push_back(beast::buffers_to_string(buf.data()));
      // Without this the next message would be appended to the one just copied out.
      buf.consume(buf.size());
      cv.notify_all();
      // Called with mu held, which can't deadlock: async_read never runs its handler inside the
      // starting call.
      readLoop();
    });
  }

  // Waits until f has run, so f may refer to the caller's locals. It must not be called on the I/O
  // thread, which would then wait for itself.
  template <class F>
  void runOnIo(F f) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, timeout, [this] { return !inbox.empty() || ended; });
    // The inbox is looked at before ended, so messages that came in before a close are still
    // delivered. An empty result means a timeout or the end of the connection.
    if (inbox.empty()) return std::nullopt;
    auto s = std::move(inbox.front());
    inbox.pop_front();
    return s;
  }

  // Closing the socket makes the pending read fail; the loop then stops, run() has no work left
  // and the join can finish.
  ~Impl() {
    asio::post(ioc, [this] {
      beast::error_code ec;
      with([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ec); });
    });
    // There is no thread to join if the constructor threw before starting one.
    if (io.joinable()) io.join();
  }
};

WsClient::WsClient(int port, const Options& opts) : impl_(std::make_unique<Impl>()) {
  if (opts.tls) {
    impl_->sslCtx.set_verify_mode(asio::ssl::verify_peer);
    impl_->sslCtx.load_verify_file(opts.tls->caFile);
    impl_->secure.emplace(impl_->ioc, impl_->sslCtx);
  } else {
    impl_->plain.emplace(impl_->ioc);
  }
  std::string target = opts.path;
  // The token goes in unescaped, so it must consist of characters a query can hold.
  if (opts.inQuery) target += "?token=" + opts.token;
  websocket::response_type res;
  beast::error_code ec;
  impl_->with([&](auto& ws) {
    auto& s = beast::get_lowest_layer(ws);
    s.socket().open(asio::ip::tcp::v4());
    // Bound before connecting so that the server sees opts.sourceAddress as the peer; port 0 lets
    // the system pick one.
    s.socket().bind({asio::ip::make_address(opts.sourceAddress), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string host = "127.0.0.1";
    // Must be if constexpr: the plain stream has no TLS layer, so this block would not compile for
    // it.
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, Impl::SecureWs>) {
      host = opts.tls->serverName;
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
      ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
      // Leaves only the lambda; the check of ec after it throws.
      if (ec) return;
    }
    ws.set_option(websocket::stream_base::decorator([opts](websocket::request_type& req) {
      if (!opts.inQuery && !opts.token.empty())
        req.set(http::field::authorization, "Bearer " + opts.token);
      // Set last, so an entry in opts.headers replaces an Authorization made from the token.
      for (const auto& [k, v] : opts.headers) req.set(k, v);
    }));
    ws.read_message_max(64u << 20);
    ws.handshake(res, host, target, ec);
  });
  if (ec)
    throw std::runtime_error("upgrade refused: " + std::to_string(res.result_int()) + " " +
                             res.body());
  // Queued before the thread starts, because run() returns at once when there is no work.
  impl_->readLoop();
  impl_->io = std::thread([this] { impl_->ioc.run(); });
}

WsClient::~WsClient() = default;

std::optional<std::string> WsClient::readText(std::chrono::milliseconds timeout) {
  return impl_->next(timeout);
}

std::optional<boost::json::value> WsClient::readEvent(std::chrono::milliseconds timeout) {
  auto t = readText(timeout);
  if (!t) return std::nullopt;
  return boost::json::parse(*t);
}

// Events of other types met on the way are dropped, so waits have to follow the order of arrival.
std::optional<boost::json::value> WsClient::waitFor(const std::string& type,
                                                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds: 0.4 ms becomes 0, and the minimum of 1 keeps it a
    // real wait.
    auto ev = readEvent(std::max(left, std::chrono::milliseconds(1)));
    if (!ev) return std::nullopt;
    if (ev->is_object() && ev->as_object().contains("type") && ev->at("type").as_string() == type)
      return ev;
  }
  return std::nullopt;
}

bool WsClient::quiet(std::chrono::milliseconds window, const std::string& type) {
  auto deadline = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto ev = readEvent(std::max(left, std::chrono::milliseconds(1)));
    // No event came in the time left, or the connection ended; both count as quiet.
    if (!ev) return true;
    if (type.empty() || ev->at("type").as_string() == type) return false;
  }
  return true;
}

void WsClient::send(const std::string& text) {
  impl_->runOnIo([&] {
    beast::error_code ec;
    impl_->with([&](auto& ws) {
      // The kind stays set on the stream for later messages, so both senders set it each time.
      ws.text(true);
      ws.write(asio::buffer(text), ec);
    });
  });
}

void WsClient::sendBinary(const std::string& bytes) {
  impl_->runOnIo([&] {
    beast::error_code ec;
    impl_->with([&](auto& ws) {
      ws.binary(true);
      ws.write(asio::buffer(bytes), ec);
    });
  });
}

bool WsClient::closedByServer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(impl_->mu);
  for (;;) {
    // Unread messages are thrown away; call this only when they no longer matter.
    impl_->inbox.clear();
    if (impl_->ended) return true;
    if (impl_->cv.wait_until(lk, deadline) == std::cv_status::timeout) return impl_->ended;
  }
}

// Returns once the close has been started, without waiting for the server's answer; closedByServer
// can wait for the end.
void WsClient::close() {
  impl_->runOnIo([&] {
    impl_->with(
        [](auto& ws) { ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
  });
}

void WsClient::abort() {
  impl_->runOnIo([&] {
    beast::error_code ec;
    impl_->with([&](auto& ws) {
      auto& sock = beast::get_lowest_layer(ws).socket();
      // With a linger time of zero the close sends a TCP reset, so the server sees a lost
      // connection and no close frame.
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
    });
  });
}

// Returns the status and body of the answer, or 0 and the error text when no header could be read.
std::pair<int, std::string> tryUpgrade(int port, const std::string& target,
                                       const std::map<std::string, std::string>& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.skip(false);
  stream.expires_after(std::chrono::seconds(10));
  beast::error_code ec;
  http::read_header(stream, buf, p, ec);
  if (ec) return {0, ec.message()};
  // The header is read by itself because after a 101 the connection stays open and no HTTP body
  // follows.
  if (p.get().result_int() == 101) return {101, ""};
  http::read(stream, buf, p, ec);
  return {static_cast<int>(p.get().result_int()), p.get().body()};
}

StalledWsClient::StalledWsClient(int port, const std::string& token) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, so that the small buffer already limits the window offered to the
  // server and its sends back up early.
  int small = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The socket is closed by hand on each failure, since no destructor runs for an object whose
  // constructor throws.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect");
  }
  std::string req =
      "GET /api/ws?token=" + token +
      " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[256];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);  // the 101 answer; nothing more is read
  if (n <= 0 || std::string(buf, static_cast<size_t>(n)).find(" 101 ") == std::string::npos) {
    ::close(fd_);
    throw std::runtime_error("upgrade failed");
  }
}

StalledWsClient::~StalledWsClient() {
  ::close(fd_);
}

}  // namespace zt
