// fanout: receivers hold WebSocket connections; senders POST messages whose
// content carries the send time; receivers time each "message.new" arrival.
// Reports delivered vs expected events, events/s and end-to-end latency.
// With --find-max the rate is stepped up until a step is not sustained.
#include "ws_pool.h"

namespace zl {

namespace {

// Per loop: written only by the loop's thread, except the atomics.
struct alignas(64) ArrivalStats {
  Histogram latency;
  // Atomic because step() polls the sum from the main thread while the loops are still adding to
  // it.
  std::atomic<uint64_t> delivered{0};
};

// Handles the frames of one receiving connection. It counts each text frame, then picks out the
// events of this run by the marker and takes the send time from the digits behind it, so no table
// of sent messages is needed.
struct Receiver final : WsHandler {
  WsPool* pool = nullptr;
  ArrivalStats* stats = nullptr;
  std::string_view marker;  // "zb-<run>-"; the send time in ns follows

  void onText(std::string_view p) override {
    pool->countFrame();
    // {"type":"message.new","payload":{...,"content":"zb-<run>-<ns>",...}}
    if (p.substr(0, 32).find("\"message.new\"") == std::string_view::npos) return;
    // The type test above covers just the first 32 bytes, so the same words inside a message's
    // content do not count. Events without this run's marker are skipped here.
    size_t m = p.find(marker);
    if (m == std::string_view::npos) return;
    // Reading stops at the first character that is not a digit, normally the closing quote:
    // "zb-1a2b3c4d-1500" gives 1500.
    uint64_t sent = 0;
    for (size_t i = m + marker.size(); i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i)
      sent = sent * 10 + static_cast<uint64_t>(p[i] - '0');
    const uint64_t now = nowNs();
    // The values are unsigned, so a send time later than now would wrap to a huge latency; it is
    // recorded as 0 instead.
    stats->latency.record(now > sent ? now - sent : 0);
    stats->delivered.fetch_add(1, std::memory_order_relaxed);
  }
};

// The outcome of one step. Expected and delivered count events, one per receiver and message,
// while posted counts messages.
struct StepResult {
  double rate = 0;
  double seconds = 0;
  uint64_t posted = 0, postFailed = 0;
  uint64_t expected = 0, delivered = 0;
  size_t receiversLost = 0;
  Histogram latency, postLatency;
  bool finished = true;

  double eventsPerSec() const { return seconds > 0 ? static_cast<double>(delivered) / seconds : 0; }
  double achievedRate() const { return seconds > 0 ? static_cast<double>(posted) / seconds : 0; }
  // The lost count is clamped at 0 because the operands are unsigned: 1000 expected and 990
  // delivered give 10, and a surplus gives 0.
  boost::json::object json() const {
    boost::json::object o{{"target_rate", rate},
                          {"achieved_rate", round3(achievedRate())},
                          {"seconds", round3(seconds)},
                          {"posted", posted},
                          {"post_errors", postFailed},
                          {"expected", expected},
                          {"delivered", delivered},
                          {"lost", expected > delivered ? expected - delivered : 0},
                          {"receivers_lost", receiversLost},
                          {"events_per_s", round3(eventsPerSec())},
                          {"latency", latency.summaryMs()},
                          {"post_latency", postLatency.summaryMs()}};
    return o;
  }
};

// Holds the receivers and senders of one run. Call setUp() once, then step() as often as needed,
// since the connections stay open between steps, and stop() before the final report.
class Fanout {
 public:
  Fanout(const Args& a)
      : target_(parseUrl(a.required("url"))),
        tokens_(readLines(a.required("tokens"))),
        receivers_(static_cast<size_t>(a.num("receivers", 1000))),
        senders_(static_cast<size_t>(a.num("senders", 4))),
        drainSec_(a.real("drain", 5)),
        loops_(static_cast<size_t>(a.num("threads", 2))),
        stats_(loops_.size()),
        marker_(runID("zb-") + "-") {
    if (tokens_.empty() || receivers_ < 1 || receivers_ > 100'000 || senders_ < 1 ||
        senders_ > 1000)
      throw std::runtime_error(
          "fanout needs tokens, 1 <= --receivers <= 100000, 1 <= --senders <= 1000");
    std::vector<std::string> recvTokens;
    // Tokens are reused in turn: with three tokens, receivers 0 to 4 get tokens 0, 1, 2, 0, 1.
    for (size_t i = 0; i < receivers_; ++i) recvTokens.push_back(tokens_[i % tokens_.size()]);
    // The factory reads pool_ when it is called, so it must not run before this assignment is
    // complete.
    pool_ = std::make_unique<WsPool>(loops_, target_, src_, recvTokens, [this](size_t, Loop& l) {
      auto h = std::make_unique<Receiver>();
      h->pool = pool_.get();
      // Each receiver writes to the entry of its own loop, which gives every latency histogram a
      // single writing thread.
      h->stats = &stats_[l.index];
      // A view into marker_, which must therefore stay unchanged while receivers exist.
      h->marker = marker_;
      return h;
    });
  }

  // Stops the threads before any member is destroyed, as handlers and senders run on them. After
  // stop() this is a second call, so stopAndJoin() has to accept being repeated.
  ~Fanout() { loops_.stopAndJoin(); }

  // Receivers first, then the senders' channel.
  std::string setUp(double connectTimeout, size_t concurrency, size_t batch,
                    boost::json::object& out) {
    loops_.run();
    const uint64_t t0 = nowNs();
    pool_->open(receivers_, concurrency, connectTimeout, batch);
    out["receivers_connected"] = pool_->connected();
    out["receivers_failed"] = pool_->failed();
    out["connect_s"] = round3(static_cast<double>(nowNs() - t0) / 1e9);
    // A partly connected set is refused, since the results would not describe the requested number
    // of receivers.
    if (pool_->connected() != receivers_)
      return "receivers failed to connect: " + pool_->firstError();
    // New users announce themselves to everyone; wait until that traffic is over.
    settle([&] { return pool_->frames(); }, 500, 30);

    for (size_t i = 0; i < senders_; ++i) {
      auto s = std::make_unique<Sender>();
      s->loop = &loops_[i % loops_.size()];
      s->conn = std::make_unique<HttpConn>(s->loop->ioc);
      // Senders continue in the token list where the receivers left off: with 10 tokens and 8
      // receivers, sender 0 uses token 8 and sender 2 wraps round to token 0.
      s->token = tokens_[(receivers_ + i) % tokens_.size()];
      senderList_.push_back(std::move(s));
    }
    Loop& l0 = loops_[0];
    // The coroutine refers to locals of this function, which stay alive because get() blocks until
    // it is done. For the same reason this must not run on a loop thread, which would wait for
    // itself.
    channel_ = asio::co_spawn(
                   l0.ioc,
                   [&]() -> awaitable<std::string> {
                     HttpConn c(l0.ioc);
                     if (co_await c.connect(target_, src_.next())) co_return std::string();
                     co_return co_await channelIDByName(c, senderList_[0]->token, "general");
                   },
                   asio::use_future)
                   .get();
    if (channel_.empty()) return "no channel named general";
    return {};
  }

  // Runs one sending window and measures it against baselines taken at its start, because the
  // delivered and closed counters keep growing over all steps.
  StepResult step(double rate, double seconds) {
    StepResult res;
    res.rate = rate;
    // Histograms and sender stats are not atomic, so they are reset, and later copied, on the loop
    // thread that owns them.
    for (size_t i = 0; i < loops_.size(); ++i)
      loops_.onLoop(loops_[i], [&, i] { stats_[i].latency.reset(); });
    for (auto& s : senderList_) loops_.onLoop(*s->loop, [&] { s->stats = SenderStats(); });
    const uint64_t delivered0 = delivered();
    const size_t closed0 = pool_->closed();
    // Receivers lost in earlier steps no longer count towards the expected events.
    const size_t alive = receivers_ - closed0;

    std::atomic<int> running{static_cast<int>(senderList_.size())};
    std::atomic<uint64_t> posted{0};
    SendWindow w;
    w.target = target_;
    w.src = &src_;
    w.path = "/api/channels/" + channel_ + "/messages";
    w.marker = marker_;
    w.stamp = true;
    // The total rate is divided among the senders: four senders at 20 messages per second each
    // send every 200 ms.
    w.intervalNs = 1e9 * static_cast<double>(senderList_.size()) / rate;
    w.running = &running;
    w.posted = &posted;
    w.error = &err_;
    // The 20 ms lead gives the coroutines time to start before the window opens.
    w.startNs = nowNs() + 20'000'000;
    w.endNs = w.startNs + static_cast<uint64_t>(seconds * 1e9);
    for (size_t i = 0; i < senderList_.size(); ++i) {
      // Spreads the senders evenly over one interval, so that they do not all post at once: four
      // senders at 200 ms start at 0, 50, 100 and 150 ms.
      uint64_t phase = static_cast<uint64_t>(w.intervalNs * static_cast<double>(i) /
                                             static_cast<double>(senderList_.size()));
      asio::co_spawn(senderList_[i]->loop->ioc, runSender(senderList_[i].get(), w, phase),
                     reportException);
    }
    res.finished = waitUntil([&] { return running.load() == 0; }, seconds + 30, 2);
    // Senders that stop early still count as a full window, and late ones lengthen it. The drain
    // below is not part of this time.
    res.seconds = static_cast<double>(std::max(nowNs(), w.endNs) - w.startNs) / 1e9;
    res.posted = posted.load();
    // Each post should reach every receiver alive at the start: 100 posts to 1000 receivers make
    // 100000 events.
    res.expected = res.posted * alive;
    // Gives events still under way up to drainSec_ to arrive; the wait ends as soon as all are in.
    waitUntil([&] { return delivered() - delivered0 >= res.expected; }, drainSec_, 2);
    res.delivered = delivered() - delivered0;
    res.receiversLost = pool_->closed() - closed0;
    for (size_t i = 0; i < loops_.size(); ++i) {
      res.latency.merge(loops_.onLoop(loops_[i], [&, i] { return stats_[i].latency; }));
    }
    for (auto& s : senderList_) {
      auto st = loops_.onLoop(*s->loop, [&] { return s->stats; });
      res.postLatency.merge(st.latency);
      res.postFailed += st.failed;
    }
    return res;
  }

  // Errors from the senders come first, and the pool's error is used when there is none.
  std::string firstError() const {
    std::string e = err_.get();
    return e.empty() ? pool_->firstError() : e;
  }
  size_t receivers() const { return receivers_; }
  size_t senders() const { return senders_; }
  void stop() { loops_.stopAndJoin(); }

 private:
  uint64_t delivered() const {
    uint64_t n = 0;
    for (const auto& s : stats_) n += s.delivered.load(std::memory_order_relaxed);
    return n;
  }

  Target target_;
  std::vector<std::string> tokens_;
  size_t receivers_, senders_;
  double drainSec_;
  SourceAddrs src_;
  // Declared before stats_, which takes its size from it, and before pool_ and senderList_, which
  // use its loops and so are destroyed first.
  Loops loops_;
  std::vector<ArrivalStats> stats_;
  std::string marker_;
  std::unique_ptr<WsPool> pool_;
  std::vector<std::unique_ptr<Sender>> senderList_;
  std::string channel_;
  FirstError err_;
};

}  // namespace

int cmdFanout(const Args& a) {
  const bool findMax = a.has("find-max");
  const double rate = a.real("rate", 20);
  const double duration = a.real("duration", 20);
  if (rate <= 0 || rate > 1e6 || duration <= 0 || duration > 3600)
    throw std::runtime_error("fanout needs 0 < --rate <= 1e6 and 0 < --duration <= 3600");
  Fanout f(a);
  boost::json::object out{{"cmd", "fanout"}, {"mode", findMax ? "find-max" : "fixed"}};
  out["receivers"] = f.receivers();
  out["senders"] = f.senders();
  CpuMeter cpu;
  std::string setupError =
      f.setUp(a.real("connect-timeout", 120), static_cast<size_t>(a.num("connect-concurrency", 64)),
              static_cast<size_t>(a.num("batch", 100)), out);
  if (!setupError.empty()) {
    out["error"] = setupError;
    cpu.addTo(out);
    f.stop();
    emit(out);
    return 1;
  }

  // Only fixed mode can change this. In find-max mode an unsustained step is a normal end of the
  // search, and the code stays 0.
  int rc = 0;
  if (!findMax) {
    StepResult r = f.step(rate, duration);
    for (auto& [k, v] : r.json()) out[k] = v;
    out["all_delivered"] = r.delivered >= r.expected && r.receiversLost == 0;
    rc = out["all_delivered"].as_bool() ? 0 : 1;
  } else {
    // Step up by `factor` from start-rate; a step is sustained when every
    // event arrived, no receiver was dropped, the senders kept the rate and
    // p99 stayed within the bound.
    double r = a.real("start-rate", 25);
    // With the defaults the steps run at 25, 37.5, 56.25 and so on.
    const double factor = a.real("factor", 1.5);
    const double stepSec = a.real("step-duration", 5);
    const int maxSteps = static_cast<int>(a.num("max-steps", 12));
    const double boundMs = a.real("p99-bound-ms", 50);
    boost::json::array steps;
    boost::json::object best;
    std::string stopReason = "max steps";
    for (int i = 0; i < maxSteps; ++i) {
      StepResult s = f.step(r, stepSec);
      auto j = s.json();
      std::string why;
      // The first test that matches gives the reason. At a target of 100 per second, an achieved
      // rate below 95 fails; the p99 is divided by 1e6 to turn nanoseconds into milliseconds.
      if (s.receiversLost)
        why = "receivers dropped";
      else if (s.delivered < s.expected)
        why = "events not delivered";
      else if (s.achievedRate() < 0.95 * r)
        why = "senders could not keep the rate";
      else if (static_cast<double>(s.latency.quantile(0.99)) / 1e6 > boundMs)
        why = "p99 over bound";
      j["sustained"] = why.empty();
      if (!why.empty()) j["reason"] = why;
      steps.push_back(j);
      if (!why.empty()) {
        stopReason = why;
        break;
      }
      // Reached only after a sustained step, so best holds the last rate that passed, or stays
      // empty if the first one failed.
      best = j;
      r *= factor;
    }
    out["p99_bound_ms"] = boundMs;
    out["steps"] = steps;
    out["stop_reason"] = stopReason;
    out["max_sustained"] = best;
    out["max_events_per_s"] = best.empty() ? 0.0 : best["events_per_s"].as_double();
  }
  cpu.addTo(out);
  out["first_error"] = f.firstError();
  f.stop();
  emit(out);
  return rc;
}

}  // namespace zl
