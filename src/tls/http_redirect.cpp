/*
 * Answers plain HTTP requests on one background thread, either with a challenge's key
 * authorization or with a redirect to HTTPS. Start binds the socket, queues the first accept and
 * only then launches the thread. Each connection under the limit becomes a Conn, which reads one
 * header block, hands it to redirectAnswer, writes the text it gets back, drains the input and
 * closes. Pending handlers hold a shared pointer to their Conn, so it lives until the last of them
 * is gone. Since all handlers run on that one thread, neither the Conn state nor the connection
 * count needs a lock.
 */
#include "tls/http_redirect.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "tls/acme.h"
#include "util/ascii.h"

namespace zerv::tls {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The trailing slash belongs to the match, so what follows it is exactly the token passed to the
// challenge lookup.
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The Host header without its port: a DNS name or IPv4 address, or an IPv6
// address in brackets. Anything else (user info, paths, odd bytes) is
// refused, so the Location we build names a host and nothing more.
std::optional<std::string_view> hostWithoutPort(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string_view name = host, port;
  if (host.front() == '[') {
    // For "[::1]:8080", close is 4, name becomes "[::1]" with its brackets kept for the URL, inner
    // is "::1" and port is "8080".
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    const std::string_view inner = name.substr(1, name.size() - 2);
    if (inner.empty() ||
        inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return std::nullopt;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // Splitting at the first colon also turns away IPv6 without brackets: "fe80::1" gives name
    // "fe80" and port ":1", which is not all digits.
    if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (name.empty() || name.size() > 253 ||
        name.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string_view::npos)
      return std::nullopt;
  }
  // Searching from the end of name skips the colons inside brackets. The colon is looked for again
  // because port is empty both for "host", which is accepted, and for "host:", which is not.
  if (host.find(':', name.size()) != std::string_view::npos && !allDigits(port))
    return std::nullopt;
  return name;
}

// extraHeaders goes in verbatim, so it must be empty or whole lines that each end in CRLF.
// Content-Length gives the size of body even when headOnly leaves the body out, as HTTP permits
// for HEAD.
std::string answer(std::string_view status, std::string_view extraHeaders, std::string_view body,
                   bool headOnly) {
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\n{}Content-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n",
      status, extraHeaders, body.size());
  if (!headOnly) out += body;
  return out;
}

std::string badRequest() {
  return answer("400 Bad Request", "", "Bad Request\n", false);
}

}  // namespace

std::string redirectAnswer(std::string_view head, int64_t httpsPort,
                           const ChallengeResponder& challenges) {
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return badRequest();
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so method, target and version can be split in one way only. A
  // missing first space carries npos into sp2 and ends here too.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return badRequest();
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return badRequest();
  // Origin form only, printable ASCII only: the target is copied into Location.
  if (target.empty() || target.front() != '/') return badRequest();
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return badRequest();
  const bool headOnly = method == "HEAD";

  // This comes before the Host check, so a challenge is answered whatever the Host header says. An
  // unknown token falls through and is redirected like other paths.
  if ((method == "GET" || headOnly) && target.starts_with(kChallengePrefix)) {
    if (auto keyAuth = challenges.find(target.substr(kChallengePrefix.size())))
      return answer("200 OK", "", *keyAuth, headOnly);
  }

  std::optional<std::string_view> host;
  int hosts = 0;
  size_t at = eol + 2;
  while (at < head.size()) {
    eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view field = head.substr(at, eol - at);
    at = eol + 2;
    if (field.empty()) break;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return badRequest();
    if (util::asciiIEquals(field.substr(0, colon), "host")) {
      // Counting rather than stopping at the first match lets a repeated Host be refused, even
      // when both values are equal.
      ++hosts;
      host = hostWithoutPort(util::trimBlanks(field.substr(colon + 1)));
    }
  }
  if (hosts != 1 || !host) return badRequest();
  std::string location = "https://" + std::string(*host);
  if (httpsPort != 443) location += ":" + std::to_string(httpsPort);
  location += target;
  return answer("301 Moved Permanently", "Location: " + location + "\r\n", "", true);
}

// ---- the listener ----

struct HttpRedirectServer::Impl {
  RedirectOptions opts;
  std::shared_ptr<const ChallengeResponder> challenges;
  size_t open = 0;  // connections, touched on the one thread only; outlives ioc's handlers
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptPause{ioc};
  std::thread thread;

  struct Conn : std::enable_shared_from_this<Conn> {
    Impl& srv;
    tcp::socket sock;
    asio::steady_timer timer;
    std::string buf;
    std::string out;
    std::array<char, 2048> scratch;
    size_t drained = 0;
    // The count follows the object's lifetime, so a slot is freed only when the last handler lets
    // go of the Conn, the timer's included.
    Conn(Impl& s, tcp::socket so) : srv(s), sock(std::move(so)), timer(s.ioc) { ++srv.open; }
    ~Conn() { --srv.open; }

    void run() {
      // Armed once and never extended, so reading, writing and draining share one time limit. On
      // expiry the close makes the pending operation fail, and its handler ends the exchange.
      timer.expires_after(srv.opts.readTimeout);
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) {
          boost::system::error_code ignored;
          self->sock.close(ignored);
        }
      });
      asio::async_read_until(
          sock, asio::dynamic_buffer(buf, srv.opts.maxHeaderBytes), "\r\n\r\n",
          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
            if (ec) {
              // Over the size cap: say so; anything else (closed, timed out): just close.
              if (ec == asio::error::not_found)
                self->reply(answer("431 Request Header Fields Too Large", "",
                                   "Request Header Fields Too Large\n", false));
              else
                self->finish();
              return;
            }
            self->reply(redirectAnswer(std::string_view(self->buf).substr(0, n),
                                       self->srv.opts.httpsPort, *self->srv.challenges));
          });
    }

    void reply(std::string text) {
      // The write only borrows its buffer, so the text is kept in the member until the handler
      // runs.
      out = std::move(text);
      asio::async_write(sock, asio::buffer(out),
                        [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                          if (ec) return self->finish();
                          boost::system::error_code ignored;
                          self->sock.shutdown(tcp::socket::shutdown_send, ignored);
                          self->drain();
                        });
    }

    // Reads what the client still sends (up to a bound, within the time
    // limit) before closing: closing with unread bytes would reset the
    // connection and could destroy the answer before the client reads it.
    void drain() {
      // Tested before each read of at most 2048 bytes, so up to 65536 + 2048 = 67584 bytes may be
      // taken.
      if (drained > 64 * 1024) return finish();
      sock.async_read_some(
          asio::buffer(scratch),
          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
            if (ec) return self->finish();
            self->drained += n;
            self->drain();
          });
    }

    void finish() {
      boost::system::error_code ignored;
      sock.close(ignored);
      // Without this the timer's handler would hold the Conn, and its slot in the count, until the
      // time limit ran out.
      timer.cancel();
    }
  };

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors or memory: accepting again at once would spin.
        acceptPause.expires_after(std::chrono::milliseconds(100));
        acceptPause.async_wait([this](const boost::system::error_code& e) {
          if (!e) accept();
        });
        return;
      }
      if (open >= opts.maxConnections) {
        boost::system::error_code ignored;
        sock.close(ignored);
      } else {
        std::make_shared<Conn>(*this, std::move(sock))->run();
      }
      accept();
    });
  }
};

HttpRedirectServer::HttpRedirectServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpRedirectServer::~HttpRedirectServer() {
  // stop makes run return once the current handler is done. The join must come before impl_ is
  // destroyed, because the thread works on it through a raw pointer; handlers still queued are
  // destroyed with ioc.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t HttpRedirectServer::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<std::unique_ptr<HttpRedirectServer>> HttpRedirectServer::Start(
    RedirectOptions opts, std::shared_ptr<const ChallengeResponder> challenges) {
  const std::string addr = opts.host + ":" + std::to_string(opts.port);
  auto errText = [](const boost::system::error_code& ec) {
    std::string m = ec.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
  };
  if (opts.port < 0 || opts.port > 65535)
    return Error{"listen tcp " + addr + ": address " + std::to_string(opts.port) +
                 ": invalid port"};
  auto impl = std::make_unique<Impl>();
  std::string host = opts.host;
  // The resolver takes an IPv6 address without brackets, while addr keeps them for the messages.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host, std::to_string(opts.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return Error{"listen tcp " + addr + ": lookup " + host + ": " + errText(ec)};
  // Only the first address is used, so a name that resolves to several listens on one of them.
  const tcp::endpoint ep = results.begin()->endpoint();
  auto& a = impl->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) return Error{"listen tcp " + addr + ": bind: " + errText(ec)};
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"listen tcp " + addr + ": listen: " + errText(ec)};
  // No handler runs before the thread starts, so these can be set without a lock. The queued
  // accept also gives run work to wait for; with none it would return at once.
  impl->opts = std::move(opts);
  impl->challenges = std::move(challenges);
  impl->accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<HttpRedirectServer>(new HttpRedirectServer(std::move(impl)));
}

}  // namespace zerv::tls
