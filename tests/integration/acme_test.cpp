// Certificates by ACME end to end: the real server against pebble (the ACME
// test server) on loopback, pebble validating HTTP-01 on the server's
// [tls] http_port through its own DNS (pebble-challtestsrv).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "acme_support.h"
#include "harness.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "chat.zerv.test";

// Both programs are looked up at the same absolute paths that Pebble executes, so one found
// elsewhere on PATH does not count.
bool havePebble() {
  return ::access("/usr/bin/pebble", X_OK) == 0 &&
         ::access("/usr/bin/pebble-challtestsrv", X_OK) == 0;
}

// An environment variable for the servers this test starts.
class ScopedEnv {
 public:
  // Declare it before the TestServer: the variable is then set when the server starts and, since
  // destruction runs in reverse order, removed after the server object is gone. The pointer is
  // kept without a copy, so the name must be a literal or outlive this object.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  // Removes the variable, even if it had a value before; the old value is not restored.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The domains go into the TOML array as they are, so the caller supplies the quotes and commas.
// httpPort must be the port given to Pebble, or validation connects to the wrong place. The CA
// file covers pebble's own HTTPS listener only; the certificates it issues chain to a different
// root, see rootFile().
std::string acmeToml(const Pebble& pebble, int httpPort, const std::string& domains) {
  return "[tls]\nacme_domains = [" + domains + "]\nacme_email = \"owner@zerv.test\"\n" +
         "acme_directory = \"" + pebble.directoryURL() + "\"\nacme_ca_file = \"" + pebble.caFile() +
         "\"\nhttp_port = " + std::to_string(httpPort) + "\n";
}

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. A missing file gives
// -1, which equals no mode, so the comparison fails instead of passing by accident.
int fileMode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the Pebble constructor, which
    // throws when its programs do not start, is not reached.
    if (!havePebble()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps)";
  }
  static fs::path stateDir(const TestServer& s) { return s.dir().path() / "data" / "acme"; }
};

TEST_F(AcmeTest, IssuesACertificateAndReusesItAndTheAccountAfterARestart) {
  // One port goes to both sides: pebble sends its HTTP-01 requests there and the server answers on
  // it. The validity of 0 leaves pebble's default of years, so no renewal falls due during the
  // test.
  const int httpPort = freePort();
  Pebble pebble({httpPort, 0});
  TestServer server(acmeToml(pebble, httpPort, "\"chat.zerv.test\", \"www.zerv.test\""), false);
  // rootFile() downloads the root from the running pebble, so this has to come after the Pebble
  // object is built.
  const TlsClient client{pebble.rootFile(), kDomain};
  // The start-up probe speaks HTTPS: it succeeds once the certificate is in.
  server.useTLS(client);
  server.start();

  ASSERT_TRUE(server.waitForLog("ACME: certificate installed")) << server.log();
  const std::string log = server.log();
  // The needles stop before the parts that vary, such as ports, key names and dates. Each is
  // searched from the start of the log, so this proves that the steps happened, not their order.
  for (const char* step :
       {"ACME: no stored certificate to use (none stored)", "ACME: created the account key ",
        "ACME: directory https://127.0.0.1:", "ACME: registered the account https://",
        "ACME: created an order for chat.zerv.test, www.zerv.test",
        "ACME: answering the http-01 challenge for chat.zerv.test",
        "ACME: authorization for www.zerv.test is ", "ACME: finalizing the order",
        "ACME: certificate issued for chat.zerv.test, www.zerv.test, valid until ",
        "ACME: stored the certificate in "})
    EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;

  // Stored with the account key, readable by the server's user only.
  const fs::path dir = stateDir(server);
  EXPECT_EQ(fileMode(dir), 0700);
  for (const char* f : {"account.key", "certificate.key", "certificate.pem"})
    EXPECT_EQ(fileMode(dir / f), 0600) << f;
  const std::string accountKey = slurp(dir / "account.key");
  const std::string issued = slurp(dir / "certificate.pem");
  // The chain leads to pebble's root: the leaf and pebble's intermediate.
  EXPECT_EQ(countOf(issued, "-----BEGIN CERTIFICATE-----"), 2u);
  // No secret reaches the log: neither key's body.
  const std::string keyBody = slurp(dir / "certificate.key").substr(28, 40);
  EXPECT_EQ(log.find(keyBody), std::string::npos);
  EXPECT_EQ(log.find(accountKey.substr(28, 40)), std::string::npos);

  // The main port presents it, verified up to pebble's root, for both names.
  for (const char* name : {"chat.zerv.test", "www.zerv.test"}) {
    // Only the requested name differs between the two handshakes. Comparing the leaf with the
    // stored file shows that the port serves the very certificate that was saved, not just some
    // certificate from the same root.
    const Handshake h = tlsHandshake(server.port(), TlsClient{client.caFile, name});
    ASSERT_TRUE(h.ok) << name << ": " << h.error;
    EXPECT_EQ(h.fingerprint, leafFingerprint(issued)) << name;
  }
  const HttpResponse health = server.get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("strict-transport-security"), "max-age=31536000");

  // The restart uses the same directory, and pebble keeps running throughout.
  ASSERT_EQ(server.stop(), 0);
  server.start();
  ASSERT_TRUE(
      server.waitForLog("ACME: using the stored certificate for chat.zerv.test, "
                        "www.zerv.test, valid until "))
      << server.log();
  // The check at start finds nothing to do: no order, no new account key.
  ASSERT_TRUE(server.waitForLog("; renewal from ")) << server.log();
  // Taken after the renewal line, because the absence of an order means nothing until the check
  // has run. The first run logged both lines that must be missing here, so this relies on log()
  // covering the current run only.
  const std::string second = server.log();
  EXPECT_EQ(second.find("ACME: created an order"), std::string::npos) << second;
  EXPECT_EQ(second.find("ACME: created the account key"), std::string::npos) << second;
  // pebble was not restarted, so its log spans both runs of the server: one order in total means
  // that the second run placed none.
  EXPECT_EQ(countOf(pebble.log(), "POST /order-plz"), 1u);
  EXPECT_EQ(slurp(dir / "account.key"), accountKey);
  EXPECT_EQ(slurp(dir / "certificate.pem"), issued);
  const Handshake again = tlsHandshake(server.port(), client);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.fingerprint, leafFingerprint(issued));
}

TEST_F(AcmeTest, RenewsAShortLivedCertificateWithTheSameAccount) {
  const int httpPort = freePort();
  // Pebble's certificates live 9 seconds: renewal is due after about six.
  Pebble pebble({httpPort, 9});
  ScopedEnv check("ZERV_TEST_ACME_CHECK_MS", "200");
  TestServer server(acmeToml(pebble, httpPort, "\"chat.zerv.test\""), false);
  // Dates are not checked here: a certificate this short-lived may expire
  // on a busy machine between its download and a look at it.
  const TlsClient client{pebble.rootFile(), kDomain, false};
  server.useTLS(client);
  server.start();
  ASSERT_TRUE(server.waitForLog("ACME: certificate installed")) << server.log();
  const fs::path dir = stateDir(server);
  // Has to be read before the renewal replaces the file, since it is the old side of the
  // comparison below.
  const std::string first = slurp(dir / "certificate.pem");

  ASSERT_TRUE(server.waitForLog("ACME: the certificate expires on ", std::chrono::seconds(30)))
      << server.log();
  // waitForLog cannot be used for the second installation, as the first one's line is already in
  // the log and would match at once. The loop just stops at the deadline; the assertion after it
  // reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (countOf(server.log(), "ACME: certificate installed") < 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string log = server.log();
  // At least two, not exactly two: certificates this short-lived keep being renewed, and another
  // may arrive before the log is read.
  ASSERT_GE(countOf(log, "ACME: certificate installed"), 2u) << log;
  const std::string renewed = slurp(dir / "certificate.pem");
  EXPECT_NE(renewed, first);
  // New connections get the new certificate, without a restart.
  const Handshake h = tlsHandshake(server.port(), client);
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.fingerprint, leafFingerprint(renewed));
  // One account for both orders: registered once, its key made once.
  EXPECT_EQ(countOf(log, "ACME: registered the account"), 1u) << log;
  EXPECT_EQ(countOf(log, "ACME: created the account key"), 1u) << log;

  // After a restart the stored account key signs the next order, and the
  // authority knows the account; a changed contact is sent to it.
  ASSERT_EQ(server.stop(), 0);
  std::string toml = slurp(server.dir().path() / "zerv.toml");
  toml.replace(toml.find("owner@zerv.test"), 15, "admin@zerv.test");
  server.dir().write("zerv.toml", toml);
  server.start();
  ASSERT_TRUE(server.waitForLog("ACME: created an order", std::chrono::seconds(30)))
      << server.log();
  // Read as soon as the order is logged, so the checks below also expect the account to be looked
  // up and its contact updated before the order is created.
  const std::string after = server.log();
  EXPECT_NE(after.find("ACME: using the account key "), std::string::npos) << after;
  EXPECT_NE(after.find("ACME: using the existing account https://"), std::string::npos) << after;
  EXPECT_EQ(after.find("ACME: created the account key"), std::string::npos) << after;
  EXPECT_NE(after.find("ACME: updated the account's contact to mailto:admin@zerv.test"),
            std::string::npos)
      << after;
  // pebble's log covers the server's runs before and after the restart, so a second registration
  // in either would show here.
  EXPECT_EQ(countOf(pebble.log(), "There are now 2 accounts"), 0u);
}

TEST_F(AcmeTest, AFailedChallengeIsLoggedAndRetriedUntilItSucceeds) {
  const int httpPort = freePort();
  Pebble pebble({httpPort, 0});
  // The name points where nothing listens: the validation must fail.
  pebble.setA(kDomain, "127.0.0.2");
  ScopedEnv retry("ZERV_TEST_ACME_RETRY_MS", "200");
  TestServer server(acmeToml(pebble, httpPort, "\"chat.zerv.test\""), false);
  // launch() is used instead of start(), whose probe waits for the server to answer; here no
  // certificate can arrive until the DNS entry is corrected.
  server.launch();
  ASSERT_TRUE(
      server.waitForLog("ACME: certificate request failed: challenge for chat.zerv.test "
                        "failed: connection: ",
                        std::chrono::seconds(30)))
      << server.log();
  EXPECT_NE(server.log().find("; retrying in 200ms"), std::string::npos) << server.log();
  // A second failure waits twice as long.
  ASSERT_TRUE(server.waitForLog("; retrying in 400ms", std::chrono::seconds(30))) << server.log();
  // The failed attempts must leave no certificate file behind.
  EXPECT_FALSE(fs::exists(stateDir(server) / "certificate.pem"));
  // Without a certificate the main port refuses handshakes.
  const TlsClient client{pebble.rootFile(), kDomain};
  EXPECT_FALSE(tlsHandshake(server.port(), client).ok);

  // setA clears the old address before adding this one, so pebble no longer sees 127.0.0.2. The
  // server is not restarted: one of its own retries has to succeed.
  pebble.setA(kDomain, "127.0.0.1");
  ASSERT_TRUE(server.waitForLog("ACME: certificate installed", std::chrono::seconds(30)))
      << server.log();
  const Handshake h = tlsHandshake(server.port(), client);
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.fingerprint, leafFingerprint(slurp(stateDir(server) / "certificate.pem")));
}

TEST_F(AcmeTest, TheHttpPortRedirectsEverythingElseToHttps) {
  const int httpPort = freePort();
  Pebble pebble({httpPort, 0});
  TestServer server(acmeToml(pebble, httpPort, "\"chat.zerv.test\""), false);
  server.launch();
  ASSERT_TRUE(server.waitForLog("ACME: answering challenges and redirecting to HTTPS on"))
      << server.log();
  // Each redirect must name the main port. In the second case the Host header carries httpPort,
  // which has to be replaced, not kept or appended to. An unknown challenge token is redirected
  // like any other path, and a malformed Host gets 400 with no Location.
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string location;
  } cases[] = {
      {"/channels?a=1",
       {{"Host", "chat.zerv.test"}},
       301,
       "https://chat.zerv.test:" + std::to_string(server.port()) + "/channels?a=1"},
      {"/",
       {{"Host", "chat.zerv.test:" + std::to_string(httpPort)}},
       301,
       "https://chat.zerv.test:" + std::to_string(server.port()) + "/"},
      {"/.well-known/acme-challenge/unknown",
       {{"Host", "chat.zerv.test"}},
       301,
       "https://chat.zerv.test:" + std::to_string(server.port()) +
           "/.well-known/acme-challenge/unknown"},
      {"/", {{"Host", "bad host"}}, 400, ""},
  };
  for (const auto& c : cases) {
    const HttpResponse r = httpRequest(httpPort, "GET", c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
  }
  // A header past the cap is refused.
  const std::string big = rawExchange(httpPort, "GET / HTTP/1.1\r\nHost: chat.zerv.test\r\nX: " +
                                                    std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 431 ")) << big.substr(0, 80);
  // A client that connects and says nothing does not hold up the next one.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(httpPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection stays open, without a byte sent, until after the next request. Closing it
  // earlier would remove the condition being tested.
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(httpRequest(httpPort, "GET", "/", "", {{"Host", kDomain}}).status, 301);
  ::close(silent);
}

// Uses TEST and not the fixture, so it also runs where pebble is not installed: the server has to
// exit over its configuration before it needs an authority.
TEST(AcmeStartup, RefusesAConfigurationItCannotUseAndSaysHowToFixIt) {
  const int busy = freePort();
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(busy));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is held until the loop is done, so the server's own bind to this loopback port
  // fails in the case that uses it.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  // A valid base to which cases add one bad line, so that the error can only come from that line.
  const std::string ok =
      "acme_domains = [\"chat.zerv.test\"]\nacme_directory = \"https://127.0.0.1:1/dir\"\n";
  // The fatal text may stand anywhere in the log; the hint must appear in the line right after it.
  struct Case {
    std::string tls;
    int httpPort;  // 0: a free one
    std::string fatal, hint;
  } cases[] = {
      {"acme_domains = [\"*.zerv.test\"]\n", 0,
       "Failed to start ACME: acme_domains: \"*.zerv.test\" is not a DNS name HTTP-01 can prove",
       "[tls] acme_domains"},
      {"acme_domains = [\"chat.zerv.test\"]\nacme_directory = \"http://127.0.0.1:1/dir\"\n", 0,
       "Failed to start ACME: acme_directory: \"http://127.0.0.1:1/dir\" is not an https:// URL",
       "[tls] acme_directory"},
      {ok + "acme_ca_file = \"missing.pem\"\n", 0,
       "Failed to start ACME: acme_ca_file: CA file missing.pem: no readable PEM certificate in it",
       "[tls] acme_ca_file"},
      {ok + "acme_email = \"not an address\"\n", 0,
       "Failed to start ACME: acme_email: \"not an address\" is not an e-mail address",
       "[tls] acme_email"},
      {ok, busy,
       "Failed to start ACME: http_port: listen tcp 127.0.0.1:" + std::to_string(busy) +
           ": bind: address already in use",
       "[tls] http_port"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const int httpPort = c.httpPort != 0 ? c.httpPort : freePort();
    // The [tls] table comes last because c.tls holds bare keys, which TOML assigns to the table
    // opened before them.
    dir.write("zerv.toml",
              "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(freePort()) +
                  "\n[auth]\njwt_secret = \"test-secret-0123456789\"\n[database]\npath "
                  "= \"" +
                  (dir.path() / "data" / "zerv.db").string() +
                  "\"\n[tls]\nhttp_port = " + std::to_string(httpPort) + "\n" + c.tls);
    const ExitResult r = runServer(dir.path(), {"zerv.toml"});
    EXPECT_EQ(r.code, 1) << r.log;
    const size_t at = r.log.find(c.fatal);
    ASSERT_NE(at, std::string::npos) << r.log;
    // Cuts out the line after the fatal one. With the message at 100, its newline at 180 and the
    // next newline at 260, next is 181 and the hint is the 79 characters from 181 to 259.
    const size_t next = r.log.find('\n', at) + 1;
    const std::string hint = r.log.substr(next, r.log.find('\n', next) - next);
    EXPECT_NE(hint.find("Cause: "), std::string::npos) << hint;
    EXPECT_NE(hint.find(" Fix: "), std::string::npos) << hint;
    EXPECT_NE(hint.find(c.hint), std::string::npos) << hint;
  }
  ::close(blocker);
}

}  // namespace
}  // namespace zt
