#include "util/log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/fatal_hint.h"
#include "util/time.h"

namespace zerv {

void logLine(std::string_view msg) {
  // The prefix changes once a second; cache it per thread to avoid a
  // time-zone conversion on every request line.
  thread_local int64_t cachedSec = INT64_MIN;
  thread_local std::string cachedPrefix;
  Time now = Time::now();
  if (now.sec != cachedSec) {
    cachedSec = now.sec;
    cachedPrefix = formatLocalLogStamp(now);
    cachedPrefix.push_back(' ');
  }
  std::string line;
  line.reserve(cachedPrefix.size() + msg.size() + 1);
  line.append(cachedPrefix).append(msg).push_back('\n');
  // One write per line keeps lines from concurrent threads whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string logSafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {
std::string (*fatalHint)(std::string_view) = nullptr;
}  // namespace

void setFatalHint(std::string (*hint)(std::string_view fatalLine)) {
  fatalHint = hint;
}

void fatal(std::string_view msg) {
  logLine(msg);
  if (fatalHint != nullptr) {
    if (std::string extra = fatalHint(msg); !extra.empty()) logLine(extra);
  }
  std::_Exit(1);
}

}  // namespace zerv
