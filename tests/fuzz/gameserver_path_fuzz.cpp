// Game-server file paths: whatever the client sends, an accepted path is the
// game server's directory or lies below it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gameserver/fsutil.h"
#include "gameserver/manager.h"

using namespace zerv;
using namespace zerv::gameserver;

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

void checkClean(std::string_view p) {
  const std::string c = cleanPath(p);
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK(c == cleanPath(c));
  FUZZ_CHECK(c.find("//") == std::string::npos);
  FUZZ_CHECK(c == "/" || c.back() != '/');
  FUZZ_CHECK(c.size() <= p.size() || c == ".");
  if (!p.empty() && p.front() == '/') {
    FUZZ_CHECK(c.front() == '/');
    FUZZ_CHECK(!hasDotSegment(c));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the data directory form (absolute or relative to
  // the working directory); the rest is the client's path.
  static Manager absolute("/srv/zerv/gameservers", "/srv/zerv/presets");
  static Manager relative("data/gameservers", "presets");
  Manager& m = (data[0] & 1) ? relative : absolute;
  const std::string rel(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string id = "0b8e4f3e-9c1d-4a57-a3f0-5d2c8e7b6a19";

  checkClean(rel);
  checkClean(joinPath(m.DataDir, rel));

  auto base = absPath(joinPath(m.DataDir, id));
  FUZZ_CHECK(base.ok());
  auto got = m.SafePath(id, rel);
  if (got) {
    const std::string& p = *got;
    FUZZ_CHECK(p.front() == '/');
    FUZZ_CHECK(!hasDotSegment(p));
    FUZZ_CHECK(p == *base || (p.size() > base->size() && p.compare(0, base->size(), *base) == 0 &&
                              p[base->size()] == '/'));
  } else {
    // Refusal only ever means the path climbs out: what it names lies
    // outside the directory.
    auto target = absPath(joinPath(joinPath(m.DataDir, id), rel));
    FUZZ_CHECK(target.ok());
    FUZZ_CHECK(!(*target == *base || target->rfind(*base + "/", 0) == 0));
  }
  return 0;
}
