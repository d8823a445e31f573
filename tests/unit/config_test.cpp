/*
 * Loads TOML text through Load and checks the resulting Config or the error message, then covers
 * the smaller parsers and the stored settings laid over the file's values. The ConfigLoad tests
 * write a body into a temporary directory, load it, and compare the fields with the defaults or
 * with the values given in the body. The other tests need no files: they call the secret check and
 * the integer and boolean parsers directly. For applyRuntimeSettings they pass a lookup callback
 * that takes the place of the settings store, and compare the result with a Config edited by hand.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zerv {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

// Gives each test its own directory, so tests running side by side do not meet in one zerv.toml.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zerv-config-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer,
    // and dir_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure instead of throwing, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string write(const std::string& body, const std::string& name = "zerv.toml") {
    const fs::path p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to Load. A second call with the same name replaces the
    // earlier contents.
    std::ofstream(p) << body;
    return p.string();
  }

  Config loadOK(const std::string& body) {
    Result<Config> r = Load(write(body));
    EXPECT_TRUE(r.ok()) << body << "\n-> " << r.message();
    // An ASSERT cannot be used in a function that returns a value, so a failed load is recorded
    // above and the test goes on with a default Config.
    return r.ok() ? *r : Config{};
  }

  fs::path dir_;
};

// Compared as a whole vector, so a change in order fails the test as well as a missing or added
// type.
const std::vector<std::string> kDefaultTypes = {
    "image/jpeg",
    "image/png",
    "image/gif",
    "image/webp",
    "video/mp4",
    "video/webm",
    "audio/mpeg",
    "audio/ogg",
    "audio/wav",
    "audio/flac",
    "audio/webm",
    "audio/mp4",
    "application/pdf",
    "application/zip",
    "application/x-zip-compressed",
    "application/x-rar-compressed",
    "application/x-7z-compressed",
    "application/gzip",
    "application/x-tar",
    "application/octet-stream",
    "text/plain",
    "text/csv",
    "text/html",
    "text/css",
    "text/javascript",
    "application/json",
    "application/xml",
};

// Every default but the secret, which the caller checks.
void expectDefaults(const Config& c) {
  EXPECT_EQ(c.server.host, "0.0.0.0");
  EXPECT_EQ(c.server.port, 8080);
  EXPECT_EQ(c.server.name, "ZERV Server");
  EXPECT_EQ(c.server.description, "");
  EXPECT_EQ(c.server.source_url, "https://github.com/zerv-chat/zerv");
  EXPECT_EQ(c.server.stun_url, "");
  EXPECT_TRUE(c.server.turn_urls.empty());
  EXPECT_EQ(c.server.turn_secret, "");
  EXPECT_EQ(c.server.max_connections_per_user, 16);
  EXPECT_EQ(c.database.path, "data/zerv.db");
  EXPECT_EQ(c.auth.access_token_ttl, minutes(15));
  EXPECT_EQ(c.auth.refresh_token_ttl, hours(168));
  EXPECT_EQ(c.auth.challenge_ttl, minutes(5));
  EXPECT_EQ(c.uploads.dir, "data/uploads");
  EXPECT_EQ(c.uploads.max_size_mb, 10);
  EXPECT_EQ(c.uploads.allowed_types, kDefaultTypes);
  EXPECT_EQ(c.uploads.storage_max_mb, 0);
  EXPECT_EQ(c.uploads.channel_history_limit, 0);
  EXPECT_EQ(c.ratelimit.requests_per_second, 10.0);
  EXPECT_EQ(c.ratelimit.burst, 30);
  EXPECT_FALSE(c.registration.open);
  EXPECT_FALSE(c.lan.enabled);
  EXPECT_EQ(c.lan.interface, "wg-zerv");
  EXPECT_EQ(c.lan.subnet, "10.42.0.0/24");
  EXPECT_EQ(c.lan.port, 51820);
  EXPECT_EQ(c.lan.endpoint, "");
  EXPECT_TRUE(c.gameservers.enabled);
  EXPECT_EQ(c.gameservers.data_dir, "/opt/zerv/gameservers");
}

// A missing file is no error: Load succeeds with the defaults. The secret is the exception, as it
// comes back empty and isUsableJWTSecret turns it down, so a caller has to make that check itself.
TEST_F(ConfigLoad, MissingFileGivesDefaultsWithEmptySecret) {
  Result<Config> r = Load((dir_ / "absent.toml").string());
  ASSERT_TRUE(r.ok()) << r.message();
  expectDefaults(*r);
  EXPECT_EQ(r->auth.jwt_secret, "");
  EXPECT_FALSE(isUsableJWTSecret(r->auth.jwt_secret));
}

TEST_F(ConfigLoad, SecretOnlyFileKeepsEveryOtherDefault) {
  Config c = loadOK("[auth]\njwt_secret = \"s3cret\"\n");
  expectDefaults(c);
  EXPECT_EQ(c.auth.jwt_secret, "s3cret");
}

// The unknown parts are a key inside a known table, a whole table and a table nested in that one.
// None may cause an error or disturb a default.
TEST_F(ConfigLoad, EmptyFileAndUnknownKeysGiveDefaults) {
  for (const char* body : {"", "# nothing\n",
                           "[server]\nunknown = 1\n[extra]\nx = \"y\"\n[extra.nested]\nz = [1]\n"
                           "toplevel = true\n"}) {
    SCOPED_TRACE(body);
    expectDefaults(loadOK(body));
  }
}

// Each value in the body differs from the one expectDefaults checks, so a key that Load ignored
// would show up as a mismatch.
TEST_F(ConfigLoad, EveryKeyOverridesItsDefault) {
  Config c = loadOK(R"(
[server]
host = "127.0.0.1"
port = 9090
name = "Friends"
description = "Our place"
source_url = "https://example.org/src"
stun_url = "stun:stun.example.org:3478"
turn_urls = ["turn:turn.example.org:3478", "turns:turn.example.org:5349"]
turn_secret = "relay-secret"
max_connections_per_user = 4

[database]
path = "/var/lib/zerv/z.db"

[auth]
jwt_secret = "k"
access_token_ttl = "30m"
refresh_token_ttl = "720h"
challenge_ttl = "90s"

[uploads]
dir = "/srv/uploads"
max_size_mb = 250
allowed_types = ["image/png", "text/plain"]
storage_max_mb = 4096
channel_history_limit = 1000

[ratelimit]
requests_per_second = 2.5
burst = 5

[registration]
open = true

[lan]
enabled = true
interface = "wg9"
subnet = "10.9.0.0/16"
port = 51900
endpoint = "vpn.example.org:51900"

[gameservers]
enabled = false
data_dir = "/data/games"
)");
  EXPECT_EQ(c.server.host, "127.0.0.1");
  EXPECT_EQ(c.server.port, 9090);
  EXPECT_EQ(c.server.name, "Friends");
  EXPECT_EQ(c.server.description, "Our place");
  EXPECT_EQ(c.server.source_url, "https://example.org/src");
  EXPECT_EQ(c.server.stun_url, "stun:stun.example.org:3478");
  EXPECT_EQ(c.server.turn_urls, (std::vector<std::string>{"turn:turn.example.org:3478",
                                                          "turns:turn.example.org:5349"}));
  EXPECT_EQ(c.server.turn_secret, "relay-secret");
  EXPECT_EQ(c.server.max_connections_per_user, 4);
  EXPECT_EQ(c.database.path, "/var/lib/zerv/z.db");
  EXPECT_EQ(c.auth.jwt_secret, "k");
  EXPECT_EQ(c.auth.access_token_ttl, minutes(30));
  EXPECT_EQ(c.auth.refresh_token_ttl, hours(720));
  // "90s" is a minute and a half, so this also shows that durations are kept finer than whole
  // minutes.
  EXPECT_EQ(c.auth.challenge_ttl, std::chrono::seconds(90));
  EXPECT_EQ(c.uploads.dir, "/srv/uploads");
  EXPECT_EQ(c.uploads.max_size_mb, 250);
  EXPECT_EQ(c.uploads.allowed_types, (std::vector<std::string>{"image/png", "text/plain"}));
  EXPECT_EQ(c.uploads.storage_max_mb, 4096);
  EXPECT_EQ(c.uploads.channel_history_limit, 1000);
  EXPECT_EQ(c.ratelimit.requests_per_second, 2.5);
  EXPECT_EQ(c.ratelimit.burst, 5);
  EXPECT_TRUE(c.registration.open);
  EXPECT_TRUE(c.lan.enabled);
  EXPECT_EQ(c.lan.interface, "wg9");
  EXPECT_EQ(c.lan.subnet, "10.9.0.0/16");
  EXPECT_EQ(c.lan.port, 51900);
  EXPECT_EQ(c.lan.endpoint, "vpn.example.org:51900");
  EXPECT_FALSE(c.gameservers.enabled);
  EXPECT_EQ(c.gameservers.data_dir, "/data/games");
}

// Each case has its own block, so its SCOPED_TRACE label ends with it and is not added to failures
// of the next one.
TEST_F(ConfigLoad, ValueEdgeCases) {
  {
    SCOPED_TRACE("zero duration");
    // Zero is the one number accepted here without a unit; "900" is refused in
    // BadFilesAreErrorsNamingTheProblem.
    EXPECT_EQ(loadOK("[auth]\naccess_token_ttl = \"0\"\n").auth.access_token_ttl, Duration::zero());
  }
  {
    SCOPED_TRACE("compound duration");
    // The parts add up: 1h is 60 minutes, and 30m more makes 90.
    EXPECT_EQ(loadOK("[auth]\nchallenge_ttl = \"1h30m\"\n").auth.challenge_ttl, minutes(90));
  }
  {
    SCOPED_TRACE("integer literal for a float");
    // An integer is widened for a float key. The other way round is refused, as the max_size_mb =
    // 1.5 case below shows.
    EXPECT_EQ(loadOK("[ratelimit]\nrequests_per_second = 3\n").ratelimit.requests_per_second, 3.0);
  }
  {
    SCOPED_TRACE("empty list replaces the defaults");
    // A list that is present but empty is a choice of its own; the default types apply when the
    // key is absent.
    EXPECT_TRUE(loadOK("[uploads]\nallowed_types = []\n").uploads.allowed_types.empty());
  }
  {
    SCOPED_TRACE("64-bit integers");
    // The largest signed 64-bit value must arrive unchanged, so no step on the way may narrow it
    // or pass it through a double.
    EXPECT_EQ(loadOK("[uploads]\nstorage_max_mb = 9223372036854775807\n").uploads.storage_max_mb,
              INT64_MAX);
  }
  {
    SCOPED_TRACE("dotted keys and inline tables are the same tables");
    Config c = loadOK("server.port = 1\nlan = { enabled = true }\n");
    EXPECT_EQ(c.server.port, 1);
    EXPECT_TRUE(c.lan.enabled);
  }
}

// wantInMessage is a part of the expected message, not the whole, so a case can pin the key and
// leave the rest of the wording open.
struct BadFile {
  const char* body;
  const char* wantInMessage;
};

TEST_F(ConfigLoad, BadFilesAreErrorsNamingTheProblem) {
  const BadFile cases[] = {
      {"[server\nport = 1\n", "toml: line 1"},
      {"[server]\nport = 1\nport = 2\n", "toml: line 3"},
      {"[server]\nport = \"x\"\n", "server.port: expected integer, found string"},
      {"[server]\nhost = 1\n", "server.host: expected string, found integer"},
      {"[registration]\nopen = \"yes\"\n", "registration.open: expected boolean, found string"},
      {"[uploads]\nallowed_types = [1]\n", "uploads.allowed_types[0]: expected string"},
      {"[uploads]\nallowed_types = \"image/png\"\n", "uploads.allowed_types: expected array"},
      {"[uploads]\nmax_size_mb = 1.5\n", "uploads.max_size_mb: expected integer, found float"},
      {"[ratelimit]\nrequests_per_second = \"fast\"\n", "ratelimit.requests_per_second"},
      {"[lan]\nport = 51820.0\n", "lan.port"},
      {"[gameservers]\nenabled = 1\n", "gameservers.enabled"},
      {"server = 5\n", "server: expected table, found integer"},
      {"[auth]\naccess_token_ttl = \"900\"\n",
       R"(auth.access_token_ttl: time: missing unit in duration "900")"},
      {"[auth]\nrefresh_token_ttl = \"7d\"\n",
       R"(auth.refresh_token_ttl: time: unknown unit "d" in duration "7d")"},
      {"[auth]\nchallenge_ttl = \"\"\n", R"(auth.challenge_ttl: time: invalid duration "")"},
      {"[auth]\nchallenge_ttl = 900\n", "auth.challenge_ttl: time: missing unit"},
      {"[auth]\nchallenge_ttl = [\"5m\"]\n", "auth.challenge_ttl: expected duration string"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same zerv.toml, so the file has to be loaded before the next round.
    Result<Config> r = Load(write(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.message().find(c.wantInMessage), std::string::npos)
        << c.body << "\n-> " << r.message();
  }
}

TEST_F(ConfigLoad, UnreadablePathIsAnError) {
  // Differs from the missing file, which gives defaults: the path exists but cannot be read as a
  // file, and the message must name it.
  Result<Config> r = Load(dir_.string());  // a directory, not a file
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find(dir_.string()), std::string::npos) << r.message();
}

TEST(ConfigSecret, OnlyEmptyAndPlaceholderAreRefused) {
  // The last case below is also 34 characters long yet usable, so the check has to compare
  // contents, not length. The case with an added space shows that nothing is trimmed before
  // comparing.
  EXPECT_EQ(kPlaceholderSecret.size(), 34u);
  const struct {
    std::string secret;
    bool usable;
  } cases[] = {
      {"", false},
      {std::string(kPlaceholderSecret), false},
      {"x", true},
      {std::string(kPlaceholderSecret) + " ", true},
      {"set-your-own-secret-value-here-xyz", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUsableJWTSecret(c.secret), c.usable) << '"' << c.secret << '"';
  }
}

// The whole text must be one decimal number: spaces, separators, exponents and prefixes give
// nullopt. Leading zeros do not mean octal, so "007" is 7. Both ends of the int64 range are
// accepted, and one step past either gives nullopt instead of wrapping or clamping.
TEST(ConfigSettingInt, OptionallySignedDecimalOnly) {
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"abc", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSettingInt(c.text), c.want) << '"' << c.text << '"';
  }
}

// The file's values, chosen so that every override is visible.
Config fileConfig() {
  Config c;
  c.server.name = "File name";
  c.server.description = "File description";
  c.uploads.max_size_mb = 25;
  c.registration.open = true;
  c.uploads.storage_max_mb = 100;
  c.uploads.channel_history_limit = 50;
  return c;
}

// One round of stored settings laid over fileConfig(). The transparent std::less<> lets the lookup
// search the map with a string_view, without building a std::string for each key.
struct OverlayCase {
  const char* label;
  std::map<std::string, std::string, std::less<>> stored;
  std::function<void(Config&)> expect;  // applied to fileConfig() to get the wanted result
};

// An empty value keeps the file's setting, and so does a number that does not parse. The boolean
// is stricter: non-empty text other than "true" turns it off, so "TRUE" and "1" close a
// registration that the file had opened.
TEST(ConfigRuntimeSettings, StoredValuesOverrideByTheirRules) {
  const OverlayCase cases[] = {
      {"nothing stored keeps the file", {}, [](Config&) {}},
      {"empty values keep the file",
       {{"server_name", ""},
        {"server_description", ""},
        {"max_upload_size_mb", ""},
        {"open_registration", ""},
        {"storage_max_mb", ""},
        {"channel_history_limit", ""}},
       [](Config&) {}},
      {"every key set",
       {{"server_name", "Stored"},
        {"server_description", "Stored description"},
        {"max_upload_size_mb", "40"},
        {"open_registration", "false"},
        {"storage_max_mb", "0"},
        {"channel_history_limit", "-1"}},
       [](Config& c) {
         c.server.name = "Stored";
         c.server.description = "Stored description";
         c.uploads.max_size_mb = 40;
         c.registration.open = false;
         c.uploads.storage_max_mb = 0;
         // Zero and negative numbers are stored as they stand; this step checks whether the text
         // parses, not whether the limit makes sense.
         c.uploads.channel_history_limit = -1;
       }},
      {"TRUE is not true",
       {{"open_registration", "TRUE"}},
       [](Config& c) { c.registration.open = false; }},
      {"1 is not true",
       {{"open_registration", "1"}},
       [](Config& c) { c.registration.open = false; }},
      {"numbers that do not parse keep the file",
       {{"max_upload_size_mb", "abc"}, {"storage_max_mb", " 10"}, {"channel_history_limit", "1.5"}},
       [](Config&) {}},
      {"signed numbers",
       {{"max_upload_size_mb", "+7"}},
       [](Config& c) { c.uploads.max_size_mb = 7; }},
      {"unrelated keys change nothing",
       {{"game_servers_enabled", "false"}, {"server_icon_url", "/api/uploads/x.png"}},
       [](Config&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config got = fileConfig();
    // The callback answers an absent key with an empty string, so applyRuntimeSettings cannot tell
    // absent from empty and treats both as not set.
    applyRuntimeSettings(got, [&](std::string_view key) {
      auto it = c.stored.find(key);
      return it == c.stored.end() ? std::string() : it->second;
    });
    // Starts from the same base as got, so each expect function names just the fields its case
    // should change.
    Config want = fileConfig();
    c.expect(want);
    EXPECT_EQ(got.server.name, want.server.name);
    EXPECT_EQ(got.server.description, want.server.description);
    EXPECT_EQ(got.uploads.max_size_mb, want.uploads.max_size_mb);
    EXPECT_EQ(got.registration.open, want.registration.open);
    EXPECT_EQ(got.uploads.storage_max_mb, want.uploads.storage_max_mb);
    EXPECT_EQ(got.uploads.channel_history_limit, want.uploads.channel_history_limit);
    // The last case stores game_servers_enabled as "false"; this comparison shows that the key is
    // not applied here.
    EXPECT_EQ(got.gameservers.enabled, want.gameservers.enabled);
  }
}

TEST(ConfigRuntimeSettings, KeysAreReadInOrder) {
  std::vector<std::string> asked;
  Config cfg;
  applyRuntimeSettings(cfg, [&](std::string_view key) {
    // Copies the key, since a string_view need not stay valid after the callback returns.
    asked.emplace_back(key);
    return std::string();
  });
  // Equality of the whole list pins the number of lookups as well as their order: each key is
  // asked for once, even when the answers are empty.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"server_name", "server_description", "max_upload_size_mb",
                                      "open_registration", "storage_max_mb",
                                      "channel_history_limit", "member_quota_mb"}));
}

// nullopt stands for "not set" and lets the file's value remain, while false is a real answer that
// overrides it. The match is exact, so " true" with its leading space is false.
TEST(ConfigRuntimeSettings, BooleanSettingText) {
  EXPECT_EQ(parseSettingBool(""), std::nullopt);
  for (const char* falsy : {"false", "TRUE", "True", "1", "yes", " true"}) {
    EXPECT_EQ(parseSettingBool(falsy), false) << falsy;
  }
  EXPECT_EQ(parseSettingBool("true"), true);
}

}  // namespace
}  // namespace zerv
