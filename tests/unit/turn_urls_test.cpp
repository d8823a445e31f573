// Which [server] turn_urls entries a browser can use as a TURN server.
#include "config/turn_urls.h"

#include <gtest/gtest.h>

namespace zerv {
namespace {

// An empty string is the answer for a usable entry. The rows cover both schemes, a missing port,
// the highest port 65535, an underscore in the host, and bracketed IPv6 with and without a port.
TEST(TurnURLs, AcceptsTheFormsBrowsersTake) {
  for (const char* url :
       {"turn:turn.example.org", "turn:turn.example.org:3478", "turns:turn.example.org:5349",
        "turn:203.0.113.7:3478?transport=udp", "turn:turn.example.org?transport=tcp",
        "turn:[2001:db8::1]:3478", "turns:[::1]", "turn:relay_1.example-host.org:65535"}) {
    EXPECT_EQ(turnURLProblem(url), "") << url;
  }
}

TEST(TurnURLs, RefusesWhatWouldBreakAPeerConnection) {
  struct Case {
    const char* url;
    const char* why;
  } cases[] = {
      {"stun:stun.example.org:3478", "must begin with turn: or turns:"},
      {"TURN:turn.example.org", "must begin with turn: or turns:"},
      {"turn//turn.example.org", "must begin with turn: or turns:"},
      {"", "must begin with turn: or turns:"},
      {"turn:", "no host"},
      {"turn::3478", "no host"},
      {"turn:turn.example.org:", "empty port"},
      {"turn:turn.example.org:0", "the port must be 1-65535"},
      {"turn:turn.example.org:65536", "the port must be 1-65535"},
      {"turn:turn.example.org:34a8", "the port must be 1-65535"},
      {"turn:turn.example.org:003478", "the port must be 1-65535"},
      {"turn:turn.example.org?transport=sctp",
       "the only query allowed is ?transport=udp or ?transport=tcp"},
      {"turn:turn.example.org?", "the only query allowed is ?transport=udp or ?transport=tcp"},
      {"turn://turn.example.org", "the host may hold only letters, digits and -._~"},
      {"turn:user@turn.example.org", "the host may hold only letters, digits and -._~"},
      {"turn:turn.example.org/path", "the host may hold only letters, digits and -._~"},
      {"turn:turn example.org", "the host may hold only letters, digits and -._~"},
      {"turn:[2001:db8::1", "an IPv6 address needs its closing ]"},
      {"turn:[]:3478", "no host"},
      {"turn:[2001:db8::g]", "not an IPv6 address in brackets"},
      {"turn:[::1]x", "only :port may follow the address"},
  };
  for (const auto& c : cases) EXPECT_EQ(turnURLProblem(c.url), c.why) << c.url;
}

// The secret is required only once there are URLs: both empty is fine, and so is a secret alone,
// but URLs without one are an error.
TEST(TurnURLs, ConfigNeedsEveryEntryValidAndASecret) {
  ServerConfig s;
  EXPECT_EQ(turnConfigProblem(s), "");
  s.turn_secret = "x";
  EXPECT_EQ(turnConfigProblem(s), "");  // a secret alone hands out nothing
  s.turn_secret.clear();
  s.turn_urls = {"turn:a.example.org", "turns:b.example.org:5349"};
  // rfind with start 0 can match only at the very beginning, so this is a prefix check and the
  // rest of the message may change freely.
  EXPECT_EQ(turnConfigProblem(s).rfind("Please set [server] turn_secret", 0), 0u);
  s.turn_secret = "x";
  EXPECT_EQ(turnConfigProblem(s), "");
  // The bad entry comes after two good ones, so the check has to go through the whole list, and
  // its message must quote the entry at fault.
  s.turn_urls.push_back("stun:c.example.org");
  EXPECT_EQ(turnConfigProblem(s),
            "Invalid [server] turn_urls entry \"stun:c.example.org\": must begin with turn: or "
            "turns:");
}

}  // namespace
}  // namespace zerv
