/*
 * Exercises the token service and the authentication middleware built on it, with a clock the
 * tests set by hand. Tokens come either from the service itself or from an independent HMAC
 * helper, which can produce headers, claims and signatures the service would not write. They go
 * through validation, often twice, because a verified token is remembered and the second answer
 * may take another path than the first. Expiry and per-user cutoffs are then tested by moving the
 * clock between issuing and validating. The base64url coding under the tokens is tested by itself,
 * and the middleware tests run requests through a real service.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>

#include "auth/middleware.h"

using namespace zerv;
using namespace zerv::auth;
using namespace std::chrono_literals;

namespace {

const std::string kSecret = "unit-test-secret";

// A token made outside the service: any header, payload and HMAC algorithm.
std::string handMade(const std::string& header, const std::string& payload, const EVP_MD* md,
                     const std::string& secret = kSecret) {
  // The MAC covers the two encoded segments and the dot between them, not the raw JSON, so the
  // signature matches only this exact encoding.
  std::string signing = Base64URLEncode(header) + "." + Base64URLEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  // The MAC is binary and may contain zero bytes, so its length is passed explicitly; len is 32,
  // 48 or 64 for the three SHA-2 digests used here.
  return signing + "." + Base64URLEncode(std::string(reinterpret_cast<char*>(mac), len));
}

class JWTTest : public ::testing::Test {
 protected:
  // Half a second past a whole second, so truncation to seconds shows.
  Time now{1'700'000'000, 500'000'000};
  // The lambda reads the fixture's clock at each call, so assigning now moves the service's time
  // at once. The 15 minutes give 900 seconds: a token issued at the starting time has iat
  // 1700000000 and exp 1700000900.
  JWTService svc{kSecret, 15min, [this] { return now; }};

  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // The extra text goes in just before the closing brace, so it must begin with a comma. The
  // expiry equals that of a token issued by svc at the starting time.
  std::string payload(const std::string& extra = "") {
    return R"({"uid":"u1","usr":"alice","own":false,"exp":1700000900,"iat":1700000000)" + extra +
           "}";
  }
};

TEST_F(JWTTest, GenerateWritesTheExactHeaderAndClaims) {
  auto tok = svc.Generate("u-1", "bob", true);
  ASSERT_TRUE(tok.ok());
  // The two dots bound the segments: the header lies before first, the payload between the dots,
  // and the signature after second. The payload length leaves out both dots, hence the minus 1.
  auto first = tok->find('.');
  auto second = tok->find('.', first + 1);
  EXPECT_EQ(Base64URLDecode(tok->substr(0, first)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(Base64URLDecode(tok->substr(first + 1, second - first - 1)),
            R"({"uid":"u-1","usr":"bob","own":true,"exp":1700000900,"iat":1700000000})");

  auto c = svc.Validate(*tok);
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->UserID, "u-1");
  EXPECT_EQ(c->Username, "bob");
  EXPECT_TRUE(c->IsOwner);
  EXPECT_EQ(c->ExpiresAt, 1700000900);
  EXPECT_EQ(c->IssuedAt, 1700000000);
}

TEST_F(JWTTest, ExpiresAtExpNotBefore) {
  auto tok = svc.Generate("u", "n", false);
  ASSERT_TRUE(tok.ok());
  // One nanosecond before the expiry the token still passes, so the comparison must not round the
  // clock up to whole seconds.
  now = Time{1700000899, 999'999'999};
  EXPECT_TRUE(svc.Validate(*tok).ok());
  now = Time{1700000900, 0};
  EXPECT_FALSE(svc.Validate(*tok).ok()) << "now == exp is expired";
}

// The published HS256 example of RFC 7515 (A.1): CRLF inside the JSON, an
// extra private claim, and a key that is not text.
TEST_F(JWTTest, AcceptsTheRFC7515Example) {
  auto key = Base64URLDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key);
  // One second before the example's exp of 1300819380. The service below captures t by reference,
  // so changing t later expires the same token.
  Time t{1300819379, 0};
  JWTService rfc(*key, 15min, [&] { return t; });
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
      "cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  auto c = rfc.Validate(token);
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->ExpiresAt, 1300819380);
  t = Time{1300819380, 0};
  EXPECT_FALSE(rfc.Validate(token).ok());
}

TEST_F(JWTTest, AcceptsTheWholeHMACFamily) {
  for (auto [alg, md] : {std::pair{"HS256", EVP_sha256()}, std::pair{"HS384", EVP_sha384()},
                         std::pair{"HS512", EVP_sha512()}}) {
    auto tok = handMade(std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})", payload(), md);
    auto c = svc.Validate(tok);
    ASSERT_TRUE(c.ok()) << alg << ": " << c.message();
    EXPECT_EQ(c->Username, "alice");
  }
}

TEST_F(JWTTest, AcceptsForeignClaimsAndNotBeforeInThePast) {
  // An nbf equal to the current second already counts as reached, as the clock stands half a
  // second past it. Null is accepted for a registered claim such as iss, and unknown claims may
  // hold any JSON type.
  for (const std::string extra :
       {R"(,"nbf":1700000000)", R"(,"iss":"x","sub":"y","aud":["a","b"],"jti":"j","zz":{"n":1})",
        R"(,"aud":"single","exp2":"text")", R"(,"uid2":null,"iss":null)"}) {
    auto c = svc.Validate(handMade(hs256, payload(extra), EVP_sha256()));
    EXPECT_TRUE(c.ok()) << extra << ": " << c.message();
  }
  // A NumericDate may carry a fraction; it is cut to whole seconds.
  auto c = svc.Validate(handMade(hs256, R"({"uid":"u","exp":1700000900.9})", EVP_sha256()));
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->ExpiresAt, 1700000900);
}

TEST_F(JWTTest, RefusesForeignAlgorithms) {
  const std::string body = Base64URLEncode(payload());
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"none", Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + body + "."},
      {"none with a signature", handMade(R"({"alg":"none"})", payload(), EVP_sha256())},
      {"RS256 over an HMAC", handMade(R"({"alg":"RS256","typ":"JWT"})", payload(), EVP_sha256())},
      {"lower-case hs256", handMade(R"({"alg":"hs256"})", payload(), EVP_sha256())},
      {"no alg", handMade(R"({"typ":"JWT"})", payload(), EVP_sha256())},
      {"alg not text", handMade(R"({"alg":256})", payload(), EVP_sha256())},
  };
  for (const auto& c : cases) {
    auto r = svc.Validate(c.token);
    ASSERT_FALSE(r.ok()) << c.name;
    // The shared message shows that the algorithm is what refuses the token. Some of these carry a
    // correct HMAC-SHA256, so a matching signature does not make up for a wrong or absent alg.
    EXPECT_EQ(r.message(), "unexpected signing method") << c.name;
  }
}

TEST_F(JWTTest, RefusesBadTokens) {
  const std::string good = handMade(hs256, payload(), EVP_sha256());
  const auto d1 = good.find('.');
  const auto d2 = good.rfind('.');
  std::string tamperedSig = good;
  // This is the fifth character of the signature. Picking B when it is already A guarantees a
  // change. A character in the middle carries six signature bits, whereas the last one of a
  // 32-byte MAC also holds two unused bits.
  tamperedSig[d2 + 5] = tamperedSig[d2 + 5] == 'A' ? 'B' : 'A';
  const std::string otherPayload = good.substr(0, d1 + 1) +
                                   Base64URLEncode(R"({"uid":"u1","usr":"alice","own":true})") +
                                   good.substr(d2);

  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"wrong secret", handMade(hs256, payload(), EVP_sha256(), "other-secret")},
      {"HS512 under the wrong secret",
       handMade(R"({"alg":"HS512"})", payload(), EVP_sha512(), "x")},
      {"tampered payload", otherPayload},
      {"tampered signature", tamperedSig},
      {"signature of another algorithm", handMade(R"({"alg":"HS256"})", payload(), EVP_sha512())},
      {"expired", handMade(hs256, R"({"uid":"u","exp":1700000000})", EVP_sha256())},
      {"not yet valid", handMade(hs256, payload(R"(,"nbf":1700000001)"), EVP_sha256())},
      {"empty", ""},
      {"two segments", good.substr(0, d2)},
      {"four segments", good + ".x"},
      {"padding", good + "="},
      {"space inside", good.substr(0, d1) + " " + good.substr(d1)},
      {"newline inside", good.substr(0, d2 + 3) + "\n" + good.substr(d2 + 3)},
      {"standard alphabet", good.substr(0, d2 + 1) + "+/" + good.substr(d2 + 3)},
      {"header not JSON", handMade("not json", payload(), EVP_sha256())},
      {"header an array", handMade(R"(["HS256"])", payload(), EVP_sha256())},
      {"payload not JSON", handMade(hs256, "{\"uid\":", EVP_sha256())},
      {"payload an array", handMade(hs256, "[1]", EVP_sha256())},
      {"payload with trailing text", handMade(hs256, payload() + "x", EVP_sha256())},
  };
  // The good token is remembered first: none of its variants may pass for it.
  ASSERT_TRUE(svc.Validate(good).ok());
  // The second pass repeats the same tokens to show that a refusal does not leave a token
  // remembered as good. The good token is checked last, so the refused variants must not have
  // spoiled its own entry.
  for (const auto& c : cases) EXPECT_FALSE(svc.Validate(c.token).ok()) << c.name;
  for (const auto& c : cases) EXPECT_FALSE(svc.Validate(c.token).ok()) << c.name << " (again)";
  EXPECT_TRUE(svc.Validate(good).ok());
}

// Tokens are remembered once verified; the clock is still asked every time,
// and a token beyond the remembered number is verified in full again.
TEST_F(JWTTest, RememberedTokensStillExpire) {
  std::vector<std::string> tokens;
  // The clock stands still, so these tokens share iat and exp and differ in their uid and
  // signature. Comparing the UserID below would expose claims remembered for one token being
  // returned for another.
  for (int i = 0; i < 3000; ++i) {
    auto t = svc.Generate("u" + std::to_string(i), "n", false);
    ASSERT_TRUE(t.ok());
    tokens.push_back(*t);
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      auto c = svc.Validate(tokens[i]);
      ASSERT_TRUE(c.ok()) << i;
      EXPECT_EQ(c->UserID, "u" + std::to_string(i));
    }
  }
  // This is the exp of every token in the list, so a remembered result may save the signature
  // check but not the expiry check.
  now = Time{1700000900, 0};
  for (const auto& t : tokens) EXPECT_FALSE(svc.Validate(t).ok());
}

TEST_F(JWTTest, RefusesATokenWithoutAnExpiry) {
  for (const char* p :
       {R"({"uid":"u","usr":"n","own":false})",
        R"({"uid":"u","usr":"n","own":false,"iat":1700000000})", R"({"uid":"u","exp":null})"}) {
    // The token is built once so that the second call sees the identical string and would hit
    // anything remembered by the first.
    const std::string tok = handMade(hs256, p, EVP_sha256());
    EXPECT_FALSE(svc.Validate(tok).ok()) << p;
    EXPECT_FALSE(svc.Validate(tok).ok()) << p << " (remembered)";
  }
}

// Ending a user's tokens refuses every token of that user issued until then,
// remembered ones included, and nobody else's; tokens issued afterwards, even
// within the same second, are good.
TEST_F(JWTTest, EndedTokensAreRefusedAndLaterOnesAreNot) {
  auto early = svc.Generate("u1", "alice", false);
  auto other = svc.Generate("u2", "bob", false);
  ASSERT_TRUE(early.ok() && other.ok());
  ASSERT_TRUE(svc.Validate(*early).ok());  // remembered from here on
  // The early token was issued at .5 of this second but its iat is cut to 1700000000. The cut at
  // .7 keeps its fraction, so that iat lies before it and the token is refused.
  now = Time{1'700'000'000, 700'000'000};
  const Time cut = svc.EndTokens("u1");
  EXPECT_EQ(cut, now);
  EXPECT_FALSE(svc.Validate(*early).ok());
  EXPECT_FALSE(svc.Validate(*early).ok()) << "and stays refused";
  EXPECT_TRUE(svc.Validate(*other).ok());
  // Hand-made tokens of the user: dated before the cut, or not at all.
  EXPECT_FALSE(svc.Validate(handMade(hs256, payload(), EVP_sha256())).ok());
  EXPECT_FALSE(
      svc.Validate(handMade(hs256, R"({"uid":"u1","exp":1700000900})", EVP_sha256())).ok());

  // Issued in the same second: dated at the next whole second, and valid.
  now = Time{1'700'000'000, 900'000'000};
  // At .9 a plain cut to seconds would give iat 1700000000, which lies before the cut at .7, and
  // the new token would be refused at birth. Rounding up to 1700000001 avoids that, and exp
  // follows as 1700000001 + 900. The iat is then slightly ahead of the clock, which validation
  // must accept.
  auto fresh = svc.Generate("u1", "alice", false);
  ASSERT_TRUE(fresh.ok());
  auto c = svc.Validate(*fresh);
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->IssuedAt, 1'700'000'001);
  EXPECT_EQ(c->ExpiresAt, 1'700'000'901) << "the full lifetime from that second";
  now = Time{1'700'000'002, 0};
  auto later = svc.Generate("u1", "alice", false);
  ASSERT_TRUE(later.ok());
  c = svc.Validate(*later);
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->IssuedAt, 1'700'000'002) << "past the cut the clock dates tokens again";

  // A cut on a whole second leaves tokens of that second valid.
  svc.RestoreCutoff("u2", Time{1'700'000'002, 0});
  EXPECT_FALSE(svc.Validate(*other).ok());
  auto second = svc.Generate("u2", "bob", false);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(svc.Validate(*second).ok());
}

// A restored cut (from the database, at start-up) counts like a new one, and
// never moves an existing one back.
TEST_F(JWTTest, RestoredCutoffsKeepTheLaterInstant) {
  auto tok = svc.Generate("u1", "alice", false);
  ASSERT_TRUE(tok.ok());
  now = Time{1'700'000'010, 0};
  svc.EndTokens("u1");
  svc.RestoreCutoff("u1", Time{1'600'000'000, 0});
  // The iat 1700000005 lies between the restored instant and the cut at 1700000010. It would pass
  // if the earlier instant had replaced the later one, so its refusal shows which one is kept.
  auto before =
      handMade(hs256, R"({"uid":"u1","usr":"alice","own":false,"exp":1700000900,"iat":1700000005})",
               EVP_sha256());
  EXPECT_FALSE(svc.Validate(before).ok()) << "the earlier restored instant does not win";
  // A second service with the same secret accepts the signature but knows no cutoffs of its own,
  // so the token ended in svc passes here until the cut is restored. Cutoffs belong to one service
  // object and have to be loaded into each new one.
  JWTService restarted{kSecret, 15min, [this] { return now; }};
  EXPECT_TRUE(restarted.Validate(*tok).ok());
  restarted.RestoreCutoff("u1", Time{1'700'000'010, 0});
  EXPECT_FALSE(restarted.Validate(*tok).ok());
}

TEST_F(JWTTest, RefusesClaimsOfTheWrongType) {
  // Each payload has an expiry claim, and the numeric ones are still in the future, so the wrong
  // type is what is left to refuse. Even claims that are not returned, such as iss and aud, are
  // checked: a number in place of text fails the token.
  for (const char* p : {
           R"({"uid":5,"exp":1700000900})",
           R"({"usr":["alice"],"exp":1700000900})",
           R"({"own":"true","exp":1700000900})",
           R"({"own":1,"exp":1700000900})",
           R"({"uid":"u","exp":"1700000900"})",
           R"({"uid":"u","exp":1700000900,"iat":true})",
           R"({"uid":"u","exp":1700000900,"nbf":{}})",
           R"({"uid":"u","exp":1700000900,"iss":1})",
           R"({"uid":"u","exp":1700000900,"aud":[1]})",
       }) {
    EXPECT_FALSE(svc.Validate(handMade(hs256, p, EVP_sha256())).ok()) << p;
  }
}

// The lengths 0 to 69 cover each remainder modulo 3, and so encodings that end in a full group,
// two characters or three. The value pushed wraps around as a char, which brings in bytes above
// 127 as well.
TEST(Base64URL, RoundTripsEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    auto enc = Base64URLEncode(bytes);
    EXPECT_EQ(enc.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(Base64URLDecode(enc), bytes);
    bytes.push_back(static_cast<char>(i * 37 + 250));
  }
  // The bits 11111011 11111111 split into the sextets 62, 63 and 60 after two zero bits are added,
  // giving -, _ and 8. This covers both characters in which the URL alphabet differs from the
  // standard one.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64URLDecode("abcde")) << "a lone sextet is no byte";
  EXPECT_FALSE(Base64URLDecode("ab=="));
  EXPECT_FALSE(Base64URLDecode("a b"));
}

// ---- the authentication middleware over a real token service ----

class MapHeaders : public HeaderView {
 public:
  std::map<std::string, std::string> h;
  std::string_view get(std::string_view name) const override {
    auto it = h.find(std::string(name));
    return it == h.end() ? std::string_view{} : std::string_view(it->second);
  }
};

TEST_F(JWTTest, MiddlewareRefusesInItsOrderAndAttachesTheCaller) {
  auto good = svc.Generate("u-7", "carol", true);
  auto banned = svc.Generate("u-banned", "dave", false);
  ASSERT_TRUE(good.ok() && banned.ok());
  // The middleware is given a pointer to svc, which the fixture keeps alive throughout the test.
  // The ban check receives the user id from the token, not the name.
  Middleware mw = NewAuthMiddleware(&svc, [](const std::string& id) { return id == "u-banned"; });

  struct Case {
    const char* name;
    // Nullopt leaves the header out of the map, while an empty string stores an empty value. With
    // two spaces the "Bearer " prefix still matches, and the token then starts with a space, so
    // the failure comes from validation and not from the format check.
    std::optional<std::string> header;
    unsigned status;  // 0: passes
    std::string error;
  } cases[] = {
      {"no header", std::nullopt, 401, "missing authorization header"},
      {"empty header", "", 401, "missing authorization header"},
      {"lower-case scheme", "bearer " + *good, 401, "invalid authorization format"},
      {"no space", "Bearer" + *good, 401, "invalid authorization format"},
      {"other scheme", "Basic abc", 401, "invalid authorization format"},
      {"two spaces", "Bearer  " + *good, 401, "invalid or expired token"},
      {"garbage token", "Bearer abc", 401, "invalid or expired token"},
      {"banned user", "Bearer " + *banned, 403, "you are banned"},
      {"valid", "Bearer " + *good, 0, ""},
  };
  for (const auto& c : cases) {
    MapHeaders hv;
    if (c.header) hv.h["Authorization"] = *c.header;
    // The request only points at its headers, so hv is declared first and outlives it. Both are
    // new for each case, so no attached user carries over.
    Request r;
    r.headers = &hv;
    // An empty result means the request may go on; otherwise the result holds the response to send
    // instead.
    auto res = mw(r);
    if (c.status == 0) {
      EXPECT_FALSE(res) << c.name;
      const ContextUser* u = GetUser(r);
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->ID, "u-7");
      EXPECT_EQ(u->Username, "carol");
      EXPECT_TRUE(u->IsOwner);
      continue;
    }
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
    // This matters most for the banned user, whose token is valid: the refusal must not leave that
    // caller attached to the request.
    EXPECT_EQ(GetUser(r), nullptr) << c.name;
  }

  // Without a token service nothing gets through.
  MapHeaders hv;
  hv.h["Authorization"] = "Bearer " + *good;
  Request r;
  r.headers = &hv;
  auto res = NewAuthMiddleware(nullptr, nullptr)(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401u);
}

}  // namespace
