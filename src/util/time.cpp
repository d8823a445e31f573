#include "util/time.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <limits>

namespace zerv {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;
constexpr int64_t kSecsPerDay = 86'400;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Proleptic Gregorian calendar arithmetic on plain integers (H. Hinnant's
// algorithms), so every year from 1 to 9999 works without time_t limits.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

struct Broken {
  Civil date;
  int hour;
  int minute;
  int second;
};

Broken split(Time t) {
  const int64_t days = floorDiv(t.sec, kSecsPerDay);
  const auto secOfDay = static_cast<int>(t.sec - days * kSecsPerDay);
  return Broken{civilFromDays(days), secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60};
}

// Four digits at least; a negative year keeps its sign in front of the padding.
void appendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out += '-';
    out += fmt::format("{:04}", -y);
  } else {
    out += fmt::format("{:04}", y);
  }
}

// ".25" for 250ms, nothing for a whole second.
void appendFraction(std::string& out, int32_t nsec) {
  if (nsec == 0) return;
  std::string digits = fmt::format("{:09}", nsec);
  digits.erase(digits.find_last_not_of('0') + 1);
  out += '.';
  out += digits;
}

// "2025-03-08<sep>14:00:00"
std::string dateTime(Time t, char sep) {
  const Broken b = split(t);
  std::string out;
  appendYear(out, b.date.year);
  out += fmt::format("-{:02}-{:02}{}{:02}:{:02}:{:02}", b.date.month, b.date.day, sep, b.hour,
                     b.minute, b.second);
  return out;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads fixed-layout timestamp text left to right; each step either consumes
// its piece and returns true or leaves the text unusable.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }
  std::string_view rest() const { return s_; }
  void skip(size_t n) { s_.remove_prefix(n); }

  bool lit(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  bool digits(size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!isDigit(s_[i])) return false;
      v = v * 10 + (s_[i] - '0');
    }
    out = v;
    s_.remove_prefix(n);
    return true;
  }

  // The hour may be written with one digit ("4:05") as well as two.
  bool hour(int& out) {
    if (s_.size() >= 2 && isDigit(s_[0]) && isDigit(s_[1])) return digits(2, out);
    return digits(1, out);
  }

  // Optional fraction of a second after '.' or ','; any number of digits,
  // only the first nine count.
  void fraction(int32_t& out) {
    if (s_.size() < 2 || (s_[0] != '.' && s_[0] != ',') || !isDigit(s_[1])) return;
    s_.remove_prefix(1);
    int32_t v = 0;
    int n = 0;
    while (!s_.empty() && isDigit(s_[0])) {
      if (n < 9) {
        v = v * 10 + (s_[0] - '0');
        ++n;
      }
      s_.remove_prefix(1);
    }
    for (; n < 9; ++n) v *= 10;
    out = v;
  }

 private:
  std::string_view s_;
};

struct Fields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nsec = 0;
  int offset = 0;  // seconds east of UTC
};

bool parseDate(Cursor& c, Fields& f) {
  return c.digits(4, f.year) && c.lit('-') && c.digits(2, f.month) && c.lit('-') &&
         c.digits(2, f.day);
}

bool parseClock(Cursor& c, Fields& f, bool withSeconds) {
  if (!c.hour(f.hour) || !c.lit(':') || !c.digits(2, f.minute)) return false;
  if (!withSeconds) return true;
  if (!c.lit(':') || !c.digits(2, f.second)) return false;
  c.fraction(f.nsec);
  return true;
}

// +hhmm, or +hh:mm when colon is set. Offsets up to 24h and 60min are
// tolerated because some writers produce them.
bool parseOffset(Cursor& c, bool colon, Fields& f) {
  int sign;
  if (c.lit('+')) {
    sign = 1;
  } else if (c.lit('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hh, mm;
  if (!c.digits(2, hh) || (colon && !c.lit(':')) || !c.digits(2, mm)) return false;
  if (hh > 24 || mm > 60) return false;
  f.offset = sign * (hh * 3600 + mm * 60);
  return true;
}

// Length of a signed hour offset such as "+3" or "-12" at the start of s; 0 if none.
size_t signedOffsetLen(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
  size_t i = 1;
  uint64_t v = 0;
  while (i < s.size() && isDigit(s[i])) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > 12) return 0;
    ++i;
  }
  return i == 1 ? 0 : i;
}

// Length of a zone abbreviation ("UTC", "CEST", "GMT+1", "+03") at the start of s; 0 if none.
size_t zoneAbbrevLen(std::string_view s) {
  if (s.size() < 3) return 0;
  if (s.substr(0, 3) == "UTC") return 3;
  if (s.substr(0, 4) == "ChST" || s.substr(0, 4) == "MeST") return 4;
  if (s.substr(0, 3) == "GMT") return s.size() == 3 ? 3 : 3 + signedOffsetLen(s.substr(3));
  if (s[0] == '+' || s[0] == '-') return signedOffsetLen(s);
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return s[3] == 'T' || s.substr(0, 4) == "WITA" ? 4 : 0;
    case 5:
      return s[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

std::optional<Time> toTime(const Fields& f) {
  if (f.month < 1 || f.month > 12) return std::nullopt;
  if (f.day < 1 || static_cast<unsigned>(f.day) > daysInMonth(f.year, f.month)) {
    return std::nullopt;
  }
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  const int64_t days = daysFromCivil(f.year, f.month, f.day);
  const int64_t sec = days * kSecsPerDay + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  // An offset can carry the first or last day out of the years a timestamp
  // text holds; such an instant could not be written back as read.
  static const int64_t kFirst = daysFromCivil(0, 1, 1) * kSecsPerDay;
  static const int64_t kLast = daysFromCivil(9999, 12, 31) * kSecsPerDay + kSecsPerDay - 1;
  if (sec < kFirst || sec > kLast) return std::nullopt;
  return Time{sec, f.nsec};
}

// "2025-03-08 14:00:00.25 +0000 UTC": what a computed timestamp parameter looks like.
std::optional<Time> parseLongForm(std::string_view s) {
  Cursor c(s);
  Fields f;
  if (!parseDate(c, f) || !c.lit(' ') || !parseClock(c, f, true) || !c.lit(' ') ||
      !parseOffset(c, false, f) || !c.lit(' ')) {
    return std::nullopt;
  }
  // The numeric offset decides; the abbreviation only has to look like one.
  const size_t zone = zoneAbbrevLen(c.rest());
  if (zone == 0 || zone != c.rest().size()) return std::nullopt;
  return toTime(f);
}

enum class Clock { kNone, kHoursMinutes, kFull };

struct Layout {
  char sep;  // between date and time
  Clock clock;
  bool colonOffset;
};

// Tried in this order; the first that takes the whole text wins.
constexpr std::array<Layout, 7> kLayouts = {{
    {' ', Clock::kFull, true},
    {'T', Clock::kFull, true},
    {' ', Clock::kFull, false},
    {'T', Clock::kFull, false},
    {' ', Clock::kHoursMinutes, false},
    {'T', Clock::kHoursMinutes, false},
    {0, Clock::kNone, false},
}};

std::optional<Time> parseLayout(std::string_view s, const Layout& l) {
  Cursor c(s);
  Fields f;
  if (!parseDate(c, f)) return std::nullopt;
  if (l.clock != Clock::kNone) {
    if (!c.lit(l.sep) || !parseClock(c, f, l.clock == Clock::kFull)) return std::nullopt;
  }
  if (l.colonOffset && !parseOffset(c, true, f)) return std::nullopt;
  if (!c.done()) return std::nullopt;
  return toTime(f);
}

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Writes v right-aligned ending just before buf[w]; returns the new start.
size_t putInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the low prec decimal digits of v as a fraction without trailing zeros
// (nothing at all when they are zero) and divides them off v.
size_t putFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

}  // namespace

Time Time::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return fromUnixNanos(ns.count());
}

Time Time::fromUnixNanos(int64_t ns) {
  int64_t sec = ns / kNanosPerSec;
  int64_t rem = ns % kNanosPerSec;
  if (rem < 0) {
    rem += kNanosPerSec;
    --sec;
  }
  return Time{sec, static_cast<int32_t>(rem)};
}

Time Time::add(std::chrono::nanoseconds d) const {
  int64_t dsec = d.count() / kNanosPerSec;
  int64_t n = nsec + d.count() % kNanosPerSec;
  if (n < 0) {
    n += kNanosPerSec;
    --dsec;
  } else if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    ++dsec;
  }
  int64_t s;
  if (__builtin_add_overflow(sec, dsec, &s)) {
    return dsec > 0 ? Time{std::numeric_limits<int64_t>::max(), kNanosPerSec - 1}
                    : Time{std::numeric_limits<int64_t>::min(), 0};
  }
  return Time{s, static_cast<int32_t>(n)};
}

std::chrono::nanoseconds Time::sub(Time other) const {
  const __int128 diff =
      (static_cast<__int128>(sec) - other.sec) * kNanosPerSec + (nsec - other.nsec);
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (diff > kMax) return std::chrono::nanoseconds(kMax);
  if (diff < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(diff));
}

std::string formatRFC3339(Time t) {
  std::string out = dateTime(t, 'T');
  appendFraction(out, t.nsec);
  out += 'Z';
  return out;
}

std::string formatDBSeconds(Time t) {
  return dateTime(t, ' ');
}

std::string formatDBLong(Time t) {
  std::string out = dateTime(t, ' ');
  appendFraction(out, t.nsec);
  out += " +0000 UTC";
  return out;
}

std::optional<Time> parseDBTime(std::string_view s) {
  // Text written from a value that still carried a monotonic clock reading
  // ends in " m=+1.234"; that part is not a time.
  if (const size_t m = s.find("m="); m != std::string_view::npos) s = s.substr(0, m);
  s = trimBlanks(s);
  if (auto t = parseLongForm(s)) return t;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  for (const Layout& l : kLayouts) {
    if (auto t = parseLayout(s, l)) return t;
  }
  return std::nullopt;
}

std::string formatLocalLogStamp(Time t) {
  const auto tt = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatGoDuration(std::chrono::nanoseconds d) {
  // Longest output is "-2562047h47m16.854775808s".
  std::array<char, 32> arr{};
  char* buf = arr.data();
  size_t w = arr.size();

  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = -u;  // well defined for the most negative value too

  if (u < static_cast<uint64_t>(kNanosPerSec)) {
    // Below one second the unit shrinks instead: 1.2ms, 850µs, 3ns.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, arr.size() - w);
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFrac(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFrac(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

}  // namespace zerv
