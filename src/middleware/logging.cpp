/*
 * Builds and writes the request log line, and separately reports requests to one optional
 * observer, held in an atomic function pointer so that threads read it without a mutex.
 */
#include "middleware/logging.h"

#include <fmt/format.h>

#include <atomic>

#include "util/log.h"
#include "util/time.h"

namespace zerv {

std::string formatRequestLog(std::string_view method, std::string_view path, unsigned status,
                             std::chrono::nanoseconds elapsed) {
  // Rounds to the nearest microsecond rather than truncating: 1234567ns becomes 1235µs.
  auto us = std::chrono::round<std::chrono::microseconds>(elapsed);
  return fmt::format("{} {} {} {}", method, path, status,
                     formatGoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(us)));
}

void logRequest(std::string_view method, std::string_view path, unsigned status,
                std::chrono::nanoseconds elapsed) {
  logLine(formatRequestLog(method, path, status, elapsed));
}

namespace {
std::atomic<RequestObserver> requestObserver{nullptr};
}  // namespace

void setRequestObserver(RequestObserver fn) {
  requestObserver.store(fn, std::memory_order_release);
}

void observeRequest(std::string_view method, std::string_view pattern, unsigned status,
                    std::chrono::nanoseconds elapsed) {
  // One load serves both the null test and the call; acquire makes visible what was written before
  // the observer was stored.
  if (auto fn = requestObserver.load(std::memory_order_acquire))
    fn(method, pattern, status, elapsed);
}

}  // namespace zerv
