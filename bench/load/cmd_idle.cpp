// idle: opens N authenticated WebSocket connections and holds them; with
// --server-pid it reads the server's VmRSS before and after to give the
// memory cost of one idle connection. connect_s ends when the last client
// has its first event.
#include "ws_pool.h"

namespace zl {

namespace {

// The content of the frames does not matter here; their count lets settle() see when the traffic
// has died down.
struct CountingHandler final : WsHandler {
  WsPool* pool = nullptr;
  void onText(std::string_view) override { pool->countFrame(); }
};

}  // namespace

int cmdIdle(const Args& a) {
  const Target target = parseUrl(a.required("url"));
  auto tokens = readLines(a.required("tokens"));
  const size_t count = static_cast<size_t>(a.num("count", 1000));
  const double hold = a.real("hold", 10);
  const size_t users = static_cast<size_t>(a.num("users", static_cast<int64_t>(tokens.size())));
  const int pid = static_cast<int>(a.num("server-pid", 0));
  const size_t concurrency = static_cast<size_t>(a.num("concurrency", 128));
  if (tokens.empty() || count < 1 || count > 200'000 || hold < 0 || hold > 3600)
    throw std::runtime_error("idle needs tokens, 1 <= --count <= 200000 and 0 <= --hold <= 3600");
  if (users > 0 && users < tokens.size()) tokens.resize(users);

  Loops loops(static_cast<size_t>(a.num("threads", 2)));
  SourceAddrs src;
  WsPool pool(loops, target, src, tokens, [&pool](size_t, Loop&) {
    auto h = std::make_unique<CountingHandler>();
    h->pool = &pool;
    return h;
  });
  loops.run();

  const uint64_t rssBefore = pid ? rssKiB(pid) : 0;
  CpuMeter cpu;
  const uint64_t t0 = nowNs();
  pool.open(count, concurrency, a.real("connect-timeout", 180),
            static_cast<size_t>(a.num("batch", 100)));
  const double connectSecs = static_cast<double>(nowNs() - t0) / 1e9;
  // Let the presence announcements of the new users finish before measuring.
  settle([&] { return pool.frames(); }, 1000, 30);
  const uint64_t rssAfter = pid ? rssKiB(pid) : 0;
  const uint64_t holdEnd = nowNs() + static_cast<uint64_t>(hold * 1e9);
  while (nowNs() < holdEnd && pool.closed() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (nowNs() < holdEnd) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t rssEnd = pid ? rssKiB(pid) : 0;

  boost::json::object out{{"cmd", "idle"}};
  cpu.addTo(out);
  const size_t connected = pool.connected();
  const size_t closed = pool.closed();
  loops.stopAndJoin();
  // With --after-close: every connection ends, and after that many seconds
  // the server's memory should be back near where it started.
  const double afterClose = a.real("after-close", 0);
  if (afterClose > 0) {
    pool.closeAll();
    std::this_thread::sleep_for(std::chrono::duration<double>(afterClose));
    if (pid) out["rss_closed_kib"] = rssKiB(pid);
  }
  out["requested"] = count;
  out["users"] = tokens.size();
  out["connected"] = connected;
  out["failed"] = pool.failed();
  out["closed_during_hold"] = closed;
  out["connect_s"] = round3(connectSecs);
  out["connects_per_s"] = round3(static_cast<double>(connected) / connectSecs);
  out["frames"] = pool.frames();
  if (pid) {
    out["rss_before_kib"] = rssBefore;
    out["rss_after_kib"] = rssAfter;
    out["rss_end_kib"] = rssEnd;
    out["kib_per_conn"] =
        connected ? round3((static_cast<double>(rssAfter) - static_cast<double>(rssBefore)) /
                           static_cast<double>(connected))
                  : 0.0;
  }
  out["first_error"] = pool.firstError();
  emit(out);
  return connected == count && closed == 0 ? 0 : 1;
}

}  // namespace zl
