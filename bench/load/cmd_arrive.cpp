// arrive: N users who have never logged in connect for the first time, C at a
// time: register by challenge and verify, upgrade, wait for the first event
// (the online list), then stay connected and keep reading, so every later
// arrival is announced to all of them. Reports connections per second and,
// with --server-pid, the server's CPU time per login for each quarter of the
// arrivals (flat when a login costs the same with 2,000 users online as
// with none).
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "commands.h"

namespace zl {

namespace {

// utime + stime of a process, in seconds.
double processCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the ')' and the space after it makes the state the first token, which is why the loop
  // counts from 3.
  std::istringstream in(all.substr(close + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Counting final : WsHandler {
  std::atomic<uint64_t>* frames;
  // Relaxed order is enough because the number is a plain tally and no other data is published
  // through it.
  void onText(std::string_view) override { frames->fetch_add(1, std::memory_order_relaxed); }
};

// Shared by all workers, with index i standing for one user in keys, conns and handlers. The
// vectors get their full size before the loops run and each slot is filled by the one worker that
// drew its index, so they need no lock. It must outlive the coroutines, which hold raw pointers to
// it.
struct ArriveState {
  Target target;
  SourceAddrs src;
  std::string prefix;
  size_t count = 0;
  std::vector<std::unique_ptr<Key>> keys;
  std::vector<std::unique_ptr<WsConn>> conns;
  std::vector<std::unique_ptr<Counting>> handlers;
  std::atomic<size_t> next{0}, done{0}, failed{0}, closed{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> lastFirstEventNs{0};
  FirstError err;
};

// The alignment keeps two workers' histograms off the same cache line, so recording in one does
// not slow the other. They are merged after the threads have joined.
struct alignas(64) WorkerStats {
  Histogram latency;
};

// Runs as its own coroutine so that the worker can go on to the next user. Slot i of conns and
// handlers must be filled before it starts.
awaitable<void> keepReading(ArriveState* st, Loop* loop, size_t i) {
  co_await st->conns[i]->readLoop(*loop, *st->handlers[i]);
  st->closed.fetch_add(1);
}

awaitable<void> arriveWorker(ArriveState* st, Loop* loop, WorkerStats* ws) {
  for (;;) {
    // Each index is handed out once, so a failed user is not tried again. Values past count tell a
    // worker to stop.
    const size_t i = st->next.fetch_add(1);
    if (i >= st->count) co_return;
    const uint64_t t0 = nowNs();
    auto c = std::make_shared<HttpConn>(loop->ioc);
    asio::steady_timer guard(loop->ioc);
    // One limit covers the whole arrival, from connect to first event. The handler holds a weak
    // pointer, so a pending timer neither keeps the connection alive nor touches a destroyed one.
    guard.expires_after(std::chrono::seconds(60));
    std::weak_ptr<HttpConn> weak = c;
    guard.async_wait([weak](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->close();
    });
    // stage follows the step in progress, so the reported error says where the arrival stopped.
    std::string stage = "connect", error;
    if (auto ec = co_await c->connect(st->target, st->src.next())) {
      error = ec.message();
    } else {
      auto r = co_await login(*c, *st->keys[i], st->prefix + "_" + std::to_string(i));
      if (!r.error.empty()) {
        stage = r.stage;
        error = r.error;
      } else {
        stage = "upgrade";
        auto u = co_await c->upgrade("/api/ws", r.accessToken);
        if (u.ec || u.status != 101) {
          error = u.ec ? u.ec.message() : "status " + std::to_string(u.status);
        } else {
          stage = "first event";
          // The first event may have arrived together with the upgrade answer, so the buffered
          // bytes are parsed before more are read. Each pass starts again from the front, which
          // lets a frame cut off by the last read be seen whole.
          for (;;) {
            size_t end = 0;
            const char* base = c->rest().data();
            parseFrames(base, c->rest().size(), [&](uint8_t op, std::string_view p) {
              // The payload points into the buffer, so the difference gives the offset just past
              // the first text frame: a 2-byte header and 100 bytes of payload give 102. Zero can
              // mean "none yet" because a frame has a header.
              if (end == 0 && op == kOpText) end = static_cast<size_t>(p.data() + p.size() - base);
            });
            if (end) {
              // Bytes after the first event may hold further frames, so they are handed to the
              // WsConn. The first event itself is cut off and is not part of the frames total.
              std::string rest = c->rest().substr(end);
              st->conns[i] = std::make_unique<WsConn>(c->takeTransport(), std::move(rest));
              break;
            }
            if (auto ec = co_await c->readMore()) {
              error = ec.message();
              break;
            }
          }
        }
      }
    }
    guard.cancel();
    // An empty slot is the sign of failure for all the steps above, since conns[i] is set only
    // once the first event is in.
    if (!st->conns[i]) {
      st->err.set(stage + ": " + error);
      st->failed.fetch_add(1);
      continue;
    }
    const uint64_t t1 = nowNs();
    ws->latency.record(t1 - t0);
    uint64_t prev = st->lastFirstEventNs.load();
    // An atomic maximum: when another worker got in first, the exchange reloads prev, and the loop
    // ends once the stored time is at least t1.
    while (prev < t1 && !st->lastFirstEventNs.compare_exchange_weak(prev, t1)) {
    }
    st->handlers[i] = std::make_unique<Counting>();
    st->handlers[i]->frames = &st->frames;
    st->done.fetch_add(1);
    asio::co_spawn(loop->ioc, keepReading(st, loop, i), reportException);
  }
}

}  // namespace

int cmdArrive(const Args& a) {
  ArriveState st;
  st.target = parseUrl(a.required("url"));
  st.count = static_cast<size_t>(a.num("count", 2000));
  const size_t conc = static_cast<size_t>(a.num("concurrency", 50));
  const int pid = static_cast<int>(a.num("server-pid", 0));
  const double hold = a.real("hold", 0);
  st.prefix = a.str("prefix", runID("n"));
  if (st.count < 1 || st.count > 200'000 || conc < 1 || conc > 10'000 || hold < 0 || hold > 3600)
    throw std::runtime_error(
        "arrive needs 1 <= --count <= 200000, 1 <= --concurrency <= 10000, 0 <= --hold <= 3600");

  Loops loops(static_cast<size_t>(a.num("threads", 2)));
  // Keys first: making them is the client's work, not part of the window.
  for (size_t i = 0; i < st.count; ++i) st.keys.push_back(std::make_unique<Key>());
  st.conns.resize(st.count);
  st.handlers.resize(st.count);
  loops.run();

  // The server's CPU time as each quarter of the arrivals completes.
  const size_t quarters = 4;
  std::vector<double> cpuAt(quarters + 1, 0);
  std::vector<size_t> doneAt(quarters + 1, 0);
  const uint64_t rssBefore = pid ? rssKiB(pid) : 0;
  // No more workers than users are started, since an extra one would find no index to take.
  std::vector<WorkerStats> stats(std::min(conc, st.count));
  CpuMeter cpu;
  const uint64_t t0 = nowNs();
  cpuAt[0] = pid ? processCpuSeconds(pid) : 0;
  for (size_t w = 0; w < stats.size(); ++w) {
    // Workers are dealt out to the loops in turn, and the connections a worker opens are read on
    // that same loop.
    Loop& l = loops[w % loops.size()];
    asio::co_spawn(l.ioc, arriveWorker(&st, &l, &stats[w]), reportException);
  }
  size_t q = 1;
  const uint64_t deadline = t0 + 600'000'000'000ULL;
  while (nowNs() < deadline) {
    // Failures count as ended too, or the wait would run to the deadline of 600 seconds after a
    // single one.
    const size_t ended = st.done + st.failed;
    // With 2000 users the marks are 500, 1000, 1500 and 2000. It is a loop because one poll can
    // pass several marks: with 2 users they are 0, 1, 1 and 2.
    while (q <= quarters && ended >= st.count * q / quarters) {
      cpuAt[q] = pid ? processCpuSeconds(pid) : 0;
      doneAt[q] = st.done;
      ++q;
    }
    if (ended >= st.count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double window = static_cast<double>(st.lastFirstEventNs.load() - t0) / 1e9;
  // The announcements of the last arrivals still reach everyone.
  settle([&] { return st.frames.load(); }, 1000, 60);
  const uint64_t rssAfter = pid ? rssKiB(pid) : 0;
  if (hold > 0) std::this_thread::sleep_for(std::chrono::duration<double>(hold));

  boost::json::object out{{"cmd", "arrive"}};
  cpu.addTo(out);
  // Read after the hold but before the closes below, which end the read loops as well and would
  // otherwise be counted as the server's.
  const size_t closedEarly = st.closed;
  for (auto& c : st.conns)
    if (c) c->close();
  // The threads must have ended before the histograms are merged and before st goes out of scope.
  loops.stopAndJoin();

  Histogram lat;
  for (auto& s : stats) lat.merge(s.latency);
  out["count"] = st.count;
  out["concurrency"] = conc;
  out["connected"] = st.done.load();
  out["failed"] = st.failed.load();
  out["closed_by_server"] = closedEarly;
  out["window_s"] = CpuMeter::round3(window);
  out["conns_per_s"] = window > 0 ? CpuMeter::round3(static_cast<double>(st.done) / window) : 0.0;
  out["latency"] = lat.summaryMs();
  out["frames"] = st.frames.load();
  if (pid) {
    boost::json::array perLogin;
    for (size_t i = 1; i <= quarters; ++i) {
      // Successful logins alone are the divisor, and a quarter without one reports 0. For example,
      // 0.25 CPU seconds over 500 logins is 0.5 ms each.
      const size_t n = doneAt[i] - doneAt[i - 1];
      perLogin.push_back(
          n ? CpuMeter::round3(1000 * (cpuAt[i] - cpuAt[i - 1]) / static_cast<double>(n)) : 0.0);
    }
    out["server_cpu_ms_per_login"] = perLogin;  // by quarter of the arrivals
    out["server_cpu_ms_per_login_all"] =
        st.done ? CpuMeter::round3(1000 * (cpuAt[quarters] - cpuAt[0]) /
                                   static_cast<double>(st.done.load()))
                : 0.0;
    out["rss_before_kib"] = rssBefore;
    out["rss_after_kib"] = rssAfter;
  }
  out["first_error"] = st.err.get();
  emit(out);
  // Success needs all users connected and no connection ended before the tool closed them.
  return st.done == st.count && closedEarly == 0 ? 0 : 1;
}

}  // namespace zl
