#include "http/server.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/body_pipe.h"
#include "http/takeover.h"
#include "middleware/cors.h"
#include "middleware/logging.h"
#include "middleware/ratelimit.h"
#include "tls/certificates.h"
#include "tls/stream.h"
#include "util/log.h"
#include "util/response.h"
#include "util/time.h"
#include "util/validate.h"

namespace zerv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Free space for reading a request body: large reads, bounded per connection.
constexpr uint64_t kBodyReadRoom = 64 * 1024;

// The redirect's link repeats the client's query: keep it text, never markup.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Refers to the parser's fields without copying them. The parser has to outlive this object and
// the views it returns, and moving the parser calls for a new one, as session makes for streaming
// routes.
class BeastHeaders final : public HeaderView {
 public:
  explicit BeastHeaders(const bhttp::fields& f) : f_(f) {}
  std::string_view get(std::string_view name) const override {
    auto it = f_.find(name);
    if (it == f_.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
  }

 private:
  const bhttp::fields& f_;
};

// "Tue, 15 Dec 2026 06:00:00 GMT", cached per thread for the current second.
const std::string& httpDate() {
  // No real second equals this start value, so the first call on a thread formats the date.
  thread_local int64_t cachedSec = INT64_MIN;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec != cachedSec) {
    cachedSec = sec;
    time_t t = static_cast<time_t>(sec);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    cached.assign(buf, n);
  }
  return cached;
}

// An IPv4 client that arrives on an IPv6 socket is written in its plain IPv4 form, so it has the
// same text on either kind of socket. Other IPv6 addresses get brackets to set the port's colon
// apart.
std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

struct HttpServer::Impl {
  ServerOptions opts;
  std::shared_ptr<Router> router;
  std::shared_ptr<RateLimiter> limiter;
  // One single-threaded io_context per network thread: a connection lives on
  // one of them for its whole life, so its handlers never contend for a shared
  // scheduler or need a strand, and no wake-up crosses threads.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  size_t nextIoc = 0;
  asio::thread_pool workers;
  // Handlers of changing requests, when opts.writeWorkerThreads > 0: a write
  // waits for the commit it shares with other writes, and those waits must not
  // hold the workers that answer reads.
  std::unique_ptr<asio::thread_pool> writeWorkers;
  // Quick writes, when the options give the hooks; gone before the network
  // threads' contexts, which its answers are posted to.
  std::unique_ptr<WriteBatcher> batcher;
  tcp::acceptor acceptor;
  std::vector<std::thread> ioThreads;
  // Keep run() from returning while a context has no connections.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::atomic<bool> stopping{false};
  std::atomic<bool> noCertificateLogged{false};
  std::mutex activeMu;
  std::condition_variable activeCv;
  int active = 0;  // requests between header read and answer written

  Impl(ServerOptions o, std::shared_ptr<Router> r, std::shared_ptr<RateLimiter> l)
      : opts(std::move(o)),
        router(std::move(r)),
        limiter(std::move(l)),
        iocs(makeContexts(opts.ioThreads)),
        workers(static_cast<size_t>(std::max(1, opts.workerThreads))),
        writeWorkers(opts.writeWorkerThreads > 0 ? std::make_unique<asio::thread_pool>(
                                                       static_cast<size_t>(opts.writeWorkerThreads))
                                                 : nullptr),
        batcher(opts.writeBatch.begin ? std::make_unique<WriteBatcher>(opts.writeBatch) : nullptr),
        acceptor(*iocs.front()) {}

  // The pool for a request's handler: reads stay on the shared workers.
  asio::thread_pool& poolFor(std::string_view method) {
    if (!writeWorkers || method == "GET" || method == "HEAD" || method == "OPTIONS") return workers;
    return *writeWorkers;
  }

  // A count below 1 still gives one context, since the acceptor and nextContext need at least one.
  // The argument 1 tells Asio that a single thread will run the context.
  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < std::max(1, n); ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }

  // Connections are dealt to the network threads in turn.
  asio::io_context& nextContext() {
    auto& c = *iocs[nextIoc];
    // With three contexts the order is 0, 1, 2, 0.
    nextIoc = (nextIoc + 1) % iocs.size();
    return c;
  }

  void beginRequest() {
    std::lock_guard lk(activeMu);
    ++active;
  }
  void endRequest() {
    std::lock_guard lk(activeMu);
    // Only the drop to zero is of interest to shutdown, which waits for it.
    if (--active == 0) activeCv.notify_all();
  }

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket sock);
  // The TLS handshake, then serve(); refuses plain HTTP with a short answer.
  awaitable<void> secureSession(tcp::socket sock, std::string remoteAddr);
  // The requests of one connection, plain (beast::tcp_stream) or TLS (tls::Stream).
  template <class Stream>
  awaitable<void> serve(Stream& stream, const std::string& remoteAddr);
  // Runs a streaming route: the handler reads the body on a worker while this
  // network thread feeds it. `bodyDone` tells whether the body was read to its end.
  template <class Stream>
  awaitable<Response> streamed(Stream& stream, beast::flat_buffer& buf,
                               bhttp::request_parser<bhttp::buffer_body>& p, RouteMatch& match,
                               Request& req, bool& bodyDone);
  // Sends a file body after its header; false when the connection failed.
  awaitable<bool> sendFile(beast::tcp_stream& stream, const FileBody& f);
  awaitable<bool> sendFile(tls::Stream& stream, const FileBody& f);
  // Sends an answer held in memory (header and body) with sendBytes.
  template <class Stream>
  awaitable<boost::system::error_code> sendAnswer(Stream& stream, const Response& r,
                                                  unsigned version, bool head, bool keepAlive);
  // Sends the two pieces in one gathered write that most often completes at
  // once; the rest, if any, asynchronously. The pieces need only live until
  // the call suspends: what is left is copied first.
  template <class Stream>
  awaitable<boost::system::error_code> sendBytes(Stream& stream, std::string_view a,
                                                 std::string_view b);

  // Runs f in a write batch and resumes the coroutine on its own executor
  // once the batch has committed.
  // `prepare`, when given, runs on the workers first, and they hand f on.
  template <class F>
  awaitable<Response> onBatch(F f, std::function<void()> prepare) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [this, f = std::move(f), prepare = std::move(prepare)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
          auto submit = [this, f = std::move(f), h, ex]() mutable {
            batcher->submit(std::move(f), [h, ex](Response r) {
              asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
            });
          };
          if (!prepare) {
            submit();
            return;
          }
          asio::post(workers, [prepare = std::move(prepare), submit = std::move(submit)]() mutable {
            try {
              prepare();
            } catch (const std::exception& e) {
              // Only a head start is lost: the handler does the work itself.
              logf("prepare failed: {}", e.what());
            }
            submit();
          });
        },
        asio::use_awaitable);
  }

  // Runs f on the worker pool and resumes the coroutine on its own executor.
  template <class F>
  awaitable<Response> onWorker(asio::thread_pool& pool, F f) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [&pool, f = std::move(f)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool, [f = std::move(f), handler = std::move(handler), ex]() mutable {
            Response r = f();
            asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
              std::move(handler)(std::move(r));
            });
          });
        },
        asio::use_awaitable);
  }
};

namespace {

// Runs f; an exception becomes a logged 500 (the path as the request log
// writes it: secret segments stay hidden here too).
template <class F>
auto logged(const RouteMatch& m, const Request& req, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    logf("handler error: {} {}: {}", req.method, logPath(req.path, m.route ? m.route : m.mount),
         e.what());
  } catch (...) {
    logf("handler error: {} {}: unknown exception", req.method,
         logPath(req.path, m.route ? m.route : m.mount));
  }
  return util::Error(500, "internal server error");
}

// Runs the guard (if any) and the handler.
Response invoke(RouteMatch& m, Request& req) {
  return logged(m, req, [&]() -> Response {
    if (m.mount && m.mount->guard) {
      if (auto stop = m.mount->guard(req)) return std::move(*stop);
    }
    switch (m.kind) {
      case RouteMatch::Found:
        // Moved once: a write batch may run a request a second time.
        if (req.params.empty()) req.params = std::move(m.params);
        return m.route->handler(req);
      case RouteMatch::MethodNotAllowed: {
        Response r = util::Text(405, "Method Not Allowed");
        r.setHeader("Allow", m.allow);
        return r;
      }
      default:
        return util::Text(404, "404 page not found");
    }
  });
}

// The answer of a route that can answer from memory on the network thread,
// or nullopt when it (or its guard) needs the workers.
std::optional<Response> fromMemory(const RouteMatch& m, Request& req) {
  if (m.kind != RouteMatch::Found || !m.route->options.fromMemory) return std::nullopt;
  return logged(m, req, [&]() -> std::optional<Response> {
    if (m.mount && m.mount->guard) {
      if (!m.mount->quickGuard) return std::nullopt;
      QuickVerdict v = m.mount->quickGuard(req);
      if (v.kind == QuickVerdict::Stop) return std::move(v.response);
      if (v.kind == QuickVerdict::Unknown) return std::nullopt;
    }
    req.params = m.params;  // kept for the handler if this declines
    return m.route->options.fromMemory(req);
  });
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The header of an answer, fields in this order: Date, Content-Type, the
// handler's own, Connection where the version needs it, Content-Length.
void writeHead(std::string& out, const Response& r, unsigned version, bool keepAlive, size_t size,
               bool secure) {
  out.clear();
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  fmt::format_to(std::back_inserter(out), "{} ", r.status);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  out.append(reason.data(), reason.size());
  out += "\r\nDate: ";
  out += httpDate();
  out += "\r\n";
  if (!r.contentType.empty() && !hasLineBreak(r.contentType)) {
    out += "Content-Type: ";
    out += r.contentType;
    out += "\r\n";
  }
  for (const auto& [k, v] : r.headers) {
    // Our handlers never make one; a line break would end the header early.
    if (hasLineBreak(k) || hasLineBreak(v)) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // Browsers that once reached us over HTTPS keep to it for a year.
  if (secure) out += "Strict-Transport-Security: max-age=31536000\r\n";
  if (version >= 11 && !keepAlive) out += "Connection: close\r\n";
  if (version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
  if (r.status != 204 && r.status != 304 && !(r.status >= 100 && r.status < 200))
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", size);
  out += "\r\n";
}

}  // namespace

awaitable<void> HttpServer::Impl::acceptLoop() {
  for (;;) {
    // The socket is created on the chosen context, so the session spawned on its executor runs on
    // that context's thread while this loop stays on the first one.
    auto [ec, sock] = co_await acceptor.async_accept(nextContext(), kNoThrow);
    if (ec) {
      // shutdown closes the acceptor; the pending accept then returns an error and the loop ends
      // here.
      if (!acceptor.is_open() || stopping) co_return;
      // Out of descriptors or a transient error: back off briefly instead of spinning.
      asio::steady_timer t(acceptor.get_executor(), 50ms);
      co_await t.async_wait(kNoThrow);
      continue;
    }
    // Read before the socket is moved into the session.
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(std::move(sock)), asio::detached);
  }
}

awaitable<void> HttpServer::Impl::session(tcp::socket sock) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) co_return;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remoteAddr = endpointText(peer);
  if (opts.tls) {
    co_await secureSession(std::move(sock), std::move(remoteAddr));
    co_return;
  }
  beast::tcp_stream stream(std::move(sock));
  co_await serve(stream, remoteAddr);
}

namespace {

// The connection as the takeover gets it.
tls::Stream forTakeover(beast::tcp_stream&& s) {
  return tls::Stream(tls::Transport(s.release_socket()));
}
tls::Stream forTakeover(tls::Stream&& s) {
  return std::move(s);
}

void closeConnection(beast::tcp_stream& s) {
  boost::system::error_code ignored;
  s.socket().shutdown(tcp::socket::shutdown_send, ignored);
  s.close();
}
void closeConnection(tls::Stream& s) {
  boost::system::error_code ignored;
  s.transport().shutdown(tcp::socket::shutdown_send, ignored);
  s.close();
}

// Nothing but a TLS handshake record can start a TLS connection; a letter
// means a client speaking plain HTTP to this port.
enum class FirstByte { TLS, PlainHTTP, Other, Gone };

FirstByte peekFirstByte(tcp::socket& sock) {
  unsigned char c = 0;
  ssize_t n;
  do {
    n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return FirstByte::Gone;
  if (c == 0x16) return FirstByte::TLS;
  if (c >= 'A' && c <= 'Z') return FirstByte::PlainHTTP;
  return FirstByte::Other;
}

// A plain-HTTP client on the TLS port is told so in plain text and the
// connection is closed. Its request is read first (what has arrived of it),
// so that closing does not reset the connection before the answer is read.
void refusePlainHTTP(tcp::socket& sock) {
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(sock.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 48\r\n\r\n"
      "This port speaks HTTPS: use https:// to reach it\n";
  (void)::send(sock.native_handle(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

awaitable<void> HttpServer::Impl::secureSession(tcp::socket sock, std::string remoteAddr) {
  using namespace asio::experimental::awaitable_operators;
  // The first byte tells a TLS client from a plain-HTTP one, within the read timeout.
  asio::steady_timer deadline(sock.get_executor(), opts.readTimeout);
  auto first =
      co_await (sock.async_wait(tcp::socket::wait_read, kNoThrow) || deadline.async_wait(kNoThrow));
  if (first.index() == 1 || std::get<0>(std::get<0>(first))) co_return;
  switch (peekFirstByte(sock)) {
    case FirstByte::TLS:
      break;
    case FirstByte::PlainHTTP:
      refusePlainHTTP(sock);
      co_return;
    default:
      co_return;
  }
  ssl_st* ssl = opts.tls->newConnection();
  if (ssl == nullptr) {
    // Only until the first certificate arrives (ACME): said once, not per client.
    if (!noCertificateLogged.exchange(true))
      logLine("TLS: no certificate yet, HTTPS connections are closed until one is in place");
    co_return;
  }
  tls::Stream stream{tls::Transport(std::move(sock), ssl)};
  stream.expires_after(opts.readTimeout);
  auto [hec, hn] = co_await stream.async_handshake(kNoThrow);
  (void)hn;
  if (hec) co_return;  // scanners and old clients: nothing worth a log line
  co_await serve(stream, remoteAddr);
}

template <class Stream>
awaitable<void> HttpServer::Impl::serve(Stream& stream, const std::string& remoteAddr) {
  const std::string limiterKey(util::splitHost(remoteAddr));
  constexpr bool secure = std::is_same_v<Stream, tls::Stream>;
  beast::flat_buffer buf;
  bool first = true;

  for (;;) {
    if (!first && buf.size() == 0) {
      // Keep-alive: wait up to the idle timeout for the next request to begin.
      buf.shrink_to_fit();
      stream.expires_after(opts.idleTimeout);
      auto [rec, n] = co_await stream.async_read_some(buf.prepare(4096), kNoThrow);
      if (rec || n == 0) break;
      buf.commit(n);
    }
    first = false;
    if (stopping) break;

    stream.expires_after(opts.readTimeout);
    // One parser per request; the body limit is chosen once the route is known.
    bhttp::request_parser<bhttp::string_body> hp;
    hp.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
    // No body limit while the header is read: the parser would judge the
    // Content-Length by its own default before the route's limit is known.
    hp.body_limit(boost::none);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, hp, kNoThrow);
    (void)hn;
    if (hec) {
      if (hec == bhttp::error::end_of_stream || hec == beast::error::timeout ||
          hec == asio::error::eof || hec == asio::error::connection_reset ||
          hec == asio::error::operation_aborted)
        break;
      // Malformed request: answer once and close.
      Response bad = hec == bhttp::error::header_limit
                         ? util::Text(431, "431 Request Header Fields Too Large")
                         : util::Text(400, "400 Bad Request");
      stream.expires_after(opts.writeTimeout);
      co_await sendAnswer(stream, bad, 11, false, false);
      break;
    }

    const auto started = std::chrono::steady_clock::now();
    beginRequest();
    struct ActiveGuard {
      Impl* s;
      ~ActiveGuard() { s->endRequest(); }
    } activeGuard{this};

    auto& hreq = hp.get();
    const bool head = hreq.method() == bhttp::verb::head;
    bool keepAlive = hreq.keep_alive() && !stopping;
    const bool hasBody = hp.content_length().value_or(0) > 0 || hp.chunked();

    BeastHeaders headerView(hreq.base());
    Request req;
    req.method = hreq.method_string();
    req.target = hreq.target();
    req.headers = &headerView;
    req.remoteAddr = remoteAddr;
    if (auto q = req.target.find('?'); q != std::string_view::npos) {
      req.path = req.target.substr(0, q);
      req.query = req.target.substr(q + 1);
    } else {
      req.path = req.target;
    }

    // Outermost layer: the per-address limiter. A refused request leaves no other trace.
    if (limiter && !limiter->allow(limiterKey)) {
      const bool keep = keepAlive && !hasBody;
      stream.expires_after(opts.writeTimeout);
      auto wec = co_await sendAnswer(stream, util::Error(429, "rate limit exceeded"),
                                     hreq.version(), head, keep);
      if (wec || !keep) break;
      continue;
    }

    // CORS preflight: answered before routing, never logged.
    if (req.method == "OPTIONS") {
      const bool keep = keepAlive && !hasBody;
      stream.expires_after(opts.writeTimeout);
      auto wec = co_await sendAnswer(stream, preflightResponse(req), hreq.version(), false, keep);
      if (wec || !keep) break;
      continue;
    }

    RouteMatch match = router->match(req.method, req.path);
    Response res;
    bool bodyRead = !hasBody;
    bool runHandler = false;
    switch (match.kind) {
      case RouteMatch::Redirect: {
        std::string loc = match.location;
        if (!req.query.empty()) loc.append("?").append(req.query);
        res.status = 301;
        res.contentType = "text/html; charset=utf-8";
        res.setHeader("Location", loc);
        res.body = "<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n";
        break;
      }
      case RouteMatch::BadRequest:
        res = util::Text(400, "400 Bad Request");
        keepAlive = false;
        break;
      case RouteMatch::Found:
      case RouteMatch::NotFound:
      case RouteMatch::MethodNotAllowed:
        runHandler = true;
        break;
    }

    // A streaming route reads its body itself; the parser moves to one that
    // hands the body out in pieces, and the headers go with it.
    std::optional<bhttp::request_parser<bhttp::buffer_body>> streamParser;
    std::optional<BeastHeaders> streamHeaders;
    const bool streaming =
        runHandler && match.kind == RouteMatch::Found && match.route->options.streamBody;
    if (streaming) {
      const bool expectContinue = hreq[bhttp::field::expect] == "100-continue";
      streamParser.emplace(std::move(hp));
      streamParser->body_limit(match.route->options.limit());
      streamHeaders.emplace(streamParser->get().base());
      req.headers = &*streamHeaders;
      if (expectContinue && hasBody) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        stream.expires_after(opts.writeTimeout);
        co_await bhttp::async_write(stream, cont, kNoThrow);
        stream.expires_after(opts.readTimeout);
      }
      res = co_await streamed(stream, buf, *streamParser, match, req, bodyRead);
      runHandler = false;
    }
    const auto declared = hp.content_length();
    if (runHandler && match.kind == RouteMatch::Found && hasBody && declared &&
        *declared > match.route->options.limit()) {
      res = util::Error(match.route->options.tooLargeStatus, match.route->options.tooLargeError);
      runHandler = false;
    }
    if (runHandler && match.kind == RouteMatch::Found && hasBody) {
      hp.body_limit(match.route->options.limit());
      // The parser reads only as far as the buffer's free space goes (at
      // least 512 bytes): room for large reads keeps a big body from arriving
      // in thousands of small ones.
      buf.reserve(buf.size() + static_cast<size_t>(std::min<uint64_t>(
                                   declared.value_or(kBodyReadRoom), kBodyReadRoom)));
      if (hreq[bhttp::field::expect] == "100-continue") {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        stream.expires_after(opts.writeTimeout);
        co_await bhttp::async_write(stream, cont, kNoThrow);
        stream.expires_after(opts.readTimeout);
      }
      auto [bec, bn] = co_await bhttp::async_read(stream, buf, hp, kNoThrow);
      (void)bn;
      if (bec == bhttp::error::body_limit) {
        res = util::Error(match.route->options.tooLargeStatus, match.route->options.tooLargeError);
        runHandler = false;
      } else if (bec) {
        break;  // timeout or broken connection: nothing to answer
      } else {
        bodyRead = true;
        req.body = std::move(hreq.body());
      }
    }
    if (!bodyRead) keepAlive = false;

    if (runHandler && !hasBody) {
      if (auto quick = fromMemory(match, req)) {
        res = std::move(*quick);
        runHandler = false;
      }
    }
    if (runHandler) {
      bool inlineOk =
          match.kind == RouteMatch::Found && !match.mount && match.route->options.inlineHandler;
      if (match.kind != RouteMatch::Found && !match.mount) inlineOk = true;  // plain 404/405
      if (inlineOk) {
        res = invoke(match, req);
      } else if (batcher && match.kind == RouteMatch::Found && match.route->options.batchedWrite) {
        std::function<void()> prepare;
        if (match.route->options.prepare)
          prepare = [&match, &req] { match.route->options.prepare(req); };
        res = co_await onBatch([&match, &req] { return invoke(match, req); }, std::move(prepare));
      } else {
        res = co_await onWorker(poolFor(req.method), [&match, &req] { return invoke(match, req); });
      }
    }

    applyCORS(req, res);
    const unsigned status = res.status;
    const std::string path = logPath(req.path, match.route ? match.route : match.mount);
    const std::string_view pattern =
        match.route ? std::string_view(match.route->pattern) : std::string_view();

    if (res.takeover) {
      // The connection leaves the HTTP server. What the protocol answered
      // (101, or its refusal of a bad upgrade) is logged once it is sent.
      auto answered = [method = std::string(req.method), path, pattern = std::string(pattern),
                       started](unsigned sent) {
        const auto took = std::chrono::steady_clock::now() - started;
        observeRequest(method, pattern, sent, took);
        logRequest(method, path, sent, took);
      };
      auto takeover = std::dynamic_pointer_cast<StreamTakeover>(res.takeover);
      if (takeover) {
        stream.expires_never();
        takeover->start(forTakeover(std::move(stream)), std::move(buf), hp.release(),
                        workers.get_executor(), std::move(answered));
      } else {
        answered(status);
      }
      co_return;
    }
    observeRequest(req.method, pattern, status, std::chrono::steady_clock::now() - started);

    boost::system::error_code wec;
    bool keep = false;
    stream.expires_after(opts.writeTimeout);
    keep = keepAlive;
    if (res.file) {
      thread_local std::string headBuf;
      writeHead(headBuf, res, hreq.version(), keepAlive, static_cast<size_t>(res.file->length),
                secure);
      wec = co_await sendBytes(stream, headBuf, {});
      if (!wec && !head && res.status != 304 && !co_await sendFile(stream, *res.file)) keep = false;
    } else {
      wec = co_await sendAnswer(stream, res, hreq.version(), head, keepAlive);
    }
    logRequest(req.method, path, status, std::chrono::steady_clock::now() - started);
    if (wec || !keep) break;
  }

  closeConnection(stream);
}

template <class Stream>
awaitable<Response> HttpServer::Impl::streamed(Stream& stream, beast::flat_buffer& buf,
                                               bhttp::request_parser<bhttp::buffer_body>& p,
                                               RouteMatch& match, Request& req, bool& bodyDone) {
  // Bytes read ahead of the handler: enough to keep the disk busy while the
  // socket is read, small enough to bound a request's memory.
  constexpr size_t kPiece = 64 * 1024;
  constexpr size_t kAhead = 4 * kPiece;
  // After the handler has answered, this much unread body is still read and
  // dropped so that the client sees the answer instead of a reset connection.
  constexpr uint64_t kDrainLimit = 8u << 20;

  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(asio::any_io_executor e) : wake(e, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<Response> result;
    std::unique_ptr<BodyPipe> pipe;
  };
  auto sh = std::make_shared<Shared>(ex);
  // The pipe holds this callback and `sh` holds the pipe: a strong reference
  // here would keep both alive forever.
  auto wakeUp = [weak = std::weak_ptr<Shared>(sh), ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->wake.cancel();
    });
  };
  sh->pipe = std::make_unique<BodyPipe>(kAhead, wakeUp);
  req.bodyReader = sh->pipe.get();

  bool ended = p.is_done();
  bool broken = false;
  if (ended) {
    sh->pipe->finish();
  } else if (auto declared = p.content_length();
             declared && *declared > match.route->options.limit()) {
    // Over the route's bound from the start: nothing of it is read.
    sh->pipe->fail("http: request body too large");
    broken = true;
  }
  asio::post(poolFor(req.method), [sh, &match, &req, ex] {
    Response r = invoke(match, req);
    sh->pipe->close();
    asio::post(ex, [sh, r = std::move(r)]() mutable {
      sh->result = std::move(r);
      sh->wake.cancel();
    });
  });

  // The parser reads the socket into `buf` as far as its free space goes (at
  // least 512 bytes): without room for a whole piece, a body would arrive in
  // 512-byte reads, each a hand-off to the handler.
  buf.reserve(buf.size() + kPiece);
  BodyBytes piece;
  while (!sh->result) {
    if (!ended && !broken && sh->pipe->roomOrWait()) {
      piece = sh->pipe->spare();
      piece.resize(kPiece);
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      p.get().body().more = true;
      auto [ec, n] = co_await bhttp::async_read_some(stream, buf, p, kNoThrow);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      piece.resize(kPiece - p.get().body().size);
      if (!piece.empty()) sh->pipe->push(std::move(piece));
      piece = {};
      if (ec) {
        sh->pipe->fail(ec == bhttp::error::body_limit ? "http: request body too large"
                                                      : "unexpected EOF");
        broken = true;
      } else if (p.is_done()) {
        sh->pipe->finish();
        ended = true;
      }
      continue;
    }
    sh->wake.expires_at(asio::steady_timer::time_point::max());
    co_await sh->wake.async_wait(kNoThrow);
  }

  if (!ended && !broken) {
    uint64_t dropped = 0;
    BodyBytes scratch(kPiece);
    while (!p.is_done() && dropped <= kDrainLimit) {
      p.get().body().data = scratch.data();
      p.get().body().size = scratch.size();
      p.get().body().more = true;
      auto [ec, n] = co_await bhttp::async_read_some(stream, buf, p, kNoThrow);
      (void)n;
      dropped += scratch.size() - p.get().body().size;
      if (ec && ec != bhttp::error::need_buffer) break;
    }
    ended = p.is_done();
  }
  bodyDone = ended;
  co_return std::move(*sh->result);
}

template <class Stream>
awaitable<boost::system::error_code> HttpServer::Impl::sendAnswer(Stream& stream, const Response& r,
                                                                  unsigned version, bool head,
                                                                  bool keepAlive) {
  const std::string_view body =
      r.sharedBody ? std::string_view(*r.sharedBody) : std::string_view(r.body);
  thread_local std::string headBuf;  // sendBytes copies what it cannot send at once
  writeHead(headBuf, r, version, keepAlive, body.size(), std::is_same_v<Stream, tls::Stream>);
  co_return co_await sendBytes(stream, headBuf, head ? std::string_view() : body);
}

template <class Stream>
awaitable<boost::system::error_code> HttpServer::Impl::sendBytes(Stream& stream, std::string_view a,
                                                                 std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  const size_t total = iov[0].iov_len + iov[1].iov_len;
  size_t sent = 0;
  if constexpr (std::is_same_v<Stream, tls::Stream>) {
    // Both pieces in one record where they fit; what TLS does not take now
    // is offered again first below, as it must be.
    boost::system::error_code ec;
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(a), asio::buffer(b)};
    sent = stream.transport().write_some(bufs, ec);
    if (ec && ec != asio::error::would_block) co_return ec;
  } else {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = iov[1].iov_len ? 2 : 1;
    ssize_t n;
    do {
      n = ::sendmsg(stream.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      co_return boost::system::error_code(errno, boost::system::system_category());
    sent = n < 0 ? 0 : static_cast<size_t>(n);
  }
  if (sent == total) co_return boost::system::error_code{};
  std::string rest;
  rest.reserve(total - sent);
  for (const auto& v : iov) {
    if (sent >= v.iov_len) {
      sent -= v.iov_len;
      continue;
    }
    rest.append(static_cast<const char*>(v.iov_base) + sent, v.iov_len - sent);
    sent = 0;
  }
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(rest), kNoThrow);
  (void)written;
  co_return ec;
}

// Has the kernel copy from the file to the socket, bypassing the stream and therefore its timeout
// as well; the timer below takes that place.
awaitable<bool> HttpServer::Impl::sendFile(beast::tcp_stream& stream, const FileBody& f) {
  using namespace asio::experimental::awaitable_operators;
  auto& sock = stream.socket();
  boost::system::error_code ec;
  // With a blocking socket a slow client would hold up the network thread and the other
  // connections on it. This way sendfile returns EAGAIN when the socket is full.
  sock.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t off = static_cast<off_t>(f.offset);
  int64_t left = f.length;
  asio::steady_timer deadline(sock.get_executor());
  while (left > 0) {
    // sendfile moves off forward by what it sent and leaves the descriptor's own position alone. A
    // call asks for at most 1 MiB, so 2.5 MiB take at least three.
    ssize_t n = ::sendfile(sock.native_handle(), f.fd, &off,
                           static_cast<size_t>(std::min<int64_t>(left, 1 << 20)));
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0) co_return false;  // the file became shorter than announced
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // The socket is full: wait until the client reads, within the write timeout.
    deadline.expires_after(opts.writeTimeout);
    // The first to finish cancels the other. Index 1 is the deadline; index 0 carries the error of
    // the socket wait. The timer is set anew for each wait, so it bounds a stall and not the whole
    // transfer.
    auto w = co_await (sock.async_wait(tcp::socket::wait_write, kNoThrow) ||
                       deadline.async_wait(kNoThrow));
    if (w.index() == 1 || std::get<0>(std::get<0>(w))) co_return false;
  }
  co_return true;
}

awaitable<bool> HttpServer::Impl::sendFile(tls::Stream& stream, const FileBody& f) {
  // No sendfile through TLS: the file is read in pieces of a few records
  // and each goes out before the next is read, so a download holds one
  // piece of memory however large it is.
  constexpr size_t kPiece = 4 * 16384;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  off_t off = static_cast<off_t>(f.offset);
  int64_t left = f.length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kPiece));
    ssize_t n;
    do {
      n = ::pread(f.fd, piece.get(), want, off);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) co_return false;  // a read error, or the file became shorter than announced
    // The write timeout bounds each piece, as it bounds each wait of sendfile.
    stream.expires_after(opts.writeTimeout);
    auto [ec, written] = co_await asio::async_write(
        stream, asio::buffer(piece.get(), static_cast<size_t>(n)), kNoThrow);
    if (ec) co_return false;
    off += n;
    left -= static_cast<int64_t>(written);
  }
  co_return true;
}

HttpServer::HttpServer(ServerOptions opts, std::shared_ptr<Router> router,
                       std::shared_ptr<RateLimiter> limiter)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(router), std::move(limiter))) {}

HttpServer::~HttpServer() {
  impl_->work.clear();
  for (auto& c : impl_->iocs) c->stop();
  for (auto& t : impl_->ioThreads)
    if (t.joinable()) t.join();
  impl_->workers.stop();
  impl_->workers.join();
  if (impl_->writeWorkers) {
    impl_->writeWorkers->stop();
    impl_->writeWorkers->join();
  }
}

namespace {
// System error texts in the lower-case form that operators grep for.
std::string errText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}
}  // namespace

// Resolves, opens, binds and listens on the caller's thread, so a port already in use is reported
// before start creates any thread. The acceptor is closed again when a later step fails.
Status HttpServer::listen() {
  const std::string addr = impl_->opts.host + ":" + std::to_string(impl_->opts.port);
  boost::system::error_code ec;
  std::string host = impl_->opts.host;
  // The brackets around an IPv6 host are not part of the address and would not resolve; the error
  // texts keep them in addr.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // An empty host means all IPv4 interfaces.
  if (host.empty()) host = "0.0.0.0";
  tcp::resolver resolver(*impl_->iocs.front());
  auto results = resolver.resolve(host, std::to_string(impl_->opts.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return Error{"listen tcp " + addr + ": lookup " + host + ": " + errText(ec)};
  // Only the first address is used, even when a name has several.
  tcp::endpoint ep = results.begin()->endpoint();
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) {
    a.close();
    return Error{"listen tcp " + addr + ": bind: " + errText(ec)};
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return Error{"listen tcp " + addr + ": listen: " + errText(ec)};
  }
  return {};
}

// With port 0 the system chooses one, which can be read here once listen has succeeded. Returns 0
// when there is no bound socket.
uint16_t HttpServer::boundPort() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// The work guards come first, because run() returns at once on a context with nothing to do. The
// accept loop is queued before the threads exist and begins when the first of them runs.
void HttpServer::start() {
  for (auto& c : impl_->iocs) impl_->work.emplace_back(c->get_executor());
  asio::co_spawn(*impl_->iocs.front(), impl_->acceptLoop(), asio::detached);
  for (auto& c : impl_->iocs) impl_->ioThreads.emplace_back([ctx = c.get()] { ctx->run(); });
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  impl_->stopping = true;
  std::promise<void> closed;
  // The accept loop uses the acceptor on this context's thread, so the close is posted there.
  asio::post(*impl_->iocs.front(), [this, &closed] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait_for(grace);
  std::unique_lock lk(impl_->activeMu);
  // Returns after the grace period even if requests are still running; they go on until the
  // destructor stops the threads. Idle connections and those taken over are not counted.
  impl_->activeCv.wait_for(lk, grace, [this] { return impl_->active == 0; });
}

}  // namespace zerv
