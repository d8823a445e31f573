/*
 * Collects timings of HTTP requests and database writes in one process-wide Metrics object and
 * serves them in the Prometheus text format. MetricsServer::Start binds the socket, registers the
 * observers that feed that object and starts a thread which answers one connection after the
 * other. For /metrics, the thread reads the current gauges and has Metrics::render append the
 * collected numbers. The route table is guarded by mu_, while histogram cells are atomics. The
 * destructor stops the thread before it closes the listening socket.
 */
#include "ops/metrics.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "database/write_observer.h"
#include "middleware/logging.h"
#include "ws/hub_stats.h"

namespace zerv::ops {

namespace {

// Methods outside this list share one label, so odd clients cannot grow the
// label set without bound.
std::string_view methodLabel(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                "PATCH", "DELETE", "OPTIONS"};
  // Returns the entry of the static table, not the argument, so the view stays valid after the
  // request is gone. The comparison is case-sensitive: "get" becomes OTHER.
  for (auto k : kKnown)
    if (m == k) return k;
  return "OTHER";
}

// Backslash, double quote and line feed are the characters the text format wants escaped in label
// values; a raw one would break the sample line.
void appendEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// Durations are summed in whole nanoseconds and become seconds only for output: 1500000000 gives
// 1.5.
std::string seconds(uint64_t ns) {
  return fmt::format("{}", static_cast<double>(ns) / 1e9);
}

// Set during static initialisation, so it lies close to the start of the process and not at the
// first scrape.
const auto kStarted = std::chrono::system_clock::now();

}  // namespace

// Each value goes into exactly one cell, the first whose bound is not below it, so kBounds must
// ascend and counts_ needs one cell more than there are bounds. If the bounds were 0.1 and 0.5,
// then 0.3 s would land in cell 1 and 2 s in cell 2, the one for +Inf.
void Histogram::observe(std::chrono::nanoseconds d) {
  const double s = static_cast<double>(d.count()) / 1e9;
  size_t i = 0;
  while (i < kBounds.size() && s > kBounds[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds nothing; cast to unsigned as it is, it would add a huge number to the
  // sum.
  sumNs_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, d.count())),
                   std::memory_order_relaxed);
}

// Turns the separate cells into the cumulative buckets of the format: cells of 2, 3 and 1 are
// written as 2, 5 and 6. The count reuses the last total, so it matches the +Inf bucket even if
// values arrive meanwhile, though the sum may then be slightly ahead.
void Histogram::render(std::string& out, std::string_view name, std::string_view labels) const {
  // The comma is needed only when other labels stand before le.
  const std::string sep = labels.empty() ? "" : ",";
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= kBounds.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    const std::string le = i < kBounds.size() ? fmt::format("{}", kBounds[i]) : "+Inf";
    out += fmt::format("{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep, le, cumulative);
  }
  const std::string braces = labels.empty() ? "" : fmt::format("{{{}}}", labels);
  out +=
      fmt::format("{}_sum{} {}\n", name, braces, seconds(sumNs_.load(std::memory_order_relaxed)));
  out += fmt::format("{}_count{} {}\n", name, braces, cumulative);
}

Metrics& Metrics::instance() {
  static Metrics m;
  return m;
}

void Metrics::observeRequest(std::string_view method, std::string_view pattern, unsigned status,
                             std::chrono::nanoseconds elapsed) {
  // A pattern may carry its method ("GET /api/channels/{id}"); the label
  // holds the path alone. Unrouted requests share one label, never their path.
  std::string_view route = pattern.empty() ? std::string_view("unmatched") : pattern;
  // "GET /api/channels/{id}" becomes "/api/channels/{id}"; a pattern without a space stays whole.
  if (auto sp = route.find(' '); sp != std::string_view::npos) route = route.substr(sp + 1);
  const std::string_view m = methodLabel(method);

  // The lock covers the lookup and the update, since the status counts are plain numbers in a map.
  std::lock_guard lk(mu_);
  auto it = routes_.find(route);
  if (it == routes_.end()) it = routes_.emplace(std::string(route), RouteSlot{}).first;
  MethodSlot* slot = nullptr;
  // A linear search is enough: methodLabel leaves at most eight different labels per route.
  for (auto& s : it->second.methods)
    if (s->method == m) slot = s.get();
  if (slot == nullptr) {
    // Slots are held by pointer because the atomics in their histogram cannot be moved when the
    // vector grows.
    it->second.methods.push_back(std::make_unique<MethodSlot>());
    slot = it->second.methods.back().get();
    slot->method = std::string(m);
  }
  ++slot->statuses[status];
  slot->latency.observe(elapsed);
}

void Metrics::observeWrite(std::chrono::nanoseconds elapsed) {
  writes_->observe(elapsed);
}

// observeWrite uses writes_ without taking mu_, so call this only while no database writes are
// being observed.
void Metrics::reset() {
  std::lock_guard lk(mu_);
  routes_.clear();
  writes_ = std::make_unique<Histogram>();
}

std::string Metrics::render(const Gauges& g) const {
  std::string out;
  out.reserve(16384);
  out += "# HELP zerv_start_time_seconds Start time of the process since the Unix epoch.\n";
  out += "# TYPE zerv_start_time_seconds gauge\n";
  out += fmt::format(
      "zerv_start_time_seconds {}\n",
      std::chrono::duration_cast<std::chrono::seconds>(kStarted.time_since_epoch()).count());
  out += "# HELP zerv_websocket_connections Open WebSocket connections.\n";
  out += "# TYPE zerv_websocket_connections gauge\n";
  out += fmt::format("zerv_websocket_connections {}\n", g.clients);
  out +=
      "# HELP zerv_websocket_dropped_total Clients disconnected because their send queue was "
      "full.\n";
  out += "# TYPE zerv_websocket_dropped_total counter\n";
  out += fmt::format("zerv_websocket_dropped_total {}\n", g.droppedFull);
  out += "# HELP zerv_hub_queue_depth Events waiting in the hub's broadcast queue.\n";
  out += "# TYPE zerv_hub_queue_depth gauge\n";
  out += fmt::format("zerv_hub_queue_depth {}\n", g.broadcastQueued);
  out += "# HELP zerv_uploads_in_progress Resumable uploads begun and not yet completed.\n";
  out += "# TYPE zerv_uploads_in_progress gauge\n";
  out += fmt::format("zerv_uploads_in_progress {}\n", g.uploadsInProgress);

  // Held until the text is complete, so observeRequest waits during this part; the gauges above
  // need no lock.
  std::lock_guard lk(mu_);
  out +=
      "# HELP zerv_http_requests_total HTTP requests answered, by method, route pattern and "
      "status.\n";
  out += "# TYPE zerv_http_requests_total counter\n";
  for (const auto& [route, slot] : routes_) {
    for (const auto& m : slot.methods) {
      for (const auto& [status, n] : m->statuses) {
        out += "zerv_http_requests_total{method=\"";
        // The method needs no escaping, as it comes from the fixed list in methodLabel. The route
        // does.
        out += m->method;
        out += "\",route=\"";
        appendEscaped(out, route);
        out += fmt::format("\",status=\"{}\"}} {}\n", status, n);
      }
    }
  }
  out +=
      "# HELP zerv_http_request_duration_seconds Time from the request's header to its answer "
      "being ready.\n";
  out += "# TYPE zerv_http_request_duration_seconds histogram\n";
  // The routes are walked a second time because the format wants the samples of one metric
  // together below its HELP and TYPE lines.
  for (const auto& [route, slot] : routes_) {
    for (const auto& m : slot.methods) {
      std::string labels = "method=\"" + m->method + "\",route=\"";
      appendEscaped(labels, route);
      labels += "\"";
      m->latency.render(out, "zerv_http_request_duration_seconds", labels);
    }
  }
  out +=
      "# HELP zerv_db_write_duration_seconds Database writes, from asking for the writer to "
      "releasing it.\n";
  out += "# TYPE zerv_db_write_duration_seconds histogram\n";
  writes_->render(out, "zerv_db_write_duration_seconds", "");
  return out;
}

// Counts the direct entries of tmp without looking into them. If the directory is missing, ec is
// set at once and the result is 0; an error on the way ends the count early.
int64_t countUploadsInProgress(const std::string& uploadsDir) {
  std::error_code ec;
  int64_t n = 0;
  for (std::filesystem::directory_iterator it(std::filesystem::path(uploadsDir) / "tmp", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// ---- the listener ----

struct MetricsServer::Impl {
  // The listening socket, set before the thread starts and closed by the MetricsServer destructor.
  int fd = -1;
  std::shared_ptr<ws::Hub> hub;
  std::string uploadsDir;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void serve() {
    while (!stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      // The timeout of 200 ms lets an idle loop look at `stopping` about five times a second,
      // which keeps the destructor's wait short. Timeouts and poll errors both just go round
      // again.
      if (::poll(&p, 1, 200) <= 0) continue;
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Answered on this same thread, so further clients wait in the listen backlog meanwhile.
      answer(c);
      ::close(c);
    }
  }

  // One request per connection; a scraper that stalls for two seconds is dropped.
  void answer(int c) {
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[2048];
    // The size is tested before each read, so head can reach 8191 + 2048 = 10239 bytes, not just
    // 8192.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // Zero means the peer closed the connection, a negative value an error or the timeout;
      // either way there is no answer.
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string_view line(head.data(), head.find("\r\n"));
    const bool get = line.starts_with("GET ");
    const bool headOnly = line.starts_with("HEAD ");
    std::string_view target;
    if (get || headOnly) {
      // "GET /metrics?x=1 HTTP/1.1" is cut to "/metrics?x=1 HTTP/1.1", then "/metrics?x=1", then
      // "/metrics".
      target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      target = target.substr(0, target.find('?'));
    }
    std::string status, type, body;
    if (!get && !headOnly) {
      status = "405 Method Not Allowed";
      type = "text/plain; charset=utf-8";
      body = "Method Not Allowed\n";
    } else if (target == "/metrics") {
      status = "200 OK";
      type = "text/plain; version=0.0.4; charset=utf-8";
      Metrics::Gauges g;
      if (hub) g.clients = hub->ClientCount();
      g.broadcastQueued = ws::hubCounters().broadcastQueued.load(std::memory_order_relaxed);
      g.droppedFull = ws::hubCounters().droppedFull.load(std::memory_order_relaxed);
      g.uploadsInProgress = countUploadsInProgress(uploadsDir);
      body = Metrics::instance().render(g);
    } else {
      status = "404 Not Found";
      type = "text/plain; charset=utf-8";
      body = "404 page not found\n";
    }
    std::string out = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        status, type, body.size());
    // A HEAD answer keeps the Content-Length of the body that GET would send, but not the body.
    if (!headOnly) out += body;
    size_t off = 0;
    while (off < out.size()) {
      // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a closed peer
      // into an error return; the SIGPIPE raised otherwise would by default end the process.
      const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl, uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

// The order matters: the thread uses the socket until it has been joined. The observers set by
// Start stay registered, which works because they refer to the Metrics singleton and not to this
// server.
MetricsServer::~MetricsServer() {
  impl_->stopping = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->fd);
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const MetricsConfig& cfg,
                                                            std::shared_ptr<ws::Hub> hub,
                                                            std::string uploadsDir) {
  const std::string addr = cfg.host + ":" + std::to_string(cfg.port);
  // Checked while the port is still a wider integer. Port 0 passes and lets the system choose a
  // free one.
  if (cfg.port < 0 || cfg.port > 65535) {
    return Error{"listen tcp " + addr + ": address " + std::to_string(cfg.port) + ": invalid port"};
  }
  std::string host = cfg.host;
  // Brackets are needed in "[::1]:9000" to set off the port, but getaddrinfo expects the bare
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE takes effect when the host is empty and a null name is passed: the result is then
  // the wildcard address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(cfg.port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return Error{"listen tcp " + addr + ": lookup " + host + ": " + ::gai_strerror(rc)};
  }
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  // errno is saved right after each failing call, before freeaddrinfo or close can change it.
  int err = fd < 0 ? errno : 0;
  std::string op = "socket";
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      err = errno;
      op = "bind";
    } else if (::listen(fd, 16) != 0) {
      err = errno;
      op = "listen";
    }
  }
  ::freeaddrinfo(res);
  // Failures of socket, bind and listen meet here, after the address list has been freed, so the
  // descriptor is closed in one place.
  if (err != 0) {
    if (fd >= 0) ::close(fd);
    std::string msg = std::strerror(err);
    // Makes "Address already in use" fit the lower-case message. The cast to unsigned char is
    // needed because tolower is undefined for negative values.
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return Error{"listen tcp " + addr + ": " + op + ": " + msg};
  }
  // Asks the socket for its real port, which differs from the configured one when that was 0.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const uint16_t boundPort =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  // Registered only after listening has succeeded, so a failed start leaves the observers
  // untouched.
  setRequestObserver([](std::string_view method, std::string_view pattern, unsigned status,
                        std::chrono::nanoseconds elapsed) {
    Metrics::instance().observeRequest(method, pattern, status, elapsed);
  });
  db::SetWriteObserver([](std::chrono::nanoseconds d) { Metrics::instance().observeWrite(d); });

  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->hub = std::move(hub);
  impl->uploadsDir = std::move(uploadsDir);
  // Moving the unique_ptr below does not move the Impl itself, so the thread's raw pointer stays
  // valid. The fields must be filled in before the thread starts, since it reads them without a
  // lock.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl), boundPort));
}

}  // namespace zerv::ops
