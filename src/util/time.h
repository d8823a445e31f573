// Instants and spans in the exact text forms the database, JSON and logs use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerv {

// A UTC instant with nanosecond resolution. The default value is the zero time,
// midnight UTC of January 1 of year 1; "unset" timestamps use it.
struct Time {
  int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z (negative before)
  int32_t nsec = 0;        // 0..999999999
  static constexpr int64_t kZeroSec = -62135596800;

  static Time now();
  static Time fromUnixNanos(int64_t ns);
  bool isZero() const { return sec == kZeroSec && nsec == 0; }
  // Saturates at the ends of the int64 second range.
  Time add(std::chrono::nanoseconds d) const;
  // this - other, saturated to the nanoseconds range.
  std::chrono::nanoseconds sub(Time other) const;
  auto operator<=>(const Time&) const = default;
};

// 2025-03-08T14:00:00Z; a fraction only when non-zero, trailing zeros dropped.
std::string formatRFC3339(Time t);
// 2025-03-08 14:00:00, the form the database's own clock writes.
std::string formatDBSeconds(Time t);
// 2025-03-08 14:00:00.25 +0000 UTC, the form for computed statement parameters.
std::string formatDBLong(Time t);
// Reads any timestamp text a DATETIME column may hold; nullopt when it is not a time.
std::optional<Time> parseDBTime(std::string_view s);
// 2006/01/02 15:04:05 in the local time zone: the prefix of every log line.
std::string formatLocalLogStamp(Time t);
// Human form of a span: 1h0m0s, 2.5s, 1.234ms, 850µs, 0s.
std::string formatGoDuration(std::chrono::nanoseconds d);

}  // namespace zerv
