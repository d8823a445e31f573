/*
 * Turns values into JSON text and parsed JSON back into plain C++ numbers. The scalar writer
 * methods first call sep(), which decides whether a comma is due, and then append to the caller's
 * string, with strings going through appendEscaped and doubles through appendFloat. Arrays and
 * objects are walked recursively through the same methods. For input, parseFirstValue builds a
 * Boost.JSON tree and the decodeInto overloads copy numbers out of it, leaving the target
 * untouched on null or on a mismatch.
 */
#include "util/json.h"

#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <vector>

namespace zerv {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned c) {
  out.append("\\u00");
  out.push_back(kHex[(c >> 4) & 0xF]);
  out.push_back(kHex[c & 0xF]);
}
}  // namespace

// Copies unescaped bytes in runs rather than one by one: start marks the first byte not yet
// written, and a run is flushed only when an escape interrupts it or the text ends. Other bytes
// from 0x80 up pass through unchanged, so UTF-8 text stays as it is.
void appendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    bool unicode = false;
    size_t skip = 1;
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      switch (c) {
        case '"': rep = "\\\""; break;
        case '\\': rep = "\\\\"; break;
        case '\n': rep = "\\n"; break;
        case '\r': rep = "\\r"; break;
        case '\t': rep = "\\t"; break;
        default: unicode = true;
      }
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      rep = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      skip = 3;
    } else {
      continue;
    }
    out.append(s.data() + start, i - start);
    if (unicode)
      appendU(out, c);
    else
      out.append(rep);
    // The loop's own ++i covers one byte, so only the rest of a longer sequence is added here. For
    // 'a' followed by E2 80 A8, the match is at i = 1, i moves to 3 and the next run starts at 4.
    i += skip - 1;
    start = i + 1;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void appendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers; never produced by parsed input
    out.append("null");
    return;
  }
  // Shortest round-trip digits first, then laid out the way JSON encoders
  // conventionally print floats: plain notation in [1e-6, 1e21), else exponent.
  char buf[64];
  // Scientific form always has one digit before the point, so the digits and the exponent can be
  // split apart below. The shortest form of a double fits easily in 64 bytes.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto e = sci.find('e');
    // e-07 becomes e-7
    if (e + 3 < sci.size() && sci[e + 1] == '-' && sci[e + 2] == '0') {
      out.append(sci.substr(0, e + 2));
      out.append(sci.substr(e + 3));
    } else {
      // Exponents without a padding zero are already in the wanted form, such as 1.5e-10 or 1e+21.
      out.append(sci);
    }
    return;
  }
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  auto e = sci.find('e');
  // The exponent text is copied into a string because atoi needs a terminating zero; it accepts
  // the leading plus sign of "+03".
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  if (neg && a != 0) out.push_back('-');
  // Both zeros print as a plain 0; the sign was held back above for this case.
  if (a == 0) {
    out.push_back('0');
    return;
  }
  // Places the point among the digits. 0.00125 is 1.25e-03, so intDigits is -2 and two zeros go
  // between "0." and 125. 1500 is 1.5e+03, so 15 is padded with zeros to four digits. 1234.5 is
  // 1.2345e+03, so 12345 is split after the fourth digit.
  const int intDigits = exp + 1;  // digits before the point
  if (intDigits <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-intDigits), '0');
    out.append(digits);
  } else if (static_cast<size_t>(intDigits) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(intDigits) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(intDigits));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(intDigits), std::string::npos);
  }
}

JsonWriter& JsonWriter::key(std::string_view k) {
  sep();
  appendEscaped(out_, k);
  out_.push_back(':');
  // Tells the next sep() that a member's value follows, so it adds no comma between the colon and
  // the value.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  sep();
  appendEscaped(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  sep();
  out_.append(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::value(int64_t n) {
  sep();
  // The longest 64-bit integer text is 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t n) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  sep();
  appendFloat(out_, d);
  return *this;
}

JsonWriter& JsonWriter::null() {
  sep();
  out_.append("null");
  return *this;
}

// The text must be exactly one complete value, since sep() counts it as a single item.
JsonWriter& JsonWriter::raw(std::string_view encoded) {
  sep();
  out_.append(encoded);
  return *this;
}

JsonWriter& JsonWriter::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return value(v.get_bool());
    case boost::json::kind::int64: return value(v.get_int64());
    case boost::json::kind::uint64: return value(v.get_uint64());
    case boost::json::kind::double_: return value(v.get_double());
    case boost::json::kind::string:
      return value(std::string_view(v.get_string().data(), v.get_string().size()));
    case boost::json::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) value(e);
      return endArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Boost.JSON objects keep insertion order, so pointers to the members are sorted instead.
      // This copies no values, and the pointers stay valid because the object is not changed
      // meanwhile.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      beginObject();
      for (auto* kv : members) {
        key(std::string_view(kv->key().data(), kv->key().size()));
        value(kv->value());
      }
      return endObject();
    }
  }
  return *this;
}

Result<boost::json::value> parseFirstValue(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error{"EOF"};
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value instead of failing on what follows it.
  p.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 could still go on, so the parser needs finish() to accept it; for a
  // truncated value like {"a": the same call reports the error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Error{"json: " + ec.message()};
  return p.release();
}

namespace detail {

Status decodeError(std::string_view member, std::string_view want) {
  return Status(Error{"json: cannot unmarshal into field \"" + std::string(member) + "\" of type " +
                      std::string(want)});
}

Status decodeInto(const boost::json::value& v, int64_t& dst, std::string_view name) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    dst = v.get_int64();
    return {};
  }
  // Boost.JSON may hold a non-negative integer as unsigned, so one that fits is accepted and a
  // larger one falls through to the error. Doubles are refused too, even 1.0.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    dst = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  return decodeError(name, "int64");
}

Status decodeInto(const boost::json::value& v, int& dst, std::string_view name) {
  int64_t wide = 0;
  // Null must be caught before the call below, which would succeed with wide still 0 and so
  // overwrite dst.
  if (v.is_null()) return {};
  if (auto s = decodeInto(v, wide, name); !s) return s;
  if (wide < INT32_MIN || wide > INT32_MAX) return decodeError(name, "int");
  dst = static_cast<int>(wide);
  return {};
}

Status decodeInto(const boost::json::value& v, double& dst, std::string_view name) {
  if (v.is_null()) return {};
  // Integers are accepted as well as doubles, so 3 decodes to 3.0.
  if (v.is_number()) {
    dst = v.to_number<double>();
    return {};
  }
  return decodeError(name, "float64");
}

}  // namespace detail
}  // namespace zerv
