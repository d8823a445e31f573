// Pieces every load command shares: options, clocks, a latency histogram,
// the tool's own CPU time and the one-line JSON report.
#pragma once

#include <sys/resource.h>

#include <array>
#include <bit>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zl {

inline uint64_t nowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// "--name value" pairs; a name followed by another name (or nothing) is a flag.
class Args {
 public:
  Args(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument: " + a);
      std::string name = a.substr(2);
      if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
        kv_.insert_or_assign(name, std::string(argv[++i]));
      } else {
        kv_.insert_or_assign(name, std::string(1, '1'));
      }
    }
  }
  bool has(const std::string& k) const { return kv_.count(k) != 0; }
  std::string str(const std::string& k, const std::string& def = "") const {
    auto it = kv_.find(k);
    return it == kv_.end() ? def : it->second;
  }
  std::string required(const std::string& k) const {
    auto it = kv_.find(k);
    if (it == kv_.end()) throw std::runtime_error("missing --" + k);
    return it->second;
  }
  int64_t num(const std::string& k, int64_t def) const {
    auto it = kv_.find(k);
    return it == kv_.end() ? def : std::stoll(it->second);
  }
  double real(const std::string& k, double def) const {
    auto it = kv_.find(k);
    return it == kv_.end() ? def : std::stod(it->second);
  }

 private:
  std::map<std::string, std::string> kv_;
};

// Log-linear histogram of nanosecond values: exact below 128, then 64 steps
// per power of two (under 1.6% error). Fixed size, so recording never allocates.
class Histogram {
 public:
  void record(uint64_t v) {
    ++counts_[index(v)];
    ++n_;
    sum_ += v;
    if (v > max_) max_ = v;
  }
  void merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    n_ += o.n_;
    sum_ += o.sum_;
    if (o.max_ > max_) max_ = o.max_;
  }
  void reset() { *this = Histogram(); }
  uint64_t count() const { return n_; }
  uint64_t max() const { return max_; }
  double mean() const { return n_ ? static_cast<double>(sum_) / static_cast<double>(n_) : 0; }
  // Upper bound of the bucket holding the q-quantile, capped at the maximum seen.
  uint64_t quantile(double q) const {
    if (n_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n_));
    if (rank >= n_) rank = n_ - 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return std::min(upper(i), max_);
    }
    return max_;
  }
  // {"p50_ms":..,"p99_ms":..,"max_ms":..,"mean_ms":..}
  boost::json::object summaryMs() const {
    auto ms = [](double ns) { return static_cast<double>(static_cast<int64_t>(ns / 1e3)) / 1e3; };
    return {{"p50_ms", ms(static_cast<double>(quantile(0.50)))},
            {"p90_ms", ms(static_cast<double>(quantile(0.90)))},
            {"p99_ms", ms(static_cast<double>(quantile(0.99)))},
            {"max_ms", ms(static_cast<double>(max_))},
            {"mean_ms", ms(mean())}};
  }

 private:
  static size_t index(uint64_t v) {
    if (v < 128) return static_cast<size_t>(v);
    int msb = 63 - std::countl_zero(v);
    int shift = msb - 6;
    uint64_t top = v >> shift;  // 64..127
    return 128 + static_cast<size_t>(shift - 1) * 64 + static_cast<size_t>(top - 64);
  }
  static uint64_t upper(size_t i) {
    if (i < 128) return i;
    size_t shift = (i - 128) / 64 + 1;
    uint64_t top = (i - 128) % 64 + 64;
    return ((top + 1) << shift) - 1;
  }

  std::array<uint64_t, 128 + 57 * 64> counts_{};
  uint64_t n_ = 0, sum_ = 0, max_ = 0;
};

// The whole process's user+system CPU seconds.
inline double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Measures the tool's own CPU over a window so reports can show whether the
// client, rather than the server, was the limit.
class CpuMeter {
 public:
  CpuMeter() : cpu0_(cpuSeconds()), wall0_(nowNs()) {}
  void addTo(boost::json::object& o) const {
    double cpu = cpuSeconds() - cpu0_;
    double wall = static_cast<double>(nowNs() - wall0_) / 1e9;
    o["client_cpu_s"] = round3(cpu);
    o["client_wall_s"] = round3(wall);
    o["client_cpu_pct"] = wall > 0 ? round3(100.0 * cpu / wall) : 0.0;
  }
  static double round3(double v) {
    return static_cast<double>(static_cast<int64_t>(v * 1000)) / 1000;
  }

 private:
  double cpu0_;
  uint64_t wall0_;
};

inline double round3(double v) {
  return CpuMeter::round3(v);
}

// Resident set size of a process in KiB (0 when unreadable).
uint64_t rssKiB(int pid);

std::vector<std::string> readLines(const std::string& path);

}  // namespace zl
