// Spans of time as written in the configuration file: "15m", "168h", "1h30m", "2.5s".
#pragma once

#include <chrono>
#include <string_view>

#include "util/result.h"

namespace zerv {

using Duration = std::chrono::nanoseconds;

// Optional sign, then one or more decimal numbers, each with an optional
// fraction and a unit among ns, us, µs, μs, ms, s, m, h. A bare "0" needs no
// unit. Overflow of the nanosecond range is an error.
Result<Duration> parseDuration(std::string_view text);

}  // namespace zerv
