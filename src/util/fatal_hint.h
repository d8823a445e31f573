// A hook that explains fatal start-up lines (kept apart from util/log.h, which
// nearly every file includes).
#pragma once

#include <string>
#include <string_view>

namespace zerv {

// Set once at start-up, before other threads run: given a fatal line, returns
// one more line explaining it (or empty text), which fatal() logs after it.
void setFatalHint(std::string (*hint)(std::string_view fatalLine));

}  // namespace zerv
