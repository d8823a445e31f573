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

// [ops] Request metrics: told of every routed request once its answer is
// ready (route pattern, or empty text when no route matched). Set once at
// start-up, before serving; unset it costs one load per request.
using RequestObserver = void (*)(std::string_view method, std::string_view pattern, unsigned status,
                                 std::chrono::nanoseconds elapsed);
void setRequestObserver(RequestObserver fn);
void observeRequest(std::string_view method, std::string_view pattern, unsigned status,
                    std::chrono::nanoseconds elapsed);

}  // namespace zerv
