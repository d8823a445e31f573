// connect-rate: C workers log in again and again, each time on a new TCP
// connection: challenge, verify, WebSocket upgrade, first event, close.
// Reports completed connections per second.
#include <map>

#include "commands.h"

namespace zl {

namespace {

// Shared by the coroutines on all loops. The target, prefix and keys are set before the first
// spawn and only read afterwards; the counters that change while loops run are atomic.
struct ConnectState {
  Target target;
  SourceAddrs src;
  std::string prefix;
  std::vector<std::unique_ptr<Key>> keys;
  std::atomic<int> ready{0}, readyFailed{0}, running{0};
  uint64_t startNs = 0, endNs = 0;
  FirstError err;
};

// The alignment keeps two workers' counters off the same cache line. One worker writes each entry,
// and the command reads it after the loops have been joined.
struct alignas(64) WorkerStats {
  Histogram latency;
  uint64_t ok = 0;
  std::map<std::string, uint64_t> failures;  // by stage
};

// Registers key i under a name of its own, so that the measured logins can leave the username out.
// Each return path raises either ready or readyFailed, and the command waits for their sum.
awaitable<void> registerKey(ConnectState* st, Loop* loop, size_t i) {
  HttpConn c(loop->ioc);
  if (auto ec = co_await c.connect(st->target, st->src.next())) {
    st->err.set("setup connect: " + ec.message());
    st->readyFailed.fetch_add(1);
    co_return;
  }
  auto r = co_await login(c, *st->keys[i], st->prefix + "_" + std::to_string(i));
  if (!r.error.empty()) {
    st->err.set("setup " + r.stage + ": " + r.error);
    st->readyFailed.fetch_add(1);
    co_return;
  }
  st->ready.fetch_add(1);
}

// One login + connection; returns the failed stage or "".
awaitable<std::string> connectOnce(ConnectState* st, Loop* loop, const Key& key) {
  // Shared ownership lets the timeout handler hold a weak reference and find out whether the
  // attempt is still alive.
  auto c = std::make_shared<HttpConn>(loop->ioc);
  asio::steady_timer guard(loop->ioc);
  guard.expires_after(std::chrono::seconds(15));
  std::weak_ptr<HttpConn> weak = c;
  // Ends an attempt that takes longer than 15 seconds. When the coroutine returns first,
  // destroying the timer cancels the wait and the handler leaves on its error code; if it was
  // already queued, the weak pointer no longer locks.
  guard.async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->close();
  });
  if (auto ec = co_await c->connect(st->target, st->src.next())) {
    st->err.set("connect: " + ec.message());
    co_return "connect";
  }
  // An empty username makes this a login with a key that setup has already registered.
  auto r = co_await login(*c, key, "");
  if (!r.error.empty()) {
    st->err.set(r.stage + ": " + r.error);
    co_return r.stage;
  }
  auto u = co_await c->upgrade("/api/ws", r.accessToken);
  if (u.ec || u.status != 101) {
    st->err.set("upgrade: " +
                (u.ec ? u.ec.message() : std::to_string(u.status) + " " + std::string(u.body)));
    co_return "upgrade";
  }
  // Looks at the buffer before reading, because the first event may have arrived together with the
  // upgrade answer. A frame that is still incomplete is looked at again after more bytes have come
  // in.
  for (;;) {
    bool text = false;
    parseFrames(c->rest().data(), c->rest().size(), [&](uint8_t op, std::string_view) {
      if (op == kOpText) text = true;
    });
    if (text) break;
    if (auto ec = co_await c->readMore()) {
      st->err.set("first event: " + ec.message());
      co_return "first event";
    }
  }
  c->close();
  co_return std::string();
}

awaitable<void> connectWorker(ConnectState* st, Loop* loop, size_t i, WorkerStats* ws) {
  // The destructor lowers the count however the coroutine ends, even by an exception, so the
  // command's wait for zero does not hang on a lost worker.
  struct Done {
    std::atomic<int>* running;
    ~Done() { running->fetch_sub(1); }
  } done{&st->running};
  // The deadline is checked between attempts only, so an attempt that began just before it still
  // runs to its end and is counted.
  while (nowNs() < st->endNs) {
    const uint64_t t0 = nowNs();
    std::string failed = co_await connectOnce(st, loop, *st->keys[i]);
    if (failed.empty()) {
      ++ws->ok;
      ws->latency.record(nowNs() - t0);
    } else {
      ++ws->failures[failed];
      // Without this pause, a server that refuses connections would make the worker spin.
      asio::steady_timer pause(loop->ioc, std::chrono::milliseconds(20));
      co_await pause.async_wait(kNoThrow);
    }
  }
}

}  // namespace

int cmdConnectRate(const Args& a) {
  ConnectState st;
  st.target = parseUrl(a.required("url"));
  const double duration = a.real("duration", 10);
  const size_t conc = static_cast<size_t>(a.num("concurrency", 16));
  st.prefix = a.str("prefix", runID("c"));
  if (duration <= 0 || duration > 3600 || conc < 1 || conc > 10000)
    throw std::runtime_error(
        "connect-rate needs 0 < --duration <= 3600 and 1 <= --concurrency <= 10000");

  Loops loops(static_cast<size_t>(a.num("threads", 2)));
  loops.run();
  // All keys exist before the first coroutine starts, so the vector does not grow while other
  // threads read it.
  for (size_t i = 0; i < conc; ++i) st.keys.push_back(std::make_unique<Key>());
  for (size_t i = 0; i < conc; ++i) {
    Loop& l = loops[i % loops.size()];
    asio::co_spawn(l.ioc, registerKey(&st, &l, i), reportException);
  }
  waitUntil([&] { return static_cast<size_t>(st.ready + st.readyFailed) >= conc; }, 60, 10);
  // A timeout also lands here, since workers that have not reported leave ready below conc.
  if (static_cast<size_t>(st.ready.load()) != conc) {
    boost::json::object out{
        {"cmd", "connect-rate"}, {"error", "setup failed"}, {"first_error", st.err.get()}};
    loops.stopAndJoin();
    emit(out);
    return 1;
  }

  // Sized once, because the workers keep pointers to their elements.
  std::vector<WorkerStats> stats(conc);
  CpuMeter cpu;
  st.startNs = nowNs();
  st.endNs = st.startNs + static_cast<uint64_t>(duration * 1e9);
  // Must be set before the spawns, or the workers would lower a count that does not include them
  // yet.
  st.running = static_cast<int>(conc);
  for (size_t i = 0; i < conc; ++i) {
    Loop& l = loops[i % loops.size()];
    asio::co_spawn(l.ioc, connectWorker(&st, &l, i, &stats[i]), reportException);
  }
  bool finished = waitUntil([&] { return st.running.load() == 0; }, duration + 30, 10);
  // Measured up to the real end, not to endNs, so late attempts add their time as well as their
  // count: 5200 connections in 10.4 s give 500 per second.
  const double window = static_cast<double>(nowNs() - st.startNs) / 1e9;
  boost::json::object out{{"cmd", "connect-rate"}};
  cpu.addTo(out);
  // The histograms and failure maps are not atomic, so the threads must have ended before the
  // merge below.
  loops.stopAndJoin();

  Histogram lat;
  uint64_t ok = 0, failed = 0;
  boost::json::object failures;
  for (auto& s : stats) {
    lat.merge(s.latency);
    ok += s.ok;
    for (auto& [stage, n] : s.failures) {
      failed += n;
      auto* cur = failures.if_contains(stage);
      failures[stage] = (cur ? cur->as_uint64() : 0) + n;
    }
  }
  out["concurrency"] = conc;
  out["window_s"] = round3(window);
  out["connections"] = ok;
  out["failed"] = failed;
  out["failures"] = failures;
  out["conns_per_s"] = round3(static_cast<double>(ok) / window);
  out["latency"] = lat.summaryMs();
  out["finished"] = finished;
  out["first_error"] = st.err.get();
  emit(out);
  return failed == 0 && finished ? 0 : 1;
}

}  // namespace zl
