// Helpers of the upload, download and picture tests: multipart bodies and
// file contents whose type the server detects.
#pragma once

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "auth_client.h"
#include "harness.h"

namespace zt {

// Builds upload requests in memory and reads back files and answers. multipartBody() and
// formHeaders() belong together, since the header must announce the boundary that the body uses.
// The picture builders put a real signature before pattern() bytes, so the type is detectable and
// the content still comparable.
inline const std::string kBoundary = "zervTestBoundary7MA4YWxk";

struct FormPart {
  FormPart(std::string n, std::string c, std::string f = "")
      : name(std::move(n)), content(std::move(c)), filename(std::move(f)) {}
  std::string name;
  std::string content;
  std::string filename;  // empty: a text field
};

inline std::string multipartBody(const std::vector<FormPart>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n";
    if (!p.filename.empty()) b += "Content-Type: application/octet-stream\r\n";
    // The empty line ends the part's headers; the last CRLF belongs to the next boundary, not to
    // the content.
    b += "\r\n" + p.content + "\r\n";
  }
  return b + "--" + kBoundary + "--\r\n";
}

inline Headers formHeaders(const Session& s) {
  Headers h = bearer(s);
  h["Content-Type"] = "multipart/form-data; boundary=" + kBoundary;
  return h;
}

// Bytes that vary, so that a shifted or cut copy never passes for the original.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Unsigned arithmetic wraps, so the same size and seed give the same bytes. The low bits of
    // such a generator repeat quickly, hence the shift.
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}
inline std::string png(size_t n) {
  std::string s = "\x89PNG\r\n\x1a\n";
  // n counts the 8 signature bytes: png(100) adds 92, and an n below 8 still gives the whole
  // signature.
  return s + pattern(n > s.size() ? n - s.size() : 0);
}
inline std::string gif(size_t n) {
  std::string s = "GIF89a";
  return s + pattern(n > s.size() ? n - s.size() : 0, 2);
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string errorText(const HttpResponse& r) {
  try {
    auto v = boost::json::parse(r.body);
    if (v.is_object() && v.as_object().contains("error"))
      return std::string(v.at("error").as_string());
  } catch (...) {
  }
  // Reached for a body that is not JSON or has no error text, so a failed comparison shows the
  // status and the start of the answer.
  return "<no error: " + std::to_string(r.status) + " " + r.body.substr(0, 80) + ">";
}

// Unlike errorText(), this throws if the body is not JSON or the member is missing or not a
// string.
inline std::string member(const HttpResponse& r, const char* key) {
  auto v = boost::json::parse(r.body);
  return std::string(v.at(key).as_string());
}

}  // namespace zt
