// The ACME client's rules that need no server: when to renew, how long to
// wait, which names can be ordered, and what the plain-HTTP listener answers.
#include <gtest/gtest.h>

#include "tls/acme.h"
#include "tls/http_redirect.h"

namespace zerv::tls {
namespace {

using namespace std::chrono;
using Clock = system_clock;

// Checks the certificate client's pure functions with fixed inputs: the renewal window, the pause
// between retries, Retry-After parsing and the test for orderable names. The current time is
// passed in rather than read from the clock, so results do not depend on when the tests run. The
// second half feeds whole request heads to redirectAnswer and picks the status and Location out of
// the text it returns.
TEST(AcmeRules, RenewalWindowIsThirtyDaysOrAThirdOfShortLifetimes) {
  const Clock::time_point t0 = Clock::from_time_t(1'800'000'000);
  // The window is the smaller of 30 days and a third of the lifetime. 90 days give exactly 30, 365
  // would give about 121 and are capped, and 6 give 2. A zero lifetime does not follow the
  // formula, which would give no window at all.
  struct Case {
    hours lifetime;
    hours window;
  } cases[] = {
      {hours(24 * 90), hours(24 * 30)},   // the usual 90 days: 30 days
      {hours(24 * 365), hours(24 * 30)},  // longer: still 30 days
      {hours(24 * 6), hours(24 * 2)},     // six days: renew after four, not at every check
      {hours(0), hours(24 * 30)},         // nonsense dates: renew
  };
  for (const auto& c : cases)
    EXPECT_EQ(renewalWindow(t0, t0 + c.lifetime), duration_cast<seconds>(c.window))
        << c.lifetime.count();
}

// Attempts count from 1 and the pause is first times 2^(n-1). Attempt 9 gives 256 minutes, or 4 h
// 16 min; attempt 10 would give 512 and is cut to the cap of 360.
TEST(AcmeRules, RetryPauseDoublesUpToItsCap) {
  const milliseconds first = minutes(1), cap = hours(6);
  EXPECT_EQ(retryPause(1, first, cap), minutes(1));
  EXPECT_EQ(retryPause(2, first, cap), minutes(2));
  EXPECT_EQ(retryPause(5, first, cap), minutes(16));
  EXPECT_EQ(retryPause(9, first, cap), hours(4) + minutes(16));
  EXPECT_EQ(retryPause(10, first, cap), cap);
  EXPECT_EQ(retryPause(100000, first, cap), cap);  // no overflow after a long outage
}

TEST(AcmeRules, RetryAfterTakesSecondsOrAnHttpDate) {
  // 2015-10-21T07:28:00Z
  const Clock::time_point now = Clock::from_time_t(1445412480);
  // A date yields its distance from now: 07:30 less 07:28 is 120 seconds. A date in the past
  // counts as zero, but a negative number is rejected, as is text after a complete date.
  struct Case {
    const char* value;
    std::optional<seconds> want;
  } cases[] = {
      {"120", seconds(120)},
      {" 5 ", seconds(5)},
      {"0", seconds(0)},
      {"Wed, 21 Oct 2015 07:30:00 GMT", seconds(120)},
      {"Wed, 21 Oct 2015 07:00:00 GMT", seconds(0)},  // in the past: now
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:30:00 GMT trailing", std::nullopt},
      // Dates beyond what the clock's nanoseconds hold, either way.
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(253402300799 - 1445412480)},
      {"Mon, 01 Jan 0001 00:00:00 GMT", seconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(AcmeRules, OnlyDnsNamesCanBeOrdered) {
  // Capital letters and punycode labels are accepted as they stand.
  for (const char* good : {"chat.example.org", "a-b.example", "xn--bcher-kva.example", "A.B.C"})
    EXPECT_TRUE(isOrderableDomain(good)) << good;
  // Covers single labels, wildcards, IP addresses, hyphens at the edge of a label, empty labels, a
  // trailing dot, underscores and ports.
  for (const char* bad :
       {"", "localhost", "*.example.org", "1.2.3.4", "ex ample.org", "-a.example", "a-.example",
        "a..example", "example.org.", "a_b.example", "[::1]", "host.example:443"})
    EXPECT_FALSE(isOrderableDomain(bad)) << bad;
}

// Each header must bring its own line end; the last one added here is the blank line that closes
// the head.
std::string head(const std::string& requestLine, const std::string& headers) {
  return requestLine + "\r\n" + headers + "\r\n";
}

std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// Returns an empty string when there is no Location header, which is what the 400 cases expect.
std::string location(const std::string& answer) {
  const size_t at = answer.find("\r\nLocation: ");
  if (at == std::string::npos) return {};
  // Skips the 12 characters of the search text: the line break, "Location:" and one space.
  const size_t from = at + 12;
  return answer.substr(from, answer.find("\r\n", from) - from);
}

TEST(HttpRedirect, AnswersWithTheHttpsUrlOfTheSameHostAndPath) {
  // Holds no challenges, so a challenge path gets the ordinary redirect.
  ChallengeResponder none;
  // The port in the Host header is dropped and httpsPort takes its place, written out only when it
  // is not 443: "chat.example.org:80" with 8443 becomes "chat.example.org:8443". An IPv6 host
  // keeps its brackets.
  struct Case {
    std::string requestLine, headers;
    int64_t httpsPort;
    std::string status, location;
  } cases[] = {
      {"GET /channels?x=1 HTTP/1.1", "Host: chat.example.org\r\n", 443,
       "HTTP/1.1 301 Moved Permanently", "https://chat.example.org/channels?x=1"},
      {"GET / HTTP/1.1", "host: chat.example.org:80\r\n", 8443, "HTTP/1.1 301 Moved Permanently",
       "https://chat.example.org:8443/"},
      {"POST /api/x HTTP/1.1", "Host: [2001:db8::1]:80\r\nContent-Length: 0\r\n", 443,
       "HTTP/1.1 301 Moved Permanently", "https://[2001:db8::1]/api/x"},
      {"GET / HTTP/1.0", "Host: 127.0.0.1\r\n", 443, "HTTP/1.1 301 Moved Permanently",
       "https://127.0.0.1/"},
      // A token nobody waits for is just another path.
      {"GET /.well-known/acme-challenge/abc HTTP/1.1", "Host: a.example\r\n", 443,
       "HTTP/1.1 301 Moved Permanently", "https://a.example/.well-known/acme-challenge/abc"},
      // No usable host or target: nothing to redirect to.
      {"GET / HTTP/1.1", "", 443, "HTTP/1.1 400 Bad Request", ""},
      {"GET / HTTP/1.1", "Host: a.example\r\nHost: b.example\r\n", 443, "HTTP/1.1 400 Bad Request",
       ""},
      {"GET / HTTP/1.1", "Host: evil.example/x\r\n", 443, "HTTP/1.1 400 Bad Request", ""},
      {"GET / HTTP/1.1", "Host: user@a.example\r\n", 443, "HTTP/1.1 400 Bad Request", ""},
      {"GET / HTTP/1.1", "Host: a.example:8x\r\n", 443, "HTTP/1.1 400 Bad Request", ""},
      {"GET http://a.example/ HTTP/1.1", "Host: a.example\r\n", 443, "HTTP/1.1 400 Bad Request",
       ""},
      {"GET /a\x01 HTTP/1.1", "Host: a.example\r\n", 443, "HTTP/1.1 400 Bad Request", ""},
      {"GET / SPDY/3", "Host: a.example\r\n", 443, "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    const std::string a = redirectAnswer(head(c.requestLine, c.headers), c.httpsPort, none);
    EXPECT_EQ(statusLine(a), c.status) << c.requestLine << " / " << c.headers;
    EXPECT_EQ(location(a), c.location) << c.requestLine << " / " << c.headers;
  }
}

TEST(HttpRedirect, AnswersAPendingChallengeWithItsKeyAuthorization) {
  ChallengeResponder challenges;
  // The first argument is the token looked up from the path, the second the exact body to answer
  // with.
  challenges.put("tok_en-1", "tok_en-1.thumb");
  const std::string get = redirectAnswer(
      head("GET /.well-known/acme-challenge/tok_en-1 HTTP/1.1", "Host: a.example\r\n"), 443,
      challenges);
  EXPECT_EQ(statusLine(get), "HTTP/1.1 200 OK");
  EXPECT_TRUE(get.ends_with("\r\n\r\ntok_en-1.thumb")) << get;
  // "tok_en-1.thumb" is 14 bytes long, with no line end added.
  EXPECT_NE(get.find("Content-Length: 14\r\n"), std::string::npos) << get;
  // The CA's validator may send no Host we would accept for a redirect.
  const std::string noHost = redirectAnswer(
      head("GET /.well-known/acme-challenge/tok_en-1 HTTP/1.1", ""), 443, challenges);
  // The challenge has to be looked up before the Host check, since the same head with an ordinary
  // path would get 400.
  EXPECT_EQ(statusLine(noHost), "HTTP/1.1 200 OK");

  // Once removed, the same path is redirected like any other.
  challenges.remove("tok_en-1");
  const std::string after = redirectAnswer(
      head("GET /.well-known/acme-challenge/tok_en-1 HTTP/1.1", "Host: a.example\r\n"), 443,
      challenges);
  EXPECT_EQ(statusLine(after), "HTTP/1.1 301 Moved Permanently");
}

}  // namespace
}  // namespace zerv::tls
