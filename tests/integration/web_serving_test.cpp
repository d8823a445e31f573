// The web client as the real server serves it: the built-in files under
// /app/ with their caching, conditional and gzip answers, the ways in that a
// browser takes (the root, invite links), [web] enabled and [web] dir.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBrowserAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";
// Compared as one whole string, so the order and spacing of the directives count: a policy changed
// on the server has to be changed here to the letter.
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";
// 31536000 seconds are 365 days. Expected for the files under /app/assets/ whose names carry a
// tag; the index is expected with no-cache, so that a browser asks again and learns the current
// asset names.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// Uses EXPECT so that a failure does not stop the calling loop. The failure is reported at a line
// in here, so what has to say which request it was.
void expectClientHeaders(const zt::HttpResponse& r, const std::string& what) {
  EXPECT_EQ(r.header("content-security-policy"), kCSP) << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << what;
}

// The files index.html names: the bundle and the style sheet.
struct Assets {
  std::string script, style;
};
// Reads the names out of the served page because the tag in them differs between builds. A name
// that isn't found stays empty, and m[1] is the path without the attribute and its quotes.
Assets assetsOf(const std::string& index) {
  Assets a;
  std::smatch m;
  // The backslash before the last quote keeps the raw string open: a bare )" at that place would
  // end it. To the regex it is still a plain quote.
  if (std::regex_search(index, m, std::regex(R"(src="(/app/assets/app-[A-Z0-9]+\.js)\")")))
    a.script = m[1];
  if (std::regex_search(index, m, std::regex(R"(href="(/app/assets/style-[A-Z0-9]+\.css)\")")))
    a.style = m[1];
  return a;
}

// One server serves all tests of this suite, so a test must not leave it changed for the next one.
class WebServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new zt::TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Static because the suite hooks are static, while each test runs in a fixture object of its
  // own.
  static zt::TestServer* server_;
};
zt::TestServer* WebServing::server_ = nullptr;

TEST_F(WebServing, PathsAndAcceptHeaders) {
  auto index = server_->get("/app/");
  ASSERT_EQ(index.status, 200);
  const Assets assets = assetsOf(index.body);
  // Both names become request targets in the table below, so the test stops here if either is
  // empty.
  ASSERT_FALSE(assets.script.empty()) << index.body;
  ASSERT_FALSE(assets.style.empty()) << index.body;

  struct Case {
    std::string method, target, accept;
    int status;
    // An empty string in this and the next two fields means "not checked", not "must be absent".
    std::string location;      // expected Location, when a redirect
    std::string contentType;   // expected prefix of Content-Type, when given
    std::string cacheControl;  // expected Cache-Control, when given
    // False is checked too: the answer must then carry no Content-Security-Policy.
    bool client;               // carries the client's security headers
  };
  const std::string html = "text/html; charset=utf-8";
  // For "/", the rows show that order decides and a quality counts only when it is zero:
  // "TEXT/HTML;q=0.9, application/json" redirects although JSON has the higher quality,
  // "application/json, text/html" does not, and q=0 rules HTML out. An invite code is exactly
  // eight lowercase hex digits: 0a1b2c3d redirects, while seven or nine digits, capitals or a "g"
  // give 404.
  const std::vector<Case> cases = {
      // The client and its routes.
      {"GET", "/app", "", 301, "/app/", "", "", true},
      {"GET", "/app?invite=0a1b2c3d", "", 301, "/app/?invite=0a1b2c3d", "", "", true},
      {"HEAD", "/app", "", 301, "/app/", "", "", true},
      {"GET", "/app/", kBrowserAccept, 200, "", html, "no-cache", true},
      {"GET", "/app/index.html", "", 200, "", html, "no-cache", true},
      {"GET", "/app/channels/0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000", "", 200, "", html, "no-cache",
       true},
      {"GET", "/app/settings/", "", 200, "", html, "no-cache", true},
      {"GET", assets.script, "", 200, "", "text/javascript", kImmutable, true},
      {"GET", assets.style, "", 200, "", "text/css", kImmutable, true},
      {"HEAD", assets.script, "", 200, "", "text/javascript", kImmutable, true},
      // A missing file of the build is no client route.
      {"GET", "/app/assets/app-AAAAAAAA.js", "", 404, "", "text/plain", "", true},
      // Names that could leave the directory or reveal hidden files.
      {"GET", "/app/%2e%2e/zerv.toml", "", 404, "", "text/plain", "", true},
      {"GET", "/app/..%2fzerv.toml", "", 404, "", "text/plain", "", true},
      {"GET", "/app/.hidden", "", 404, "", "text/plain", "", true},
      {"GET", "/app/a%00b", "", 404, "", "text/plain", "", true},
      {"POST", "/app/", "", 405, "", "", "", false},
      // The root: browsers go to the client, API clients keep the JSON.
      {"GET", "/", kBrowserAccept, 302, "/app/", "", "", true},
      {"GET", "/", "text/html", 302, "/app/", "", "", true},
      {"HEAD", "/", kBrowserAccept, 302, "/app/", "", "", true},
      {"GET", "/", "", 200, "", "application/json", "", false},
      {"GET", "/", "*/*", 200, "", "application/json", "", false},
      {"GET", "/", "application/json", 200, "", "application/json", "", false},
      {"GET", "/", "application/json, text/html", 200, "", "application/json", "", false},
      {"GET", "/", "application/problem+json, text/html", 200, "", "application/json", "", false},
      {"GET", "/", "text/html;q=0, application/json", 200, "", "application/json", "", false},
      {"GET", "/", "TEXT/HTML;q=0.9, application/json", 302, "/app/", "", "", true},
      {"GET", "/api/server", kBrowserAccept, 200, "", "application/json", "", false},
      // Nothing else at the root changes.
      {"GET", "/index.html", kBrowserAccept, 404, "", "text/plain", "", false},
      {"GET", "/favicon.ico", "", 404, "", "text/plain", "", false},
      {"POST", "/", "", 405, "", "", "", false},
      {"GET", "/api", "", 404, "", "text/plain", "", false},
      // Invite links.
      {"GET", "/0a1b2c3d", kBrowserAccept, 302, "/app/?invite=0a1b2c3d", "", "", true},
      {"GET", "/0a1b2c3d", "", 302, "/app/?invite=0a1b2c3d", "", "", true},
      {"HEAD", "/0a1b2c3d", "", 302, "/app/?invite=0a1b2c3d", "", "", true},
      {"GET", "/g/ffee0012", kBrowserAccept, 302, "/app/?group_invite=ffee0012", "", "", true},
      {"GET", "/0A1B2C3D", "", 404, "", "text/plain", "", false},
      {"GET", "/0a1b2c3", "", 404, "", "text/plain", "", false},
      {"GET", "/0a1b2c3d4", "", 404, "", "text/plain", "", false},
      {"GET", "/0a1b2c3g", "", 404, "", "text/plain", "", false},
      {"GET", "/g/0a1b2c3", "", 404, "", "text/plain", "", false},
      {"GET", "/g/", "", 404, "", "text/plain", "", false},
      {"GET", "/g", "", 404, "", "text/plain", "", false},
      {"POST", "/0a1b2c3d", "", 404, "", "text/plain", "", false},
      {"DELETE", "/g/0a1b2c3d", "", 404, "", "text/plain", "", false},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.target + " Accept: " + c.accept;
    std::map<std::string, std::string> h;
    // Without a value the header is left out altogether, which is the case of a client that states
    // no preference.
    if (!c.accept.empty()) h["Accept"] = c.accept;
    auto r = server_->request(c.method, c.target, "", h);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.body;
    if (!c.location.empty()) {
      EXPECT_EQ(r.header("location"), c.location) << what;
    }
    if (!c.contentType.empty()) {
      // rfind from position 0 tests for a prefix: "text/javascript; charset=utf-8" gives 0 for
      // "text/javascript", and any other beginning gives npos.
      EXPECT_EQ(r.header("content-type").rfind(c.contentType, 0), 0u)
          << what << ": " << r.header("content-type");
    }
    if (!c.cacheControl.empty()) {
      EXPECT_EQ(r.header("cache-control"), c.cacheControl) << what;
    }
    if (c.client) {
      expectClientHeaders(r, what);
    } else {
      EXPECT_EQ(r.header("content-security-policy"), "") << what;
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(r.body, "") << what;
    }
  }
}

// A deep link opened or reloaded in the browser must bring up the same page as /app/, so body and
// tag are compared with the index itself rather than with fixed text.
TEST_F(WebServing, ClientRoutesAnswerTheIndex) {
  auto index = server_->get("/app/");
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<div id=\"app\">"), std::string::npos) << index.body;
  for (const char* route : {"/app/index.html", "/app/channels/x", "/app/a/b/c/"}) {
    auto r = server_->get(route);
    EXPECT_EQ(r.body, index.body) << route;
    EXPECT_EQ(r.header("etag"), index.header("etag")) << route;
  }
  // HEAD announces the length of what GET sends.
  auto head = server_->request("HEAD", "/app/");
  // Neither request offers gzip, so both speak of the plain bytes.
  EXPECT_EQ(head.header("content-length"), std::to_string(index.body.size()));
  // The root's answer depends on Accept, and says so.
  EXPECT_EQ(server_->get("/", {{"Accept", kBrowserAccept}}).header("vary"), "Accept");
  // The JSON answer needs Vary as much as the redirect does; otherwise a cache could hand a stored
  // JSON answer to a browser.
  auto info = server_->get("/");
  EXPECT_EQ(info.header("vary"), "Accept");
  EXPECT_NE(info.body.find("\"hint\":\"Use ZERV client\""), std::string::npos) << info.body;
  EXPECT_EQ(info.body, server_->get("/api/server").body);
}

TEST_F(WebServing, ETagsAndNotModified) {
  const Assets assets = assetsOf(server_->get("/app/").body);
  // The literal is wrapped in std::string because a braced list in a range-for needs elements of
  // one type.
  for (const std::string& path : {std::string("/app/"), assets.script, assets.style}) {
    auto first = server_->get(path);
    ASSERT_EQ(first.status, 200) << path;
    const std::string etag = first.header("etag");
    ASSERT_FALSE(etag.empty()) << path;
    // A leading quote means a strong tag; a weak one would begin with W/.
    EXPECT_EQ(etag.front(), '"') << path;
    // Four ways to match: the tag itself, its weak form, a list with the tag in second place, and
    // the star that matches whatever is current. The weak form counts because If-None-Match
    // ignores the W/ prefix.
    for (const std::string& inm : {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
      auto again = server_->get(path, {{"If-None-Match", inm}});
      EXPECT_EQ(again.status, 304) << path << " If-None-Match: " << inm;
      EXPECT_EQ(again.body, "") << path;
      EXPECT_EQ(again.header("etag"), etag) << path;
      // A cache refreshes its stored copy from the headers of the 304, so they have to agree with
      // those of the full answer.
      EXPECT_EQ(again.header("cache-control"), first.header("cache-control")) << path;
      expectClientHeaders(again, path + " 304");
    }
    // The opposite case: a server that answered 304 to every conditional request would pass the
    // loop above but fail here.
    auto changed = server_->get(path, {{"If-None-Match", "\"something-else\""}});
    EXPECT_EQ(changed.status, 200) << path;
    EXPECT_EQ(changed.body, first.body) << path;
  }
}

TEST_F(WebServing, GzipWhenAccepted) {
  const Assets assets = assetsOf(server_->get("/app/").body);
  auto plain = server_->get(assets.script);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-encoding"), "");
  // Expected on the uncompressed answer as well, so that a cache keeps the two forms apart
  // whichever it stores first.
  EXPECT_EQ(plain.header("vary"), "Accept-Encoding");

  auto gz = server_->get(assets.script, {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(gz.header("vary"), "Accept-Encoding");
  EXPECT_EQ(gz.header("cache-control"), kImmutable);
  EXPECT_EQ(gz.header("content-type"), plain.header("content-type"));
  // Guards the two reads of gz.body that follow.
  ASSERT_GE(gz.body.size(), 2u);
  // The bytes 1f 8b open every gzip stream. The cast matters where char is signed: 0x8b would read
  // as -117 and never equal 139.
  EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz.body[1]), 0x8b);
  EXPECT_LT(gz.body.size(), plain.body.size());
  // Another representation, another tag; either one is current.
  EXPECT_NE(gz.header("etag"), plain.header("etag"));
  EXPECT_EQ(
      server_
          ->get(assets.script, {{"Accept-Encoding", "gzip"}, {"If-None-Match", gz.header("etag")}})
          .status,
      304);
  // The tag of the gzip copy is accepted even from a request that offers no gzip, since both forms
  // stand for the same file.
  EXPECT_EQ(server_->get(assets.script, {{"If-None-Match", gz.header("etag")}}).status, 304);

  // Refused or not offered: the plain bytes.
  for (const char* ae : {"gzip;q=0", "deflate", "identity", "br, *;q=0"}) {
    auto r = server_->get(assets.script, {{"Accept-Encoding", ae}});
    EXPECT_EQ(r.header("content-encoding"), "") << ae;
    EXPECT_EQ(r.body, plain.body) << ae;
  }
  EXPECT_EQ(server_->get(assets.script, {{"Accept-Encoding", "*"}}).header("content-encoding"),
            "gzip");
  // HEAD of the gzip copy announces its length.
  auto head = server_->request("HEAD", assets.script, "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head.header("content-length"), std::to_string(gz.body.size()));
}

// Needs its own server because the setting is given in the configuration text at construction, so
// it can't use the shared one.
TEST(WebServingOff, EnabledFalseRemovesEverything) {
  zt::TestServer server("[web]\nenabled = false\n");
  for (const char* path : {"/app", "/app/", "/app/index.html", "/0a1b2c3d", "/g/0a1b2c3d"}) {
    // The browser's Accept is the harder case: with the client enabled, the invite paths answer it
    // with a redirect.
    auto r = server.get(path, {{"Accept", kBrowserAccept}});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("content-security-policy"), "") << path;
  }
  // The root outlives the client: with nowhere to redirect to, even a browser gets the JSON.
  auto root = server.get("/", {{"Accept", kBrowserAccept}});
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("content-type"), "application/json");
}

// [web] dir: a directory served in place of the built-in files.
class WebDirectory : public ::testing::Test {
 protected:
  // Runs anew for every test, as tests here rewrite the served files. The server is created
  // without being started, because the site and its [web] dir entry must be in place before
  // start().
  void SetUp() override {
    server_ = std::make_unique<zt::TestServer>("", false);
    const fs::path base = server_->dir().path();
    // The site lies one level below base, so a single ".." is enough to reach the secret files.
    site_ = base / "site";
    fs::create_directories(site_ / "assets");
    fs::create_directories(site_ / "sub");
    write(site_ / "index.html", "<!doctype html><p>dev index</p>");
    write(site_ / "assets" / "app-ABCDEFGH.js", "console.log('dev');");
    write(base / "secret.txt", "outside the site");
    // Named with the same kind of tag as a real asset, so that the link to it under assets/ looks
    // like a file of the build.
    write(base / "secret-ABCDEFGH.js", "outside the site");
    // Links out of the directory, and one that stays inside.
    fs::create_symlink(base / "secret.txt", site_ / "leak.txt");
    // A relative link resolves from the directory it lies in: from site/assets, "../../" leads to
    // base.
    fs::create_symlink("../../secret-ABCDEFGH.js", site_ / "assets" / "leak-ABCDEFGH.js");
    // Here the link is a directory in the middle of the path, so checking only the last component
    // would miss /app/up/secret.txt.
    fs::create_directory_symlink(base, site_ / "up");
    fs::create_symlink("index.html", site_ / "alias.html");
    // Appends, so settings already in the file survive; the leading newline keeps the table header
    // off an unfinished last line. The temporary stream closes at the end of the statement, which
    // puts the text on disk before start().
    std::ofstream(base / "zerv.toml", std::ios::app)
        << "\n[web]\ndir = \"" << site_.string() << "\"\n";
    server_->start();
  }
  // Replaces the whole file. The temporary stream is flushed and closed on return, so the next
  // request can see the new content.
  static void write(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  std::unique_ptr<zt::TestServer> server_;
  fs::path site_;
};

TEST_F(WebDirectory, ServesTheDirectoryConfined) {
  struct Case {
    std::string target;
    int status;
    // Left empty, it is not checked; the missing asset is tested by its status alone.
    std::string body;  // expected body, when given
  };
  const std::string index = "<!doctype html><p>dev index</p>";
  // Encoded, %2e is a dot, %2f a slash and %5c a backslash. "/app/sub/%2e%2e/%2e%2e/secret.txt"
  // climbs from sub to the site and then to base, so it ends outside although it starts in a real
  // subdirectory.
  const std::vector<Case> cases = {
      {"/app/", 200, index},
      {"/app/channels/1", 200, index},
      {"/app/sub", 200, index},  // a directory is no file: a client route
      {"/app/alias.html", 200, index},
      {"/app/assets/app-ABCDEFGH.js", 200, "console.log('dev');"},
      {"/app/assets/app-MISSING0.js", 404, ""},
      {"/app/leak.txt", 404, "404 page not found\n"},
      {"/app/assets/leak-ABCDEFGH.js", 404, "404 page not found\n"},
      {"/app/up/secret.txt", 404, "404 page not found\n"},
      {"/app/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"/app/..%2fsecret.txt", 404, "404 page not found\n"},
      {"/app/sub/%2e%2e/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"/app/..%5csecret.txt", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = server_->get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Checked for every row, whatever its status, since both secret files hold this text.
    EXPECT_EQ(r.body.find("outside the site"), std::string::npos) << c.target;
    expectClientHeaders(r, c.target);
  }
  // A plain ".." never reaches the client: the path is cleaned by a redirect first.
  auto dots = server_->get("/app/../secret.txt");
  EXPECT_EQ(dots.status, 301);
  EXPECT_EQ(dots.header("location"), "/secret.txt");

  // The caching rules match those of the built-in files: the tagged asset is immutable and the
  // index is not.
  auto js = server_->get("/app/assets/app-ABCDEFGH.js");
  EXPECT_EQ(js.header("cache-control"), kImmutable);
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(server_->get("/app/").header("cache-control"), "no-cache");
}

TEST_F(WebDirectory, ETagFollowsTheFileAndGzipCopyIsUsed) {
  auto first = server_->get("/app/");
  const std::string etag = first.header("etag");
  ASSERT_FALSE(etag.empty());
  // Shows that the tag holds while the file is unchanged, so the 200 after the edit is due to the
  // edit.
  EXPECT_EQ(server_->get("/app/", {{"If-None-Match", etag}}).status, 304);

  // Changed on disk: served at once, under a new tag.
  write(site_ / "index.html", "<!doctype html><p>edited</p>");
  auto edited = server_->get("/app/", {{"If-None-Match", etag}});
  EXPECT_EQ(edited.status, 200);
  EXPECT_EQ(edited.body, "<!doctype html><p>edited</p>");
  EXPECT_NE(edited.header("etag"), etag);

  // A gzip copy beside the file (as the build leaves one) goes to clients that take it.
  write(site_ / "assets" / "app-ABCDEFGH.js.gz", std::string("\x1f\x8b pretend", 10));
  auto gz = server_->get("/app/assets/app-ABCDEFGH.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(gz.header("vary"), "Accept-Encoding");
  EXPECT_EQ(gz.body, std::string("\x1f\x8b pretend", 10));
  // The copy beside it must not leak to a client that didn't offer gzip.
  auto plain = server_->get("/app/assets/app-ABCDEFGH.js");
  EXPECT_EQ(plain.header("content-encoding"), "");
  EXPECT_EQ(plain.body, "console.log('dev');");
}

}  // namespace
