// The request log line: "%s %s %d %s" (method, path, status, duration).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zerv {

// Elapsed time rounded to whole microseconds, in the compact notation
// (850µs, 1.234ms, 2.5s).
std::string formatRequestLog(std::string_view method, std::string_view path, unsigned status,
                             std::chrono::nanoseconds elapsed);

void logRequest(std::string_view method, std::string_view path, unsigned status,
                std::chrono::nanoseconds elapsed);

}  // namespace zerv
