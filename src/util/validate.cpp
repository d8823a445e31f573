/*
 * Trims Unicode white space, checks user names and works out a request's client address. trimSpace
 * applies spaceLen at both ends of the text. GetClientIP takes the peer's host from splitHost, and
 * isTrustedPeer decides whether forwarding headers are read before falling back to that host.
 * Nothing is stored between calls, and the string_view results point into the caller's text, so
 * they must not outlive it.
 */
#include "util/validate.h"

#include <arpa/inet.h>

#include <cstring>

namespace zerv::util {

namespace {

// Length of the Unicode white-space character that starts at s[0], or 0.
size_t spaceLen(std::string_view s) {
  if (s.empty()) return 0;
  // Reading past the end gives 0, which matches no later byte below, so a cut-off sequence counts
  // as no space.
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto c0 = b(0);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;     // U+1680
  if (c0 == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                   // U+2000..200A, 2028, 2029, 202F
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;     // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;     // U+3000
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceLen(s)) s.remove_prefix(n);
  for (;;) {
    size_t cut = 0;
    // The last character's start is unknown, so tails of 1 to 3 bytes are tried and must be one
    // space exactly: for "a" plus C2 A0, length 1 fails and length 2 is cut.
    for (size_t len = 1; len <= 3 && len <= s.size() && !cut; ++len)
      if (spaceLen(s.substr(s.size() - len)) == len) cut = len;
    if (!cut) break;
    s.remove_suffix(cut);
  }
  return s;
}

std::string ValidateUsername(std::string_view name) {
  name = trimSpace(name);
  // Counts bytes, which equal characters for any name that passes the ASCII-only loop below.
  if (name.size() < 2 || name.size() > 32) return "username must be 2-32 characters";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return "username can only contain letters, numbers, _ and -";
  }
  return {};
}

std::string_view splitHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    // "[::1]:80" gives "::1"; without a colon after the bracket the text comes back whole,
    // brackets included.
    auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':')
      return addr;
    return addr.substr(1, end - 1);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addr;
  if (addr.find(':') != colon) return addr;  // bare IPv6 without brackets does not split
  return addr.substr(0, colon);
}

namespace {

bool trustedV4(const unsigned char* b) {
  // The mask keeps 172.16 to 172.31: 31 & 0xF0 is 16, but 32 & 0xF0 is 32.
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}

// Loopback or private: such a peer is a proxy we run, so its forwarding headers count.
bool isTrustedPeer(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return trustedV4(buf);
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, loop, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(buf, mapped, 12) == 0) return trustedV4(buf + 12);
    return (buf[0] & 0xFE) == 0xFC;  // fc00::/7
  }
  return false;
}

}  // namespace

std::string GetClientIP(const Request& r) {
  std::string_view host = splitHost(r.remoteAddr);
  if (isTrustedPeer(host)) {
    if (auto xff = r.header("X-Forwarded-For"); !xff.empty()) {
      auto first = trimSpace(xff.substr(0, xff.find(',')));
      if (!first.empty()) return std::string(first);
    }
    if (auto real = r.header("X-Real-IP"); !real.empty()) return std::string(trimSpace(real));
  }
  return std::string(host);
}

}  // namespace zerv::util
