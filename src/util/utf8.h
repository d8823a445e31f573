// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <string_view>

namespace zerv::util {

bool ValidUTF8(std::string_view s);

}  // namespace zerv::util
