/*
 * Checks the conversion of instants and durations to text and back, and the arithmetic on them.
 * Most tests walk a table of cases, and the formatting table is used twice: once to compare each
 * text, once to parse the written texts back into the same instant. Parsing results are compared
 * through the RFC 3339 formatter, so those tests also depend on the formatting being right. The
 * log stamp is the one form that depends on the process's time zone, which a scoped helper
 * switches and restores.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace zerv {

// Readable failures: show the instant, not the bytes of the record.
void PrintTo(const Time& t, std::ostream* os) {
  *os << formatRFC3339(t) << " {" << t.sec << ", " << t.nsec << "}";
}

namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t k20250308T14 = 1741442400;  // 2025-03-08T14:00:00Z

// One instant with its three texts. The RFC 3339 and long forms carry the fraction without
// trailing zeros, so 250'000'000 ns is written ".25"; the seconds form leaves it out.
struct FormatCase {
  Time t;
  const char* rfc3339;
  const char* dbSeconds;
  const char* dbLong;
};

// The rows include a zero instant, leap days, a day just after February in 1600, and the last
// nanosecond of year 9999. Before 1970 the nanoseconds still count forward: {-1, 500'000'000} is
// half a second before the epoch, hence 23:59:59.5.
const FormatCase kFormatCases[] = {
    {Time{}, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00", "0001-01-01 00:00:00 +0000 UTC"},
    {Time{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01 00:00:00", "1970-01-01 00:00:00 +0000 UTC"},
    {Time{k20250308T14, 0}, "2025-03-08T14:00:00Z", "2025-03-08 14:00:00",
     "2025-03-08 14:00:00 +0000 UTC"},
    {Time{k20250308T14, 250'000'000}, "2025-03-08T14:00:00.25Z", "2025-03-08 14:00:00",
     "2025-03-08 14:00:00.25 +0000 UTC"},
    {Time{k20250308T14, 1}, "2025-03-08T14:00:00.000000001Z", "2025-03-08 14:00:00",
     "2025-03-08 14:00:00.000000001 +0000 UTC"},
    {Time{k20250308T14, 123'456'789}, "2025-03-08T14:00:00.123456789Z", "2025-03-08 14:00:00",
     "2025-03-08 14:00:00.123456789 +0000 UTC"},
    {Time{1709251199, 0}, "2024-02-29T23:59:59Z", "2024-02-29 23:59:59",
     "2024-02-29 23:59:59 +0000 UTC"},
    {Time{951827445, 0}, "2000-02-29T12:30:45Z", "2000-02-29 12:30:45",
     "2000-02-29 12:30:45 +0000 UTC"},
    {Time{-1, 500'000'000}, "1969-12-31T23:59:59.5Z", "1969-12-31 23:59:59",
     "1969-12-31 23:59:59.5 +0000 UTC"},
    {Time{-11670912000, 0}, "1600-03-01T00:00:00Z", "1600-03-01 00:00:00",
     "1600-03-01 00:00:00 +0000 UTC"},
    {Time{-62130499200, 0}, "0001-03-01T00:00:00Z", "0001-03-01 00:00:00",
     "0001-03-01 00:00:00 +0000 UTC"},
    {Time{253402300799, 999'999'999}, "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59",
     "9999-12-31 23:59:59.999999999 +0000 UTC"},
};

TEST(TimeFormat, AllFormsOfEachInstant) {
  for (const auto& c : kFormatCases) {
    SCOPED_TRACE(c.rfc3339);
    EXPECT_EQ(formatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(formatDBSeconds(c.t), c.dbSeconds);
    EXPECT_EQ(formatDBLong(c.t), c.dbLong);
  }
}

TEST(TimeFormat, EveryWrittenFormReadsBack) {
  for (const auto& c : kFormatCases) {
    SCOPED_TRACE(c.rfc3339);
    EXPECT_EQ(parseDBTime(formatDBLong(c.t)), c.t);
    EXPECT_EQ(parseDBTime(formatRFC3339(c.t)), c.t);
    // The seconds form has lost the fraction, so only the whole second comes back. {-1,
    // 500'000'000} returns as {-1, 0}: the second is rounded down, not towards zero.
    EXPECT_EQ(parseDBTime(formatDBSeconds(c.t)), (Time{c.t.sec, 0}));
  }
}

TEST(TimeFormat, ZeroTimeIsDefaultAndRecognised) {
  EXPECT_TRUE(Time{}.isZero());
  // The zero time is the start of year 1, not the Unix epoch, and both fields have to match: one
  // nanosecond later is no longer zero.
  EXPECT_EQ(Time{}.sec, Time::kZeroSec);
  EXPECT_FALSE((Time{Time::kZeroSec, 1}.isZero()));
  EXPECT_FALSE((Time{0, 0}.isZero()));
  auto parsed = parseDBTime("0001-01-01 00:00:00");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
}

// An input text and the UTC instant it must denote. An offset is subtracted from the written time,
// so 16:00 at +0200 is 14:00Z.
struct ParseCase {
  const char* text;
  const char* wantRFC3339;
};

TEST(TimeParse, AcceptedForms) {
  const ParseCase cases[] = {
      // The two forms the database holds.
      {"2025-03-08 14:00:00", "2025-03-08T14:00:00Z"},
      {"2025-03-08 14:00:00.25 +0000 UTC", "2025-03-08T14:00:00.25Z"},
      // Long form: the numeric offset decides, whatever the abbreviation.
      {"2025-03-08 16:00:00 +0200 CEST", "2025-03-08T14:00:00Z"},
      {"2025-03-08 09:00:00.5 -0500 EST", "2025-03-08T14:00:00.5Z"},
      {"2025-03-09 00:30:00 +1030 ACDT", "2025-03-08T14:00:00Z"},
      // A monotonic clock reading is cut off, then blanks are trimmed.
      {"2025-03-08 14:00:00.001 +0000 UTC m=+0.001000001", "2025-03-08T14:00:00.001Z"},
      {"2025-03-08 14:00:00 m=+0.001", "2025-03-08T14:00:00Z"},
      {"  2025-03-08 14:00:00\t", "2025-03-08T14:00:00Z"},
      // With a ±hh:mm offset.
      {"2025-03-08 14:00:00+02:00", "2025-03-08T12:00:00Z"},
      {"2025-03-08T14:00:00.5-01:30", "2025-03-08T15:30:00.5Z"},
      // No offset means UTC; one trailing Z is allowed.
      {"2025-03-08T14:00:00Z", "2025-03-08T14:00:00Z"},
      {"2025-03-08T14:00:00", "2025-03-08T14:00:00Z"},
      {"2025-03-08T14:00:00.123456789Z", "2025-03-08T14:00:00.123456789Z"},
      {"2025-03-08 14:00:00.75", "2025-03-08T14:00:00.75Z"},
      // Digits past the ninth are dropped, not rounded.
      {"2025-03-08 14:00:00.9999999999", "2025-03-08T14:00:00.999999999Z"},
      // Hours and minutes only.
      {"2025-03-08 14:00", "2025-03-08T14:00:00Z"},
      {"2025-03-08T14:00", "2025-03-08T14:00:00Z"},
      {"2025-03-08T14:00Z", "2025-03-08T14:00:00Z"},
      // Date alone is midnight UTC.
      {"2025-03-08", "2025-03-08T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      // The first and last instants the texts hold, with offsets that keep them inside.
      {"0000-01-01T02:08:00+02:08", "0000-01-01T00:00:00Z"},
      {"9999-12-31T22:30:00-01:29", "9999-12-31T23:59:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseDBTime(c.text);
    // Stops the test at the first refused text, because the next line dereferences the optional.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(formatRFC3339(*t), c.wantRFC3339);
  }
}

TEST(TimeParse, RefusedTexts) {
  const char* cases[] = {
      "",
      "   ",
      "garbage",
      "1741442400",
      "2025/03/08",
      "25-03-08",
      "2025-3-8",
      "2025-13-01",
      "2025-00-10",
      "2025-02-29",  // not a leap year
      "2025-04-31",
      "2025-03-08 24:00:00",
      "2025-03-08 14:60:00",
      "2025-03-08 14:00:60",
      "2025-03-08 14",
      "2025-03-08 14:00:00.",
      "2025-03-08 14:00:00ZZ",
      "2025-03-08 14:00:00 +0000",      // long form needs the abbreviation
      "2025-03-08 14:00:00 +0000 utc",  // abbreviations are upper case
      "2025-03-08 14:00:00 +0000 UTC extra",
      "2025-03-08 14:00:00 UTC",
      "2025-03-08T14:00:00+0200",  // short forms need hh:mm
      "2025-03-08T14:00:00+2:00",
      "2025-03-08X14:00:00",
      "2025-03-08 14:00:00 trailing",
      // An offset that carries the instant out of the years 0000-9999.
      "0000-01-01T00:08:00+02:08",
      "0000-01-01 01:00:00 +0200 EET",
      "9999-12-31T23:00:00-01:30",
  };
  for (const char* text : cases) {
    // Refusal is an empty optional, so a caller can tell a bad text from the zero time.
    EXPECT_EQ(parseDBTime(text), std::nullopt) << '"' << text << '"';
  }
}

// The split rounds seconds down so that the fraction is never negative: -1 ns becomes second -1
// plus 999'999'999 ns. The smallest int64 checks that this works at the limit, giving second
// -9'223'372'037 plus 145'224'192 ns.
TEST(TimeArithmetic, UnixNanosSplitIntoSecondsAndFraction) {
  struct Case {
    int64_t ns;
    Time want;
  };
  const Case cases[] = {
      {0, Time{0, 0}},
      {1, Time{0, 1}},
      {-1, Time{-1, 999'999'999}},
      {-1'000'000'000, Time{-1, 0}},
      {1'741'442'400'250'000'000, Time{k20250308T14, 250'000'000}},
      {std::numeric_limits<int64_t>::min(), Time{-9'223'372'037, 145'224'192}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::fromUnixNanos(c.ns), c.want) << c.ns;
  }
}

// Each row is checked three ways: from + d gives want, want - from gives d, and from - want gives
// -d. The fractional rows force a carry or borrow: 10.9 s plus 200 ms is {11, 100'000'000}, and
// 10.1 s minus 200 ms is {9, 900'000'000}.
TEST(TimeArithmetic, AddAndSubAreInverse) {
  struct Case {
    Time from;
    nanoseconds d;
    Time want;
  };
  const Case cases[] = {
      {Time{k20250308T14, 0}, minutes(15), Time{k20250308T14 + 900, 0}},
      {Time{k20250308T14, 0}, hours(-168), Time{k20250308T14 - 168 * 3600, 0}},
      {Time{10, 900'000'000}, milliseconds(200), Time{11, 100'000'000}},
      {Time{10, 100'000'000}, milliseconds(-200), Time{9, 900'000'000}},
      {Time{0, 0}, nanoseconds(-1), Time{-1, 999'999'999}},
      {Time{}, seconds(1), Time{Time::kZeroSec + 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(formatRFC3339(c.from));
    EXPECT_EQ(c.from.add(c.d), c.want);
    EXPECT_EQ(c.want.sub(c.from), c.d);
    EXPECT_EQ(c.from.sub(c.want), -c.d);
  }
}

TEST(TimeArithmetic, SubSaturatesAndOrderFollowsTime) {
  constexpr auto kMax = nanoseconds(std::numeric_limits<int64_t>::max());
  constexpr auto kMin = nanoseconds(std::numeric_limits<int64_t>::min());
  // The last second of year 9999. It lies about 3.2e20 ns after the zero time, while int64
  // nanoseconds end near 9.2e18, so the difference is clamped to the limit on either side.
  const Time late{253402300799, 0};
  EXPECT_EQ(late.sub(Time{}), kMax);
  EXPECT_EQ(Time{}.sub(late), kMin);

  EXPECT_LT(Time{}, (Time{0, 0}));
  // Seconds are compared before nanoseconds, so a large fraction in an earlier second still sorts
  // first.
  EXPECT_LT((Time{-1, 999'999'999}), (Time{0, 0}));
  EXPECT_LT((Time{5, 1}), (Time{5, 2}));

  const Time before = Time::now();
  const Time after = Time::now();
  // Equality is allowed because two quick readings can return the same instant.
  EXPECT_LE(before, after);
  EXPECT_GT(before.sec, 1'700'000'000);  // sanity: a system clock in this century
}

// Sets TZ for the duration of a test and restores it afterwards.
class ScopedTZ {
 public:
  // Copies the old value before setenv, which may invalidate the pointer from getenv. tzset then
  // makes the C library pick up the new zone. TZ belongs to the whole process, so each use sits in
  // its own block and is undone before the next begins.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was unset is removed again rather than set to an empty string, which is a
  // different setting.
  ~ScopedTZ() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all; an empty string when it was set to one.
  std::optional<std::string> saved_;
};

TEST(TimeFormat, LogStampUsesLocalZone) {
  // The 999 ms must not show up or round the stamp up to 14:00:01.
  const Time t{k20250308T14, 999'000'000};
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(formatLocalLogStamp(t), "2025/03/08 14:00:00");
  }
  {
    ScopedTZ tz("EST5");  // five hours west, no daylight rule
    EXPECT_EQ(formatLocalLogStamp(t), "2025/03/08 09:00:00");
  }
  {
    // The sign in a POSIX zone string counts westwards, so "-11" is eleven hours east: 14:00 UTC
    // becomes 01:00 on the next day.
    ScopedTZ tz("XYZ-11");
    EXPECT_EQ(formatLocalLogStamp(t), "2025/03/09 01:00:00");
  }
}

// Below one second a single unit is used, with a fraction where needed, as in "2.2ms". From one
// second up the text ends in seconds and keeps zero parts after the largest unit, so one hour is
// "1h0m0s". Hours are the largest unit, so a week is "168h0m0s". The smallest int64 is there
// because its magnitude, one above the maximum, doesn't fit in the signed type.
TEST(DurationFormat, MatchesGoDurationString) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1'100), "1.1\u00B5s"},
      {microseconds(1), "1\u00B5s"},
      {microseconds(850), "850\u00B5s"},
      {microseconds(2'200), "2.2ms"},
      {microseconds(1'234), "1.234ms"},
      {milliseconds(100), "100ms"},
      {milliseconds(3'300), "3.3s"},
      {milliseconds(2'500), "2.5s"},
      {seconds(45), "45s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5'001), "4m5.001s"},
      {minutes(12) + seconds(5), "12m5s"},
      {hours(5) + minutes(6) + milliseconds(7'001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1) + minutes(15) + seconds(30) + nanoseconds(918'273'645), "1h15m30.918273645s"},
      {minutes(90), "1h30m0s"},
      {hours(1), "1h0m0s"},
      {hours(168), "168h0m0s"},
      {milliseconds(-1'500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatGoDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace zerv
