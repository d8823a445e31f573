/*
 * Checks the TURN settings of a server configuration and reports the first problem found as text,
 * where empty text means none. turnConfigProblem hands each entry to turnURLProblem, which peels
 * the string from the outside in: scheme, query, then host and port. The check is purely textual,
 * so no name is resolved and no relay is contacted.
 */
#include "config/turn_urls.h"

#include <fmt/format.h>

namespace zerv {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A registered name or dotted IPv4 address: letters, digits and "-._~".
bool isNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string turnURLProblem(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("turn:")) {
    rest = url.substr(5);
  } else if (url.starts_with("turns:")) {
    rest = url.substr(6);
  } else {
    return "must begin with turn: or turns:";
  }
  // Cut off before the host is split, so the port digits end at the string's end; a bare trailing
  // "?" fails, its query being empty.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    if (query != "transport=udp" && query != "transport=tcp")
      return "the only query allowed is ?transport=udp or ?transport=tcp";
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return "an IPv6 address needs its closing ]";
    host = rest.substr(1, close - 1);
    if (host.empty()) return "no host";
    for (char c : host)
      if (!isHex(c) && c != ':' && c != '.') return "not an IPv6 address in brackets";
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "only :port may follow the address";
      port = after.substr(1);
      if (port.empty()) return "empty port";
    }
  } else {
    // Splits at the first colon, so an unbracketed "fe80::1" gives port ":1" and fails the digit
    // check below.
    if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return "empty port";
    }
    if (host.empty()) return "no host";
    for (char c : host)
      if (!isNameChar(c)) return "the host may hold only letters, digits and -._~";
  }
  // Empty here means no port was given, since a colon with nothing after it has already returned.
  if (!port.empty()) {
    // Five digits keep n at 99999 or less, so the int cannot overflow; leading zeros pass, "00080"
    // counting as 80.
    if (port.size() > 5) return "the port must be 1-65535";
    int n = 0;
    for (char c : port) {
      if (!isDigit(c)) return "the port must be 1-65535";
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return "the port must be 1-65535";
  }
  return {};
}

std::string turnConfigProblem(const ServerConfig& server) {
  for (const auto& url : server.turn_urls) {
    if (std::string why = turnURLProblem(url); !why.empty())
      return fmt::format("Invalid [server] turn_urls entry \"{}\": {}", url, why);
  }
  // An empty relay list needs no secret.
  if (!server.turn_urls.empty() && server.turn_secret.empty())
    return "Please set [server] turn_secret in zerv.toml: turn_urls need the TURN server's shared "
           "secret";
  return {};
}

}  // namespace zerv
