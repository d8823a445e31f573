// Invariant checks for the fuzz targets: a broken invariant aborts with the
// condition and its location, which libFuzzer records as a finding and the
// replay driver reports as a failed test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace zerv::fuzz {

// Splits the input at the first occurrence of `sep`; the second part is empty
// when there is none.
inline std::pair<std::string_view, std::string_view> splitAt(std::string_view in,
                                                             std::string_view sep) {
  auto p = in.find(sep);
  if (p == std::string_view::npos) return {in, {}};
  return {in.substr(0, p), in.substr(p + sep.size())};
}

}  // namespace zerv::fuzz
