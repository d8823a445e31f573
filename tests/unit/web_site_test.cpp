// The header rules of the web client's answers: which Accept is a browser,
// which Accept-Encoding takes gzip, If-None-Match, the names below /app/
// that may be served, and which files are cached for good.
#include <gtest/gtest.h>

#include "web/site.h"

namespace zerv::web {
namespace {

TEST(WebSite, PrefersHTML) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"text/html", true},
      {" Text/HTML ; charset=utf-8", true},
      {"application/json, text/html", false},
      {"application/vnd.api+json, text/html", false},
      {"text/html, application/json", true},
      {"text/html;q=0, application/json", false},
      {"text/html;q=0.0", false},
      {"text/html;q=0.001", true},
      {"*/*", false},
      {"", false},
      {"image/webp, text/html", true},
      {"application/jsonx, text/html", true},  // not a JSON type
      {",,text/html", true},
  };
  for (const auto& [accept, want] : cases) EXPECT_EQ(prefersHTML(accept), want) << accept;
}

// "*" stands for gzip only where gzip is not named itself: in "gzip;q=0, *" the explicit refusal
// wins. Names are matched without regard to case, and x-gzip counts as gzip.
TEST(WebSite, AcceptsGzip) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"deflate", false},
      {"", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"x-gzip", true},
      {"identity", false},
  };
  for (const auto& [ae, want] : cases) EXPECT_EQ(acceptsGzip(ae), want) << ae;
}

// The W/ prefix is ignored, so weak and strong forms of a tag match. The quotes belong to the tag:
// bare abc does not match, and neither does a longer or shorter tag.
TEST(WebSite, ETagMatches) {
  const std::string tag = "\"abc\"";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},
      {"\"x\", \"abc\"", true},
      {" \"x\" ,W/\"abc\" ", true},
      {"*", true},
      {"\"abcd\"", false},
      {"abc", false},
      {"\"ab\"", false},
      {"", false},
  };
  for (const auto& [inm, want] : cases) EXPECT_EQ(etagMatches(inm, tag), want) << inm;
}

// nullopt means refuse, while "" is a valid answer for the root. Escapes are decoded before the
// dot checks, so "%2e%2e" is caught like "..". An escaped slash, backslash or NUL is refused, as
// is a segment that starts with a dot. One slash at the end is dropped, but an empty segment
// inside is an error.
TEST(WebSite, ClientPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"index.html", "index.html"},
      {"assets/app-X.js", "assets/app-X.js"},
      {"channels/42/", "channels/42"},
      {"a%20b", "a b"},
      {"..", std::nullopt},
      {"%2e%2e/x", std::nullopt},
      {"a/%2E/b", std::nullopt},
      {"..%2fx", std::nullopt},
      {"a%2fb", std::nullopt},
      {"a%5cb", std::nullopt},
      {"a%00b", std::nullopt},
      {".git/config", std::nullopt},
      {"a//b", std::nullopt},
      {"a%zz", std::nullopt},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(clientPath(raw), want) << raw;
}

TEST(WebSite, CacheControlAndTypes) {
  // 31536000 seconds are 365 days. Such an answer is not asked for again, so it suits only names
  // that change with their content.
  const std::string immutable = "public, max-age=31536000, immutable";
  EXPECT_EQ(cacheControlFor("assets/app-4DQXV6NU.js"), immutable);
  EXPECT_EQ(cacheControlFor("assets/style-HLG3GSLV.css"), immutable);
  EXPECT_EQ(cacheControlFor("assets/logo-ABCDEFGH.svg"), immutable);
  EXPECT_EQ(cacheControlFor("index.html"), "no-cache");
  EXPECT_EQ(cacheControlFor("assets/app.js"), "no-cache");
  // The hash must be eight capitals or digits after a dash, with a name before it. These rows miss
  // one condition each: lower case, three characters, and nothing before the dash.
  EXPECT_EQ(cacheControlFor("assets/app-abcdefgh.js"), "no-cache");
  EXPECT_EQ(cacheControlFor("assets/app-ABC.js"), "no-cache");
  EXPECT_EQ(cacheControlFor("assets/-ABCDEFGH.js"), "no-cache");
  EXPECT_EQ(contentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("assets/app-X.js"), "text/javascript; charset=utf-8");
  // The extension is matched without regard to case.
  EXPECT_EQ(contentTypeFor("assets/style-X.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("assets/font-X.woff2"), "font/woff2");
  // The dot sits in the directory name, so the file has no extension and gets the general binary
  // type.
  EXPECT_EQ(contentTypeFor("assets.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace zerv::web
