// Process log: one line per event on standard error, prefixed with the local
// date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zerv {

void logLine(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::format(f, std::forward<A>(args)...));
}

// Client-supplied text for a log line: control characters (line breaks
// above all) become \xHH, so a value cannot forge or split lines.
std::string logSafe(std::string_view s);

// Logs the line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view msg);

}  // namespace zerv
