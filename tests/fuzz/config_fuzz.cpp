// The TOML configuration loader (through a file, as the server reads it)
// and the parsers of the settings stored at run time.
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

using namespace zerv;

namespace {

// The reference reading of a stored integer: optional sign, decimal digits
// only, within int64.
std::optional<int64_t> referenceInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  bool neg = false;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::string text = (neg ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    static std::string p = (std::filesystem::temp_directory_path() /
                            ("zerv-config-fuzz-" + std::to_string(::getpid()) + ".toml"))
                               .string();
    std::atexit([] { ::unlink(p.c_str()); });
    return p;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Settings are short texts; the first line stands for one.
  std::string_view setting = fuzz::splitAt(in, "\n").first;
  FUZZ_CHECK(parseSettingInt(setting) == referenceInt(setting));
  if (auto v = parseSettingInt(setting)) FUZZ_CHECK(parseSettingInt(std::to_string(*v)) == v);
  auto b = parseSettingBool(setting);
  FUZZ_CHECK(b.has_value() == !setting.empty());
  if (b) FUZZ_CHECK(*b == (setting == "true"));

  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  if (!in.empty()) FUZZ_CHECK(std::fwrite(in.data(), 1, in.size(), f) == in.size());
  std::fclose(f);
  auto cfg = Load(path);
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().message.empty());
    return 0;
  }
  // Run-time settings laid over any loaded file keep it usable.
  Config c = *cfg;
  applyRuntimeSettings(c, [&](std::string_view key) -> std::string {
    return key == "server_name" ? std::string(setting) : std::string(in.substr(0, 8));
  });
  return 0;
}
