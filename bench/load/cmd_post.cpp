// post: senders POST messages to a channel back to back (or at a fixed total
// rate) over keep-alive connections; reports messages/s and latency.
#include "commands.h"

namespace zl {

int cmdPost(const Args& a) {
  const Target target = parseUrl(a.required("url"));
  const auto tokens = readLines(a.required("tokens"));
  const int senders = static_cast<int>(a.num("senders", 8));
  const double duration = a.real("duration", 10);
  const double rate = a.real("rate", 0);
  const int64_t count = a.num("count", 0);
  const size_t offset = static_cast<size_t>(a.num("token-offset", 0));
  const size_t threads = static_cast<size_t>(a.num("threads", 2));
  if (tokens.empty() || senders < 1 || duration <= 0 || duration > 3600)
    throw std::runtime_error("post needs tokens, --senders >= 1 and 0 < --duration <= 3600");

  Loops loops(threads);
  SourceAddrs src;
  // The loops must be running before the channel lookup below, whose get() blocks this thread
  // until a loop has finished the coroutine.
  loops.run();

  std::string channel = a.str("channel");
  if (channel.empty()) {
    channel =
        asio::co_spawn(
            loops[0].ioc,
            [&]() -> awaitable<std::string> {
              HttpConn c(loops[0].ioc);
              if (co_await c.connect(target, src.next())) co_return std::string();
              co_return co_await channelIDByName(c, tokens[offset % tokens.size()], "general");
            },
            asio::use_future)
            .get();
    if (channel.empty()) throw std::runtime_error("no channel named general");
  }

  std::vector<std::unique_ptr<Sender>> ss;
  for (int i = 0; i < senders; ++i) {
    auto s = std::make_unique<Sender>();
    s->loop = &loops.next();
    s->conn = std::make_unique<HttpConn>(s->loop->ioc);
    // The offset lets a run start further into the token list, wrapping at its end: with 8 tokens
    // and offset 5, sender 4 uses token 1.
    s->token = tokens[(offset + static_cast<size_t>(i)) % tokens.size()];
    ss.push_back(std::move(s));
  }

  // Without a count, the budget is so large that the time window ends the run first.
  std::atomic<int64_t> remaining{count > 0 ? count : INT64_MAX};
  std::atomic<int> running{senders};
  std::atomic<uint64_t> posted{0};
  FirstError err;
  SendWindow w;
  w.target = target;
  w.src = &src;
  w.path = "/api/channels/" + channel + "/messages";
  w.marker = runID("load ") + " ";
  // Turns the total rate into an interval per sender: 8 senders at 100 messages per second each
  // send every 80 ms. Zero means back to back.
  w.intervalNs = rate > 0 ? 1e9 * senders / rate : 0;
  w.remaining = &remaining;
  w.running = &running;
  w.posted = &posted;
  w.error = &err;

  CpuMeter cpu;
  // Starts the window 20 ms ahead, so that the senders are in place when it opens.
  w.startNs = nowNs() + 20'000'000;
  w.endNs = w.startNs + static_cast<uint64_t>(duration * 1e9);
  for (int i = 0; i < senders; ++i) {
    // Staggers the senders within one interval; in the 80 ms case they start 10 ms apart. Back to
    // back, all phases are 0.
    uint64_t phase = static_cast<uint64_t>(w.intervalNs * i / senders);
    asio::co_spawn(ss[static_cast<size_t>(i)]->loop->ioc,
                   runSender(ss[static_cast<size_t>(i)].get(), w, phase), reportException);
  }
  // Allows 30 seconds beyond the window for requests still waiting for an answer.
  bool finished = waitUntil([&] { return running.load() == 0; }, duration + 30);
  const uint64_t stopNs = nowNs();
  boost::json::object out{{"cmd", "post"}};
  cpu.addTo(out);
  // The senders' stats are plain fields, so they are read only after the threads have ended.
  loops.stopAndJoin();

  Histogram lat;
  uint64_t ok = 0, failed = 0;
  for (auto& s : ss) {
    lat.merge(s->stats.latency);
    ok += s->stats.ok;
    failed += s->stats.failed;
  }
  // A run that uses up its count early is measured by its real length: 1000 messages in 2 s give
  // 500 per second, whatever the duration. Time more than 30 s past the window's end is left out.
  const double window =
      static_cast<double>(std::min<uint64_t>(stopNs, w.endNs + 30000000000ull) - w.startNs) / 1e9;
  out["senders"] = senders;
  out["target_rate"] = rate;
  out["window_s"] = round3(window);
  out["ok"] = ok;
  out["errors"] = failed;
  out["msgs_per_s"] = round3(static_cast<double>(ok) / window);
  out["latency"] = lat.summaryMs();
  out["finished"] = finished;
  out["first_error"] = err.get();
  emit(out);
  return failed == 0 && finished ? 0 : 1;
}

}  // namespace zl
