/*
 * Table tests for three helpers on request data: the username rule, the choice of the client's
 * address and the decoding of query values. The address test feeds its headers through a small
 * map-backed HeaderView, so no server is needed.
 */
#include "util/validate.h"

#include <gtest/gtest.h>

#include <map>

using namespace zerv;

// Length is counted after trimming, so "  b  " is too short although it has five characters. Both
// ends of the range are covered: 32 passes, 33 does not. A blank inside the name is not trimmed
// and fails the character rule.
TEST(ValidateUsername, JudgesTheTrimmedName) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"bob", ""},
      {" bob ", ""},
      {"\tbo\n", ""},
      {"b", "username must be 2-32 characters"},
      {"  b  ", "username must be 2-32 characters"},
      {"", "username must be 2-32 characters"},
      {std::string(32, 'a'), ""},
      {std::string(33, 'a'), "username must be 2-32 characters"},
      {"bo b", "username can only contain letters, numbers, _ and -"},
      {"b\xC3\xA9", "username can only contain letters, numbers, _ and -"},
      {"Al_ice-9", ""},
      {"al.ice", "username can only contain letters, numbers, _ and -"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::ValidateUsername(c.name), c.want) << c.name;
}

namespace {
// The views it returns point into the map, so it must outlive the request that uses it. A missing
// header reads as an empty view.
class MapHeaders : public HeaderView {
 public:
  std::map<std::string, std::string> h;
  std::string_view get(std::string_view n) const override {
    auto it = h.find(std::string(n));
    return it == h.end() ? std::string_view{} : std::string_view(it->second);
  }
};
}  // namespace

TEST(GetClientIP, TrustsForwardingOnlyFromLocalPeers) {
  struct Case {
    std::string remote, xff, realIP, want;
  } cases[] = {
      {"192.168.1.5:4000", "203.0.113.7, 10.0.0.1", "", "203.0.113.7"},
      {"8.8.8.8:4000", "203.0.113.7", "", "8.8.8.8"},
      {"127.0.0.1:1", "", " 198.51.100.2 ", "198.51.100.2"},
      {"10.1.2.3:1", " , x", "198.51.100.2", "198.51.100.2"},
      {"172.16.0.1:1", "1.1.1.1", "", "1.1.1.1"},
      {"172.32.0.1:1", "1.1.1.1", "", "172.32.0.1"},
      {"[::1]:5", "2001:db8::1", "", "2001:db8::1"},
      {"[fd00::1]:5", "9.9.9.9", "", "9.9.9.9"},
      {"[::ffff:192.168.0.9]:5", "9.9.9.9", "", "9.9.9.9"},
      {"[2001:db8::5]:5", "9.9.9.9", "", "2001:db8::5"},
      {"not-an-address", "9.9.9.9", "", "not-an-address"},
      {"127.0.0.1:1", "", "", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    MapHeaders h;
    if (!c.xff.empty()) h.h["X-Forwarded-For"] = c.xff;
    if (!c.realIP.empty()) h.h["X-Real-IP"] = c.realIP;
    Request r;
    r.remoteAddr = c.remote;
    r.headers = &h;
    EXPECT_EQ(util::GetClientIP(r), c.want) << c.remote << " / " << c.xff;
  }
}

// The first of two equal keys wins, and "+" decodes to a space like %20. An empty value, a bare
// key and a missing key all read as "", so callers cannot tell them apart.
TEST(RequestQuery, DecodesValues) {
  Request r;
  r.query = "invite=ab%20c&x=1+2&empty=&invite=second&flag";
  EXPECT_EQ(r.queryValue("invite"), "ab c");
  EXPECT_EQ(r.queryValue("x"), "1 2");
  EXPECT_EQ(r.queryValue("empty"), "");
  EXPECT_EQ(r.queryValue("flag"), "");
  EXPECT_EQ(r.queryValue("missing"), "");
}
