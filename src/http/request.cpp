/*
 * Looks up query parameters on demand and closes the descriptor behind a file answer. The raw
 * query is scanned afresh on each lookup and stops at the first match, so no decoded copy has to
 * be kept in step with it.
 */
#include "http/request.h"

#include <unistd.h>

namespace zerv {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a space, %XX a byte; a malformed escape is kept as is.
std::string decodeQueryPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Request::queryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop after this part.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = part.substr(0, eq);
    auto v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    // Names are compared after decoding, so "a%20b=1" and "a+b=1" both answer to "a b". A name
    // without "=" gives an empty value, just as an absent one does.
    if (decodeQueryPart(k) == name) return decodeQueryPart(v);
  }
  return {};
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

}  // namespace zerv
