/*
 * Runs parseDuration over two tables: texts it must accept, each with its exact length, and texts
 * it must refuse, each with its exact error message. An accepted text is an optional sign followed
 * by one or more decimal numbers with units, which are added up; a bare zero may go without a
 * unit. Results are compared as signed 64-bit nanosecond counts, so the limits of that type are
 * the limits of the format. The rows share no state, so a new case is just a new row in its table.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zerv {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct GoodCase {
  std::string text;
  // Coarser chrono values such as hours(16) convert to Duration implicitly and without loss, so
  // rows can use the unit that reads best.
  Duration want;
};

TEST(DurationParse, AcceptedTexts) {
  // A leading sign covers the whole sum: "-2m3.4s" is -(120 s + 3.4 s) = -123.4 s. Terms may come
  // in any order: "10.5s4m" is 10.5 s + 240 s = 250.5 s. "0.3333333333333333333h" falls a hair
  // short of 1200000000000 ns, so cutting the product off instead of rounding it would lose a
  // nanosecond. The negative end is one larger in size than the positive: 2562047h47m16.854775808s
  // is 9223372036854775808 ns, which fits only with the minus sign.
  const GoodCase cases[] = {
      // Zero needs no unit, with or without sign.
      {"0", Duration::zero()},
      {"+0", Duration::zero()},
      {"-0", Duration::zero()},
      {"0s", Duration::zero()},
      // Whole numbers and signs.
      {"5s", seconds(5)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"-0s", Duration::zero()},
      // Fractions in every spelling.
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"2.5s", milliseconds(2500)},
      // Every unit, including both spellings of micro.
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00B5s", microseconds(12)},
      {"12\u03BCs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"14s", seconds(14)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"168h", hours(168)},
      // Several terms, in any order.
      {"1h30m", minutes(90)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      // Fractions of large units stay exact to the nanosecond.
      {"52763797000ns", nanoseconds(52763797000)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", nanoseconds(2988372539827)},
      // The ends of the range.
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036s854ms775us807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775.808us", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"-2562047h47m16.854775808s", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    Result<Duration> got = parseDuration(c.text);
    // ASSERT, because the next line reads the value, which a refused text doesn't have. A wrong
    // value is reported with EXPECT, so the later rows still run.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

struct BadCase {
  std::string text;
  // The full message, compared character for character, including the quoted and escaped input.
  std::string wantError;
};

TEST(DurationParse, RefusedTextsWithGoErrorTexts) {
  // The messages separate a text with no readable number, a number without a unit and an unknown
  // unit. Each quotes the whole input even if an early term was good, as in "1h30". Expected texts
  // are raw strings, so \x85 there is four characters, while in the input it is one byte. "\xff"
  // "ff" is split because a C++ hex escape would swallow the following f's. Overflow can come from
  // one term, as 3000000h is 1.08e19 ns against a limit of about 9.22e18, or from the sum:
  // 9223372036854ms775us808ns is one nanosecond too many.
  const BadCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      // A number without a unit, other than a bare zero.
      {"900", R"(time: missing unit in duration "900")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"0.0", R"(time: missing unit in duration "0.0")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      // Unknown units, days included; the unit runs up to the next number.
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"7d", R"(time: unknown unit "d" in duration "7d")"},
      {"11hh", R"(time: unknown unit "hh" in duration "11hh")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      // Non-printable bytes are escaped in the message.
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"3\xce\xbc", R"(time: unknown unit "\xce\xbc" in duration "3\xce\xbc")"},
      {"\"1s", R"(time: invalid duration "\"1s")"},
      // Overflow in any step.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
  };
  for (const auto& c : cases) {
    Result<Duration> got = parseDuration(c.text);
    // The streamed text is evaluated only when the assertion fails, which is when got holds a
    // value to print.
    ASSERT_FALSE(got.ok()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.message(), c.wantError);
  }
}

}  // namespace
}  // namespace zerv
