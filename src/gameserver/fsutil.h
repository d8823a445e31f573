// Small file-system helpers of the game-server runner: system errors in the
// usual "op path: reason" words, lexical path cleaning, whole-file reads.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace zerv::gameserver {

// "open /x/y: no such file or directory".
std::string sysError(std::string_view op, std::string_view path, int err);

// Lexical cleaning: doubled slashes, "." and ".." elements resolved; "" gives ".".
std::string cleanPath(std::string_view p);
// a + "/" + b, cleaned.
std::string joinPath(std::string_view a, std::string_view b);
// The absolute, cleaned form of p (relative to the working directory).
Result<std::string> absPath(std::string_view p);

Result<std::string> readWholeFile(const std::string& path);
// Creates `path` with its missing parents (mode 0755).
Status makeDirs(const std::string& path);
// Writes the file (mode 0644), replacing it.
Status writeWholeFile(const std::string& path, std::string_view content);

}  // namespace zerv::gameserver
