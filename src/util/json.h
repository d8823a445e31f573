// JSON writing and strict request decoding shared by every handler.
#pragma once

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.h"

namespace zerv {

// Appends JSON to a string. Commas are placed automatically; strings get the
// HTML-safe escapes (<, >, & and U+2028/U+2029) so answers can be embedded
// in pages without another pass.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject() { sep(); out_.push_back('{'); push(); return *this; }
  JsonWriter& endObject() { pop(); out_.push_back('}'); return *this; }
  JsonWriter& beginArray() { sep(); out_.push_back('['); push(); return *this; }
  JsonWriter& endArray() { pop(); out_.push_back(']'); return *this; }

  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(int64_t n);
  JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
  JsonWriter& value(uint64_t n);
  JsonWriter& value(double d);
  JsonWriter& null();
  // A pre-encoded JSON value, copied as is.
  JsonWriter& raw(std::string_view encoded);
  // A parsed value; object members are written in ascending key order.
  JsonWriter& value(const boost::json::value& v);

  template <class T>
  JsonWriter& member(std::string_view k, const T& v) {
    key(k);
    writeJson(*this, v);
    return *this;
  }
  JsonWriter& member(std::string_view k, const char* v) { return key(k).value(v); }

 private:
  void sep() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (depth_ > 0) {
      if (hasItem_ & (uint64_t{1} << depth_)) out_.push_back(',');
      hasItem_ |= uint64_t{1} << depth_;
    }
  }
  void push() {
    ++depth_;
    hasItem_ &= ~(uint64_t{1} << depth_);
  }
  void pop() { --depth_; }

  std::string& out_;
  uint64_t hasItem_ = 0;  // one bit per nesting level (deeper nesting is refused by the parser)
  int depth_ = 0;
  bool afterKey_ = false;
};

void appendEscaped(std::string& out, std::string_view s);
// Go-compatible float text: shortest round trip, exponent form outside [1e-6, 1e21).
void appendFloat(std::string& out, double d);

// writeJson overloads for the basic types; records define their own next to them.
inline void writeJson(JsonWriter& w, std::string_view s) { w.value(s); }
inline void writeJson(JsonWriter& w, const std::string& s) { w.value(std::string_view(s)); }
inline void writeJson(JsonWriter& w, bool b) { w.value(b); }
inline void writeJson(JsonWriter& w, int64_t n) { w.value(n); }
inline void writeJson(JsonWriter& w, int n) { w.value(static_cast<int64_t>(n)); }
inline void writeJson(JsonWriter& w, double d) { w.value(d); }
inline void writeJson(JsonWriter& w, const boost::json::value& v) { w.value(v); }
inline void writeJson(JsonWriter& w, std::nullptr_t) { w.null(); }

template <class T>
void writeJson(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    writeJson(w, *v);
  else
    w.null();
}
// A nil slice is written as null, an empty one as []; callers pick by using optional.
template <class T>
void writeJson(JsonWriter& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& e : v) writeJson(w, e);
  w.endArray();
}
template <class T>
void writeJson(JsonWriter& w, const std::map<std::string, T, std::less<>>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.member(k, v);
  w.endObject();
}
template <class T>
void writeJson(JsonWriter& w, const std::map<std::string, T>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.member(k, v);
  w.endObject();
}

// Encodes one value followed by nothing (no newline).
template <class T>
std::string toJson(const T& v) {
  std::string out;
  JsonWriter w(out);
  writeJson(w, v);
  return out;
}

// ---- Strict decoding -------------------------------------------------------

// Parses the first JSON value of `body`; text after it is not read.
Result<boost::json::value> parseFirstValue(std::string_view body);

namespace detail {

Status decodeError(std::string_view member, std::string_view want);

inline Status decodeInto(const boost::json::value& v, std::string& dst, std::string_view name) {
  if (v.is_null()) return {};
  if (!v.is_string()) return decodeError(name, "string");
  dst.assign(v.get_string().data(), v.get_string().size());
  return {};
}
inline Status decodeInto(const boost::json::value& v, bool& dst, std::string_view name) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return decodeError(name, "bool");
  dst = v.get_bool();
  return {};
}
Status decodeInto(const boost::json::value& v, int64_t& dst, std::string_view name);
Status decodeInto(const boost::json::value& v, int& dst, std::string_view name);
Status decodeInto(const boost::json::value& v, double& dst, std::string_view name);
inline Status decodeInto(const boost::json::value& v, boost::json::value& dst, std::string_view) {
  dst = v;
  return {};
}

// Declared first so each overload can recurse into the others.
template <class T>
Status decodeInto(const boost::json::value& v, std::optional<T>& dst, std::string_view name);
template <class T>
Status decodeInto(const boost::json::value& v, std::vector<T>& dst, std::string_view name);
template <class T, class = std::enable_if_t<boost::describe::has_describe_members<T>::value>>
Status decodeInto(const boost::json::value& v, T& dst, std::string_view name);

template <class T>
Status decodeInto(const boost::json::value& v, std::optional<T>& dst, std::string_view name) {
  if (v.is_null()) {
    dst.reset();
    return {};
  }
  T tmp{};
  if (auto s = decodeInto(v, tmp, name); !s) return s;
  dst = std::move(tmp);
  return {};
}

template <class T>
Status decodeInto(const boost::json::value& v, std::vector<T>& dst, std::string_view name) {
  if (v.is_null()) {
    dst.clear();
    return {};
  }
  if (!v.is_array()) return decodeError(name, "array");
  dst.clear();
  dst.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    T item{};
    if (auto s = decodeInto(e, item, name); !s) return s;
    dst.push_back(std::move(item));
  }
  return {};
}

template <class T, class>
Status decodeInto(const boost::json::value& v, T& dst, std::string_view name) {
  if (v.is_null()) return {};
  if (!v.is_object()) return decodeError(name, "object");
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  for (const auto& kv : v.get_object()) {
    bool known = false;
    Status st;
    boost::mp11::mp_for_each<Members>([&](auto D) {
      if (known || kv.key() != D.name) return;
      known = true;
      st = decodeInto(kv.value(), dst.*D.pointer, D.name);
    });
    if (!known) return Status(Error{"json: unknown field \"" + std::string(kv.key()) + "\""});
    if (!st) return st;
  }
  return {};
}

}  // namespace detail

// Decodes the first JSON value of a request body into a described record.
// Refuses an empty body, malformed JSON, a member of the wrong type and any
// member the record does not declare. Missing members keep their defaults.
template <class T>
Status DecodeJSON(std::string_view body, T& dst) {
  auto parsed = parseFirstValue(body);
  if (!parsed) return parsed.status();
  if (!parsed->is_object()) return Status(Error{"json: cannot unmarshal into object"});
  return detail::decodeInto(*parsed, dst, "");
}

}  // namespace zerv
