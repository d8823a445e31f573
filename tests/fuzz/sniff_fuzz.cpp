// Content-type detection of uploaded files: any bytes give one of the known
// answers, decided by the first 512 bytes alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "util/sniff.h"

using namespace zerv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string type = util::DetectContentType(in);
  FUZZ_CHECK(!type.empty());
  // It becomes a header value: printable ASCII only.
  for (char c : type) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  FUZZ_CHECK(type.find('/') != std::string::npos);
  FUZZ_CHECK(util::DetectContentType(in.substr(0, util::kSniffLen)) == type);
  if (in.empty()) FUZZ_CHECK(type == "text/plain; charset=utf-8");
  // Bytes past the window change nothing.
  if (size >= util::kSniffLen) {
    std::string longer(in);
    longer.append("<html><script>\x00\x01", 16);
    FUZZ_CHECK(util::DetectContentType(longer) == type);
  }
  return 0;
}
