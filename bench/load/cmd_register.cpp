// register: creates N users concurrently (challenge with a username, then
// verify) and writes their access tokens, one per line, in creation order.
#include <fstream>

#include "commands.h"

namespace zl {

namespace {

// Shared by all workers. Each index below count is handed out once through next and ends in done
// or failed, so their sum tells when the work is over.
struct RegisterState {
  Target target;
  SourceAddrs src;
  std::string prefix;
  int64_t count = 0;
  std::vector<std::string> tokens;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> failed{0};
  FirstError err;
};

awaitable<void> registerWorker(RegisterState* st, Loop* loop, Histogram* lat) {
  HttpConn c(loop->ioc);
  for (;;) {
    // The atomic increment gives each worker a different index. A failed one is counted and not
    // tried again.
    int64_t i = st->next.fetch_add(1);
    if (i >= st->count) break;
    const uint64_t t0 = nowNs();
    // One connection serves many users in turn and is opened again only after it has closed.
    if (!c.isOpen()) {
      if (auto ec = co_await c.connect(st->target, st->src.next())) {
        st->err.set("connect: " + ec.message());
        st->failed.fetch_add(1);
        continue;
      }
    }
    // A fresh key for each index, since the key is what identifies the new user.
    Key key;
    auto r = co_await login(c, key, st->prefix + "_" + std::to_string(i));
    if (!r.error.empty()) {
      st->err.set(r.stage + ": " + r.error);
      st->failed.fetch_add(1);
      continue;
    }
    lat->record(nowNs() - t0);
    // No lock is needed: only the worker that claimed the index writes this element, and the
    // vector was given its full size before the workers started.
    st->tokens[static_cast<size_t>(i)] = std::move(r.accessToken);
    st->done.fetch_add(1);
  }
}

}  // namespace

int cmdRegister(const Args& a) {
  RegisterState st;
  st.target = parseUrl(a.required("url"));
  st.count = a.num("count", 100);
  const std::string outPath = a.required("out");
  const int64_t concurrency = a.num("concurrency", 32);
  const double timeout = a.real("timeout", 300);
  st.prefix = a.str("prefix", runID("u"));
  if (st.count < 1 || st.count > 1'000'000 || concurrency < 1)
    throw std::runtime_error("register needs 1 <= --count <= 1000000 and --concurrency >= 1");
  st.tokens.resize(static_cast<size_t>(st.count));

  Loops loops(static_cast<size_t>(a.num("threads", 2)));
  // One histogram per worker, so recording needs no lock; the vector must keep its size while
  // workers hold pointers into it.
  std::vector<Histogram> lats(static_cast<size_t>(concurrency));
  CpuMeter cpu;
  const uint64_t t0 = nowNs();
  for (int64_t w = 0; w < concurrency; ++w) {
    Loop& l = loops.next();
    // Coroutines spawned here wait in their loops until run() starts the threads.
    asio::co_spawn(l.ioc, registerWorker(&st, &l, &lats[static_cast<size_t>(w)]), reportException);
  }
  loops.run();
  bool finished = waitUntil([&] { return st.done + st.failed >= st.count; }, timeout, 10);
  const double secs = static_cast<double>(nowNs() - t0) / 1e9;
  boost::json::object out{{"cmd", "register"}};
  cpu.addTo(out);
  // Tokens and histograms are read below without a lock, which requires the workers' threads to
  // have ended.
  loops.stopAndJoin();

  std::ofstream f(outPath);
  for (const auto& t : st.tokens) {
    // Failed users left an empty entry. Skipping it keeps the order but can make the file shorter
    // than count.
    if (!t.empty()) f << t << '\n';
  }
  f.close();
  Histogram lat;
  for (const auto& h : lats) lat.merge(h);
  out["requested"] = st.count;
  out["registered"] = st.done.load();
  out["failed"] = st.failed.load();
  out["seconds"] = round3(secs);
  out["per_s"] = round3(static_cast<double>(st.done.load()) / secs);
  out["latency"] = lat.summaryMs();
  out["finished"] = finished;
  out["first_error"] = st.err.get();
  emit(out);
  return st.failed == 0 && finished ? 0 : 1;
}

}  // namespace zl
