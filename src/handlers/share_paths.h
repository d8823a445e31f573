// Input rules for paths and names inside a share's file index. Plain
// functions of the text alone, so tests and fuzzers can call them directly.
#pragma once

#include <string>
#include <string_view>

namespace zerv {

// Largest file name accepted, in bytes.
inline constexpr size_t kMaxShareFileName = 255;

// The path with repeated slashes merged, "." segments dropped and ".."
// segments resolved, never climbing above the root. `p` must start with "/".
std::string cleanSharePath(std::string_view p);

// A folder path inside a share: not empty, starts with "/", and its cleaned
// form holds no ".." anywhere (not even inside a name such as "my..dir"). The
// path is stored and compared as sent; only the check uses the cleaned form.
bool isValidSharePath(std::string_view p);

// An entry's own name: not empty, neither "." nor "..", without "/" or "\",
// and at most 255 bytes.
bool isValidFileName(std::string_view name);

}  // namespace zerv
