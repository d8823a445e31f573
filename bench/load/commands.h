// The load tool's subcommands and the helpers they share. Each prints one
// JSON line on stdout and returns the exit code.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "common.h"
#include "net.h"

namespace zl {

int cmdRegister(const Args& a);
int cmdIdle(const Args& a);
int cmdConnectRate(const Args& a);
int cmdArrive(const Args& a);
int cmdPost(const Args& a);
int cmdFanout(const Args& a);

// JSON text with plain decimals (3 places) instead of exponent notation.
inline void writePlain(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, x] : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        out.append(boost::json::serialize(boost::json::string(k))).push_back(':');
        writePlain(out, x);
      }
      out.push_back('}');
      break;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        writePlain(out, x);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::double_: {
      if (!std::isfinite(v.get_double())) {
        out.append("null");
        break;
      }
      char buf[64];
      int n = snprintf(buf, sizeof buf, "%.3f", v.get_double());
      std::string_view t(buf, static_cast<size_t>(n));
      if (t.find('.') != std::string_view::npos) {
        while (t.back() == '0') t.remove_suffix(1);
        if (t.back() == '.') t.remove_suffix(1);
      }
      out.append(t);
      break;
    }
    default:
      out.append(boost::json::serialize(v));
  }
}

inline void emit(const boost::json::object& o) {
  std::string s;
  writePlain(s, o);
  s.push_back('\n');
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

// Polls until pred() holds or the timeout passes; returns pred().
inline bool waitUntil(const std::function<bool()>& pred, double timeoutSec, int pollMs = 5) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

// Keeps the first error text seen by any thread.
class FirstError {
 public:
  void set(const std::string& e) {
    std::lock_guard lk(mu_);
    if (text_.empty()) text_ = e;
  }
  std::string get() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Counts text frames (events) a WebSocket received, per loop.
struct alignas(64) FrameCounter {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> closed{0};
};

// Waits until no counted frame has arrived for quietMs (at most maxSec).
inline void settle(const std::function<uint64_t()>& frames, int quietMs, double maxSec) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxSec);
  uint64_t last = frames();
  auto lastChange = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t now = frames();
    if (now != last) {
      last = now;
      lastChange = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastChange >=
               std::chrono::milliseconds(quietMs)) {
      return;
    }
  }
}

// GET /api/channels and the id of the channel with that name ("" if none).
awaitable<std::string> channelIDByName(HttpConn& c, std::string_view token, std::string_view name);

// ---- message senders, shared by post and fanout ----

struct SenderStats {
  Histogram latency;  // POST round trip
  uint64_t ok = 0;
  uint64_t failed = 0;
};

struct Sender {
  Loop* loop = nullptr;
  std::unique_ptr<HttpConn> conn;
  std::string token;
  SenderStats stats;
};

// One sending window. rate 0 sends back to back; otherwise each sender keeps
// its own schedule (catching up without sleeping when behind).
struct SendWindow {
  Target target;
  SourceAddrs* src = nullptr;
  std::string path;    // /api/channels/{id}/messages
  std::string marker;  // content prefix; the send time in ns follows when stamp
  bool stamp = false;
  uint64_t startNs = 0, endNs = 0;
  double intervalNs = 0;                      // per sender; 0 = as fast as possible
  std::atomic<int64_t>* remaining = nullptr;  // optional message budget
  std::atomic<int>* running = nullptr;
  std::atomic<uint64_t>* posted = nullptr;  // 201 answers, all senders
  FirstError* error = nullptr;
};

awaitable<void> runSender(Sender* s, SendWindow w, uint64_t phaseNs);

}  // namespace zl
