/*
 * Splits a share path at its slashes, keeps a stack of the segments that count and joins them
 * again. The path check searches that result for "..", while the name check looks at its text
 * alone. Nothing here reads a disk or keeps state.
 */
#include "handlers/share_paths.h"

#include <vector>

namespace zerv {

std::string cleanSharePath(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // repeated slash or "."
    } else if (seg == "..") {
      // "/a/../../b" pops "a", then finds the stack empty, and ends as "/b".
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : segs) out.append("/").append(seg);
  if (out.empty()) out = "/";
  return out;
}

bool isValidSharePath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  return cleanSharePath(p).find("..") == std::string::npos;
}

bool isValidFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  return name.size() <= kMaxShareFileName;
}

}  // namespace zerv
