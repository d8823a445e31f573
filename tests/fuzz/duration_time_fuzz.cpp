// Durations from the configuration file and timestamps read back from the
// database: parsing never misbehaves, and what the server writes it reads
// back to the same value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "config/duration.h"
#include "fuzz_check.h"
#include "util/time.h"

using namespace zerv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto d = parseDuration(in)) {
    // The printed form of any span parses back to the same span.
    const std::string printed = formatGoDuration(*d);
    auto again = parseDuration(printed);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *d);
  } else {
    FUZZ_CHECK(d.error().message.rfind("time: ", 0) == 0);
  }

  if (auto t = parseDBTime(in)) {
    FUZZ_CHECK(t->nsec >= 0 && t->nsec <= 999'999'999);
    // Every form the server writes is read back exactly (seconds only for
    // the database clock's own form).
    auto rfc = parseDBTime(formatRFC3339(*t));
    FUZZ_CHECK(rfc && *rfc == *t);
    auto lng = parseDBTime(formatDBLong(*t));
    FUZZ_CHECK(lng && *lng == *t);
    auto secs = parseDBTime(formatDBSeconds(*t));
    FUZZ_CHECK(secs && secs->sec == t->sec && secs->nsec == 0);
  }

  // Any instant survives the round trip through its texts.
  if (size >= 12) {
    int64_t sec;
    int32_t nsec;
    std::memcpy(&sec, data, 8);
    std::memcpy(&nsec, data + 8, 4);
    Time t;
    // Years 1..9999: the range the text forms hold.
    t.sec = Time::kZeroSec + static_cast<int64_t>(static_cast<uint64_t>(sec) % 315537897600ULL);
    t.nsec = static_cast<int32_t>(static_cast<uint32_t>(nsec) % 1'000'000'000u);
    auto rfc = parseDBTime(formatRFC3339(t));
    FUZZ_CHECK(rfc && *rfc == t);
    auto lng = parseDBTime(formatDBLong(t));
    FUZZ_CHECK(lng && *lng == t);
    auto ns = std::chrono::nanoseconds(sec);
    auto back = parseDuration(formatGoDuration(ns));
    FUZZ_CHECK(back && *back == ns);
  }
  return 0;
}
