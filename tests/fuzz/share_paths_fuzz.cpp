// Share folder paths and entry names: the checks that keep a share's file
// index inside the share.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "handlers/share_paths.h"

using namespace zerv;

namespace {

bool hasDotSegment(std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is a folder path, the rest an entry name.
  auto [path, name] = fuzz::splitAt(in, "\n");

  if (!path.empty() && path.front() == '/') {
    const std::string clean = cleanSharePath(path);
    FUZZ_CHECK(!clean.empty() && clean.front() == '/');
    FUZZ_CHECK(clean.find("//") == std::string::npos);
    FUZZ_CHECK(clean == "/" || clean.back() != '/');
    FUZZ_CHECK(!hasDotSegment(clean));
    FUZZ_CHECK(cleanSharePath(clean) == clean);
    // Cleaning never adds bytes.
    FUZZ_CHECK(clean.size() <= path.size() || clean == "/");
  }

  const bool validPath = isValidSharePath(path);
  if (validPath) {
    FUZZ_CHECK(path.front() == '/');
    const std::string clean = cleanSharePath(path);
    FUZZ_CHECK(clean.find("..") == std::string::npos);
    // An accepted path stays accepted once cleaned.
    FUZZ_CHECK(isValidSharePath(clean));
  } else if (!path.empty() && path.front() == '/') {
    FUZZ_CHECK(cleanSharePath(path).find("..") != std::string::npos);
  }

  if (isValidFileName(name)) {
    FUZZ_CHECK(!name.empty() && name.size() <= kMaxShareFileName);
    FUZZ_CHECK(name.find('/') == std::string_view::npos);
    FUZZ_CHECK(name.find('\\') == std::string_view::npos);
    // A name is exactly one path element: joined to a folder it survives
    // cleaning unchanged and cannot leave the folder.
    const std::string joined = "/dir/" + std::string(name);
    FUZZ_CHECK(cleanSharePath(joined) == joined);
    if (validPath) {
      const std::string folder = cleanSharePath(path);
      const std::string full = cleanSharePath(folder + "/" + std::string(name));
      FUZZ_CHECK(full.compare(0, folder.size(), folder) == 0);
    }
  }
  return 0;
}
