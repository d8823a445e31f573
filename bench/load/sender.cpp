#include "commands.h"

namespace zl {

awaitable<std::string> channelIDByName(HttpConn& c, std::string_view token, std::string_view name) {
  auto r = co_await c.request("GET", "/api/channels", "", token);
  if (r.ec || r.status != 200) co_return std::string();
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec) co_return std::string();
  const boost::json::array* list = v.if_array();
  if (!list && v.is_object()) {
    if (auto* ch = v.as_object().if_contains("channels")) list = ch->if_array();
  }
  if (!list) co_return std::string();
  for (const auto& ch : *list) {
    const auto* o = ch.if_object();
    if (!o) continue;
    const auto* n = o->if_contains("name");
    const auto* id = o->if_contains("id");
    if (n && id && n->is_string() && id->is_string() && n->as_string() == name)
      co_return std::string(id->as_string());
  }
  co_return std::string();
}

awaitable<void> runSender(Sender* s, SendWindow w, uint64_t phaseNs) {
  struct Done {
    std::atomic<int>* running;
    ~Done() { running->fetch_sub(1); }
  } done{w.running};

  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(s->loop->ioc);
  std::string body;
  body.reserve(128);
  char num[24];
  for (uint64_t i = 0;; ++i) {
    uint64_t due =
        w.startNs + phaseNs + static_cast<uint64_t>(w.intervalNs * static_cast<double>(i));
    if (due >= w.endNs) break;
    uint64_t now = nowNs();
    if (now < due) {
      timer.expires_at(Clock::time_point(std::chrono::nanoseconds(due)));
      co_await timer.async_wait(kNoThrow);
    }
    if (nowNs() >= w.endNs) break;
    if (w.remaining && w.remaining->fetch_sub(1) <= 0) break;
    if (!s->conn->isOpen()) {
      if (auto ec = co_await s->conn->connect(w.target, w.src->next())) {
        ++s->stats.failed;
        w.error->set("connect: " + ec.message());
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(kNoThrow);
        continue;
      }
    }
    const uint64_t t0 = nowNs();
    body.assign(R"({"content":")").append(w.marker);
    if (w.stamp) {
      int n = snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(t0));
      body.append(num, static_cast<size_t>(n));
    } else {
      int n = snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(i));
      body.append(num, static_cast<size_t>(n));
    }
    body.append("\"}");
    auto r = co_await s->conn->request("POST", w.path, body, s->token);
    const uint64_t t1 = nowNs();
    if (!r.ec && r.status == 201) {
      ++s->stats.ok;
      s->stats.latency.record(t1 - t0);
      w.posted->fetch_add(1, std::memory_order_relaxed);
    } else {
      ++s->stats.failed;
      if (r.ec) {
        w.error->set("POST: " + r.ec.message());
      } else {
        w.error->set("POST: " + std::to_string(r.status) + " " +
                     std::string(r.body.substr(0, 200)));
      }
    }
  }
}

}  // namespace zl
