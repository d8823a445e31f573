// Opt-in operator metrics in the Prometheus text format, served on a
// listener of their own (never the public one). Labels carry route patterns,
// methods and status codes only: no path values, so no user identifiers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/result.h"
#include "ws/hub.h"

namespace zerv::ops {

// A latency histogram with fixed buckets (seconds), lock-free to observe.
class Histogram {
 public:
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  void observe(std::chrono::nanoseconds d);
  // Appends the _bucket, _sum and _count lines; `labels` is empty or
  // `a="b",c="d"` without braces.
  void render(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};  // last: above every bound
  std::atomic<uint64_t> sumNs_{0};
};

class Metrics {
 public:
  // The process's metrics: the request and database hooks are plain function
  // pointers, so they report here.
  static Metrics& instance();

  void observeRequest(std::string_view method, std::string_view pattern, unsigned status,
                      std::chrono::nanoseconds elapsed);
  void observeWrite(std::chrono::nanoseconds elapsed);

  struct Gauges {
    size_t clients = 0;           // open WebSocket connections
    int64_t broadcastQueued = 0;  // events waiting in the hub's broadcast queue
    uint64_t droppedFull = 0;     // clients dropped for a full send queue
    int64_t uploadsInProgress = 0;
  };
  std::string render(const Gauges& g) const;

  // Forgets every request and write observed (tests).
  void reset();

 private:
  struct MethodSlot {
    std::string method;
    Histogram latency;
    std::map<unsigned, uint64_t> statuses;
  };
  struct RouteSlot {
    std::vector<std::unique_ptr<MethodSlot>> methods;
  };
  mutable std::mutex mu_;
  std::map<std::string, RouteSlot, std::less<>> routes_;
  std::unique_ptr<Histogram> writes_ = std::make_unique<Histogram>();
};

// Unfinished resumable uploads: the entries of the uploads directory's "tmp".
int64_t countUploadsInProgress(const std::string& uploadsDir);

// The metrics listener: answers GET /metrics, and 404 to anything else.
class MetricsServer {
 public:
  // Binds host:port, installs the request and database-write hooks and starts
  // serving on its own thread. The error reads like the public listener's
  // ("listen tcp 127.0.0.1:9464: bind: address already in use").
  static Result<std::unique_ptr<MetricsServer>> Start(const MetricsConfig& cfg,
                                                      std::shared_ptr<ws::Hub> hub,
                                                      std::string uploadsDir);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  uint16_t port() const { return port_; }

  struct Impl;

 private:
  explicit MetricsServer(std::unique_ptr<Impl> impl, uint16_t port);
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

}  // namespace zerv::ops
