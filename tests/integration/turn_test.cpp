// ICE servers for calls: the STUN address and TURN relays with time-limited
// credentials that a real relay (coturn) accepts, and the start-up checks of
// the TURN settings.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "auth_client.h"
#include "harness.h"
#include "turn_support.h"

using namespace zt;
namespace json = boost::json;

namespace {

// Shared by the server's turn_secret, the coturn relay and expectedCredential. The text is
// distinctive, so finding it in a log or an answer means the secret itself got out.
constexpr const char* kSecret = "turn-shared-secret-9f8e7d6c";

// A server whose [server] table also holds `serverKeys`.
std::unique_ptr<TestServer> serverWith(const std::string& serverKeys) {
  // The server is built without being started, because its zerv.toml must be on disk to be edited
  // and is only then read by start().
  auto srv = std::make_unique<TestServer>("[registration]\nopen = true\n", false);
  const auto path = srv->dir().path() / "zerv.toml";
  std::ifstream in(path);
  std::string toml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The 9 is the length of "[server]\n", so the keys land directly under the table's heading and
  // belong to that table. The heading must be present in the file, and a non-empty `serverKeys`
  // must end in a newline or it would run into the setting that follows.
  toml.insert(toml.find("[server]\n") + 9, serverKeys);
  srv->dir().write("zerv.toml", toml);
  srv->start();
  return srv;
}

// What a TURN server computes from its shared secret: base64(HMAC-SHA1).
std::string expectedCredential(const std::string& secret, const std::string& username) {
  const std::string mac = turn::hmacSHA1(secret, username);
  // Base64 turns each started group of 3 bytes into 4 characters: a 20-byte SHA-1 MAC gives 4 *
  // ((20 + 2) / 3) = 28. EVP_EncodeBlock also writes a closing NUL, which falls on the string's
  // own terminator.
  std::string out(4 * ((mac.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(mac.data()),
                                static_cast<int>(mac.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The log line right after the one containing `needle` (without the time stamp).
std::string lineAfter(const std::string& log, const std::string& needle) {
  // Only the first occurrence of `needle` counts. The two failure cases return a readable text
  // instead of throwing, so the caller's expectations fail and print it.
  auto at = log.find(needle);
  if (at == std::string::npos) return "<no line with " + needle + ">";
  auto start = log.find('\n', at);
  if (start == std::string::npos) return "<nothing after>";
  // When the log ends without a newline, `end` is npos and the rest of the log is taken as the
  // line.
  auto end = log.find('\n', start + 1);
  std::string line =
      log.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  // The first 20 characters are taken to be the time stamp; a line of 20 characters or fewer is
  // returned whole, since there is nothing behind a stamp to keep.
  return line.size() > 20 ? line.substr(20) : line;
}

// Fetches the list as `who` and checks what holds for any successful answer: status, headers and a
// single top-level member. The expectations don't stop the function, so a body that is not JSON
// makes json::parse throw, which also fails the test. The array is returned as a copy and outlives
// the parsed document.
json::array iceServers(const TestServer& srv, const Session& who) {
  auto r = srv.get("/api/voice/ice-servers", bearer(who));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto v = json::parse(r.body);
  EXPECT_EQ(v.as_object().size(), 1u) << r.body;
  return v.at("ice_servers").as_array();
}

}  // namespace

TEST(IceServers, AnswerHoldsWhatIsConfiguredInTheBrowsersForm) {
  struct Case {
    const char* name;
    std::string keys;
    std::string exact;  // the whole body, when it has no credential in it
  } cases[] = {
      {"nothing configured", "", R"({"ice_servers":[]})"},
      {"STUN only", "stun_url = \"stun:127.0.0.1:3478\"\n",
       R"({"ice_servers":[{"urls":["stun:127.0.0.1:3478"]}]})"},
      {"a secret without relays hands out nothing", "turn_secret = \"unused-secret\"\n",
       R"({"ice_servers":[]})"},
  };
  for (const auto& c : cases) {
    auto srv = serverWith(c.keys);
    auto owner = registerUser(*srv, "owner");
    auto r = srv->get("/api/voice/ice-servers", bearer(owner));
    EXPECT_EQ(r.status, 200) << c.name;
    // The server ends the body with a newline, which the table leaves out.
    EXPECT_EQ(r.body, c.exact + "\n") << c.name;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
  }
}

TEST(IceServers, TurnCredentialsAreTheRestFormSignedWithTheSharedSecret) {
  auto srv = serverWith(std::string("stun_url = \"stun:127.0.0.1:3478\"\n") +
                        "turn_urls = [\"turn:127.0.0.1:3478?transport=udp\", "
                        "\"turns:turn.example.org:5349\"]\nturn_secret = \"" +
                        kSecret + "\"\n");
  auto owner = registerUser(*srv, "owner");
  auto member = registerUser(*srv, "member");
  for (const Session* who : {&owner, &member}) {
    // The clock is read on both sides of the request because the server picks its own "now"
    // between the two. With before = 1000 and after = 1001, the expiry may be 87400 or 87401.
    const int64_t before = std::time(nullptr);
    auto list = iceServers(*srv, *who);
    const int64_t after = std::time(nullptr);
    // Fatal, because the entries are indexed below: STUN comes first, the TURN relays share the
    // second entry.
    ASSERT_EQ(list.size(), 2u) << json::serialize(list);
    EXPECT_EQ(json::serialize(list[0]), R"({"urls":["stun:127.0.0.1:3478"]})");

    const auto& t = list[1].as_object();
    // Exactly these members, in this order: nothing else (no secret) leaks.
    std::vector<std::string> keys;
    // A Boost.JSON object iterates in the order its members were parsed, so this comparison also
    // pins their order in the body.
    for (const auto& kv : t) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"urls", "username", "credential", "ttl"}));
    EXPECT_EQ(json::serialize(t.at("urls")),
              R"(["turn:127.0.0.1:3478?transport=udp","turns:turn.example.org:5349"])");
    EXPECT_EQ(t.at("ttl").as_int64(), 86400);

    const std::string username(t.at("username").as_string());
    // The username is "expiry:userID"; splitting at the first colon leaves the whole user ID on
    // the right.
    const size_t colon = username.find(':');
    ASSERT_NE(colon, std::string::npos) << username;
    EXPECT_EQ(username.substr(colon + 1), who->userID);
    const int64_t expiry = std::stoll(username.substr(0, colon));
    EXPECT_GE(expiry, before + 86400);
    EXPECT_LE(expiry, after + 86400);
    // The MAC covers the whole username, expiry included, so neither part can be changed without a
    // new credential.
    EXPECT_EQ(std::string(t.at("credential").as_string()), expectedCredential(kSecret, username));
  }
}

TEST(IceServers, NeedsAValidToken) {
  auto srv = serverWith(std::string("turn_urls = [\"turn:127.0.0.1:3478\"]\nturn_secret = \"") +
                        kSecret + "\"\n");
  registerUser(*srv, "owner");
  // The empty Headers sends no token at all; the second case sends one that is malformed.
  for (const auto& headers : std::vector<Headers>{{}, bearer("not-a-token")}) {
    auto r = srv->get("/api/voice/ice-servers", headers);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.body.find("credential"), std::string::npos) << r.body;
  }
}

TEST(IceServers, TheSecretIsNeitherLoggedNorAnswered) {
  auto srv = serverWith(std::string("turn_urls = [\"turn:127.0.0.1:3478\"]\nturn_secret = \"") +
                        kSecret + "\"\n");
  auto owner = registerUser(*srv, "owner");
  // Waiting for this line makes sure the start-up message about the relays is already in the log
  // when it is searched at the end.
  EXPECT_TRUE(srv->waitForLog("TURN relays handed to clients: turn:127.0.0.1:3478"));
  for (const char* path : {"/api/voice/ice-servers", "/api/server", "/api/server/settings"}) {
    auto r = srv->get(path, bearer(owner));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << path << ": " << r.body;
  }
  EXPECT_EQ(srv->get("/").body.find(kSecret), std::string::npos);
  // Read last, so that the log also covers the requests made above.
  EXPECT_EQ(srv->log().find(kSecret), std::string::npos) << srv->log();
}

TEST(IceServers, StartUpRefusesTurnSettingsThatCannotWork) {
  struct Case {
    const char* name;
    std::string keys;
    std::string fatal;
    std::string hint;
  } cases[] = {
      {"a STUN address among the relays",
       "turn_urls = [\"turn:127.0.0.1:3478\", \"stun:127.0.0.1:3478\"]\nturn_secret = \"s3\"\n",
       R"(Invalid [server] turn_urls entry "stun:127.0.0.1:3478": must begin with turn: or turns:)",
       "a stun: address belongs in stun_url"},
      {"an http address", "turn_urls = [\"https://turn.example.org\"]\nturn_secret = \"s3\"\n",
       R"(Invalid [server] turn_urls entry "https://turn.example.org": must begin with)",
       "correct the entry in zerv.toml"},
      {"no host", "turn_urls = [\"turn:\"]\nturn_secret = \"s3\"\n",
       R"(Invalid [server] turn_urls entry "turn:": no host)", "correct the entry"},
      {"port out of range",
       "turn_urls = [\"turn:relay.example.org:70000\"]\nturn_secret = \"s3\"\n",
       R"(Invalid [server] turn_urls entry "turn:relay.example.org:70000": the port must be 1-65535)",
       "correct the entry"},
      {"unknown transport",
       "turn_urls = [\"turn:relay.example.org?transport=sctp\"]\nturn_secret = \"s3\"\n",
       R"(": the only query allowed is ?transport=udp or ?transport=tcp)", "correct the entry"},
      {"relays without a secret", "turn_urls = [\"turn:relay.example.org:3478\"]\n",
       "Please set [server] turn_secret in zerv.toml", "static-auth-secret"},
      {"relays with an empty secret",
       "turn_urls = [\"turn:relay.example.org\"]\nturn_secret = \"\"\n",
       "Please set [server] turn_secret in zerv.toml", "openssl rand -hex 32"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The case's keys must stand before [auth], or TOML would put them in that table. serverWith
    // doesn't fit here, as the process is expected to exit by itself and runServer hands back its
    // exit code and log.
    dir.write("zerv.toml", "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(freePort()) +
                               "\n" + c.keys + "\n[auth]\njwt_secret = \"s\"\n");
    auto r = runServer(dir.path(), {});
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.log;
    EXPECT_NE(r.log.find(c.fatal), std::string::npos) << c.name << "\n" << r.log;
    const std::string next = lineAfter(r.log, c.fatal);
    // rfind with position 0 can only match at the start, so this is a "begins with" test.
    EXPECT_EQ(next.rfind("Cause: ", 0), 0u) << c.name << ": " << next;
    EXPECT_NE(next.find(" Fix: "), std::string::npos) << c.name << ": " << next;
    EXPECT_NE(next.find(c.hint), std::string::npos) << c.name << ": " << next;
    // Searches for the bare characters "s3", so no host or message in these cases may contain
    // them.
    EXPECT_EQ(r.log.find("s3"), std::string::npos) << c.name << ": the secret was logged";
    EXPECT_EQ(r.log.find("starting on"), std::string::npos) << c.name;
  }
}

TEST(IceServers, CoturnAcceptsTheHandedOutCredentialsAndRefusesOthers) {
  // Must come before the relay is built, since Coturn's constructor throws when the binary is
  // missing.
  if (turn::turnserverBinary().empty())
    GTEST_SKIP() << "turnserver (Debian's coturn) is not installed: apt-get install coturn";
  // Built before the server because its port is chosen here and goes into turn_urls. Both get the
  // same secret, which is all they share: the relay recomputes the credential from the username.
  turn::Coturn relay(kSecret);
  auto srv = serverWith("turn_urls = [\"turn:127.0.0.1:" + std::to_string(relay.port()) +
                        "?transport=udp\"]\nturn_secret = \"" + kSecret + "\"\n");
  auto member = registerUser(*srv, "member");
  auto list = iceServers(*srv, member);
  // Without a stun_url the relay entry is the only one, at index 0.
  ASSERT_EQ(list.size(), 1u);
  const std::string username(list[0].at("username").as_string());
  const std::string credential(list[0].at("credential").as_string());

  auto got = turn::allocate(relay.port(), username, credential);
  EXPECT_EQ(got.error, 0) << relay.log();
  // The default realm of Coturn, as the relay announced it in its 401.
  EXPECT_EQ(got.realm, "zerv.test");
  EXPECT_EQ(got.relayIP, "127.0.0.1");
  EXPECT_GT(got.relayPort, 0);
  EXPECT_TRUE(got.signedByRelay) << "the relay derived another key from the credential";

  // Kept as it was handed out, so that the case with another user differs from the accepted login
  // in the user ID alone.
  const std::string expiry = username.substr(0, username.find(':'));
  struct Refused {
    const char* name;
    std::string username, credential;
  } refused[] = {
      {"another secret", username, expectedCredential("some-other-secret", username)},
      {"the credential of another user", expiry + ":someone-else", credential},
      {"a later expiry", std::to_string(std::stoll(expiry) + 3600) + ":" + member.userID,
       credential},
      {"expired, though signed right", "1000:" + member.userID,
       expectedCredential(kSecret, "1000:" + member.userID)},
  };
  // The first three cases fail on a credential that doesn't match the username. The last one
  // matches, but 1000 is a time in 1970, so only the expiry can cause the refusal.
  for (const auto& c : refused) {
    auto r = turn::allocate(relay.port(), c.username, c.credential);
    // A first 401 is part of any allocation; allocate() then overwrites it with the result of the
    // signed request, and a relay that stays silent gives -1 instead.
    EXPECT_EQ(r.error, 401) << c.name << "\n" << relay.log();
    EXPECT_TRUE(r.relayIP.empty()) << c.name;
  }
}
