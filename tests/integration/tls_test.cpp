// HTTPS on the main listener with a certificate from files: every kind of
// route over TLS (REST, the WebSocket, streamed uploads, file downloads),
// plain HTTP refused on the TLS port, certificates replaced while the server
// runs (SIGHUP and the file watch) without dropping connections, bad
// replacements refused, and the start-up checks.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "auth_client.h"
#include "chat_support.h"
#include "files_support.h"
#include "harness.h"
#include "tls/certificates.h"
#include "tls/transport.h"
#include "tls_client.h"
#include "ws_client.h"

using namespace zt;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The file names are relative and match those installPair() writes into the server's directory.
// Registration is open so that tests can create their own users.
const char* kTLSConfig =
    "[registration]\nopen = true\n\n[tls]\ncert_file = \"cert.pem\"\nkey_file = \"key.pem\"\n";

// Replaces a file the way deployment tools do: a new file renamed over the old.
void replaceFile(const fs::path& path, const std::string& content) {
  // The temporary file sits beside the target, so the rename stays within one file system and a
  // reader finds either the old content or the whole new one.
  const fs::path tmp = path.string() + ".new";
  // The unnamed stream is flushed and closed at the end of this statement, before the rename makes
  // the file visible.
  std::ofstream(tmp, std::ios::binary) << content;
  fs::rename(tmp, path);
}

// These are two separate renames, so for a moment the new certificate stands beside the old key.
// Tests that send SIGHUP do so after both are done.
void installPair(const TestServer& srv, const TestCA::Issued& pair) {
  replaceFile(srv.dir().path() / "cert.pem", pair.certPem);
  replaceFile(srv.dir().path() / "key.pem", pair.keyPem);
}

// A server with HTTPS from files; its pair is issued by `ca` for localhost
// and 127.0.0.1 through an intermediate, as public authorities do.
std::unique_ptr<TestServer> startTLSServer(const TestCA& ca, TestCA::Issued* pairOut = nullptr,
                                           const std::string& extra = "") {
  auto srv = std::make_unique<TestServer>(std::string(kTLSConfig) + extra, false);
  const TestCA::Issued pair =
      ca.issue({"localhost", "127.0.0.1"}, std::chrono::hours(-1), std::chrono::hours(24), true);
  // The pair has to be in place before start(), since the server loads it while starting and exits
  // when it cannot.
  installPair(*srv, pair);
  ca.writeCert(srv->dir().path() / "ca.pem");
  // Only caFile is given; the other fields keep their defaults, so requests verify the server as
  // "localhost".
  srv->useTLS(TlsClient{(srv->dir().path() / "ca.pem").string()});
  srv->start();
  if (pairOut) *pairOut = pair;
  return srv;
}

std::string str(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

std::string generalChannel(const TestServer& srv, const Session& s) {
  auto r = srv.get("/api/channels", bearer(s));
  const json::value list = json::parse(r.body);
  for (const auto& c : list.as_array())
    if (str(c, "name") == "general") return str(c, "id");
  // The ASSERT macros work only in functions returning void, so this records the failure and
  // returns an empty id; the caller carries on.
  ADD_FAILURE() << "no general channel: " << r.body;
  return "";
}

// One server, two users and one certificate pair shared by the whole suite, which saves a start
// and two registrations per test. Its tests must leave the certificate alone, because pair_ is
// compared with what the server presents; tests that replace it start a server of their own.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    // The suite's statics are raw pointers, so ownership is released here and TearDownTestSuite()
    // deletes them, rather than leaving the server to static destruction at exit.
    server_ = startTLSServer(*ca_, &pair_).release();
    owner_ = new Session(registerUser(*server_, "owner"));
    alice_ = new Session(registerUser(*server_, "alice"));
  }
  static void TearDownTestSuite() {
    delete owner_;
    delete alice_;
    delete server_;
    delete ca_;
  }
  // Returns a copy, so a test can change a field without affecting the server's other requests.
  static TlsClient client() { return *server_->tls(); }

  static TestCA* ca_;
  static TestServer* server_;
  static TestCA::Issued pair_;
  static Session *owner_, *alice_;
};

TestCA* TlsTest::ca_ = nullptr;
TestServer* TlsTest::server_ = nullptr;
TestCA::Issued TlsTest::pair_;
Session* TlsTest::owner_ = nullptr;
Session* TlsTest::alice_ = nullptr;

TEST_F(TlsTest, RestOverHttpsWithTheChainHSTSAndHttp11) {
  // Logins (challenge, verify) and an authenticated read went over HTTPS in the set-up.
  auto health = server_->get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("strict-transport-security"), "max-age=31536000");
  auto channels = server_->get("/api/channels", bearer(*alice_));
  EXPECT_EQ(channels.status, 200) << channels.body;
  EXPECT_EQ(channels.header("strict-transport-security"), "max-age=31536000");
  // Errors carry it too: every answer of this listener is an HTTPS answer.
  auto missing = server_->get("/no/such/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("strict-transport-security"), "max-age=31536000");

  // What the client offers, then what must come out of it. A maxVersion of 0 leaves the client
  // uncapped, and TLS 1.3 is expected; the last row caps it and must still agree on http/1.1.
  struct Case {
    std::vector<std::string> offered;
    int maxVersion;
    std::string alpn, version;
  } cases[] = {
      {{"h2", "http/1.1"}, 0, "http/1.1", "TLSv1.3"},
      {{}, 0, "", "TLSv1.3"},
      {{"h2"}, 0, "", "TLSv1.3"},  // no common protocol: served without ALPN
      {{"http/1.1"}, TLS1_2_VERSION, "http/1.1", "TLSv1.2"},
  };
  for (const auto& c : cases) {
    auto h = tlsHandshake(server_->port(), client(), c.maxVersion, c.offered);
    ASSERT_TRUE(h.ok) << h.error;
    EXPECT_EQ(h.alpn, c.alpn);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.fingerprint, pair_.fingerprint);
    // Leaf and intermediate. The root is not sent, so a client trusting only the root needs the
    // intermediate to complete the chain.
    EXPECT_EQ(h.chainLength, 2) << "the intermediate goes with the leaf";
  }
  // Another name than the certificate's is refused by a verifying client.
  TlsClient other = client();
  // The certificate covers localhost and 127.0.0.1. The authority is still trusted here, so the
  // name is all that differs from the handshakes above.
  other.serverName = "chat.example.org";
  EXPECT_FALSE(tlsHandshake(server_->port(), other).ok);
}

TEST_F(TlsTest, WebSocketCarriesEventsAndBurstsOverTls) {
  // Listening starts before the first message is posted, so none of the events can be missed.
  auto ws = listen(*server_, *alice_);
  const std::string channel = generalChannel(*server_, *owner_);
  // A burst of large messages: the writer gathers them into many records,
  // more than the socket takes at once.
  const std::string big(3000, 'x');
  // 40 messages of a little over 3000 characters make about 120 KB, far more than the 16 KB one
  // TLS record can hold.
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    auto r = server_->request("POST", "/api/channels/" + channel + "/messages",
                              R"({"content":")" + std::to_string(i) + big + "\"}", bearer(*owner_));
    ASSERT_EQ(r.status, 201) << r.body;
  }
  for (int i = 0; i < kCount; ++i) {
    auto ev = ws->waitFor("message.new");
    ASSERT_TRUE(ev) << "event " << i;
    // The index in front of the filler makes every message different, so this checks the order of
    // the events as well as their content.
    EXPECT_EQ(str(ev->at("payload"), "content"), std::to_string(i) + big);
  }
  // A client-sent event is read over TLS and relayed.
  auto owner = listen(*server_, *owner_);
  // Alice sends and the owner's socket waits, so this passes only if the server reads from one
  // connection and writes to the other.
  ws->send(R"({"type":"typing.start","payload":{"channel_id":")" + channel + "\"}}");
  EXPECT_TRUE(owner->waitFor("typing.start"));
  EXPECT_TRUE(server_->waitForLog("GET /api/ws 101 "));
}

TEST_F(TlsTest, StreamedUploadAndRangedDownload) {
  // Larger than the socket buffers, so both directions wait on the socket.
  const std::string bytes = png(3 * 1024 * 1024 + 123);
  auto up = server_->request("POST", "/api/upload", multipartBody({{"file", bytes, "big.png"}}),
                             formHeaders(*alice_));
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string url = str(json::parse(up.body), "url");

  auto whole = server_->get(url);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data; the size
  // check above gives the readable hint.
  EXPECT_TRUE(whole.body == bytes);
  EXPECT_EQ(whole.header("strict-transport-security"), "max-age=31536000");

  auto part = server_->get(url, {{"Range", "bytes=100000-2200000"}});
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 100000-2200000/" + std::to_string(bytes.size()));
  // Both ends of a byte range are inclusive: 2200000 - 100000 + 1 = 2100001 bytes.
  EXPECT_TRUE(part.body == bytes.substr(100000, 2100001));

  // A resumable upload: chunks are streamed bodies too.
  const std::string data = png(2 * 262144 + 1000);
  auto init = server_->request(
      "POST", "/api/upload/init",
      R"({"filename":"notes.bin","size":)" + std::to_string(data.size()) + "}", bearer(*alice_));
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = str(json::parse(init.body), "upload_id");
  HttpResponse last;
  // For 525288 bytes (2 * 262144 + 1000) the offsets are 0, 262144 and 524288, and substr() cuts
  // the last chunk down to the 1000 bytes that remain.
  for (size_t off = 0; off < data.size(); off += 262144) {
    Headers h = bearer(*alice_);
    h["Upload-Offset"] = std::to_string(off);
    last = server_->request("PATCH", "/api/upload/" + id, data.substr(off, 262144), h);
    ASSERT_LT(last.status, 300) << last.body;
  }
  // `last` outlives the loop because the answer to the final chunk is the one that reports 201 and
  // carries the file's URL.
  ASSERT_EQ(last.status, 201) << last.body;
  EXPECT_TRUE(server_->get(str(json::parse(last.body), "url")).body == data);
}

TEST_F(TlsTest, PlainHttpOnTheTlsPortIsRefusedCleanly) {
  const std::string answer =
      rawExchange(server_->port(), "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // rfind() with position 0 can match only at the very start, so this is a "begins with" test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("use https://"), std::string::npos) << answer;
  // Bytes that are neither TLS nor HTTP: the connection is closed, no answer.
  const auto started = std::chrono::steady_clock::now();
  // The length is given explicitly because the data begins with a zero byte, which would otherwise
  // end the string at once.
  EXPECT_EQ(rawExchange(server_->port(), std::string("\x00\x01\x02\x03 garbage", 12)), "");
  // Shows that the server closed by itself and promptly, rather than after some longer timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A TLS record that is not a valid hello fails the handshake: an alert, then the close.
  const std::string alert =
      rawExchange(server_->port(), std::string("\x16\x03\x01\x00\x05hello", 10));
  // The record header announces 5 bytes and "hello" supplies exactly 5. The server thus has a
  // complete record to reject and is not left waiting for more.
  ASSERT_FALSE(alert.empty());
  EXPECT_EQ(alert[0], '\x15') << "a TLS alert record";
  EXPECT_EQ(server_->get("/api/health").status, 200) << "the listener is still serving";
}

TEST(TlsSilentClient, IsClosedAtTheReadTimeout) {
  ::setenv("ZERV_TEST_HTTP_READ_TIMEOUT_MS", "300", 1);
  // The variable is set just before the server starts and removed right after, so servers started
  // by later tests do not pick up the short timeout.
  TestCA ca;
  auto srv = startTLSServer(ca);
  ::unsetenv("ZERV_TEST_HTTP_READ_TIMEOUT_MS");
  // The second input stops inside the 5-byte record header, so the server cannot even know how
  // long the record will be.
  for (const std::string& first : {std::string(), std::string("\x16\x03\x01", 3)}) {
    // Nothing at all, or the start of a hello and then silence.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rawExchange(srv->port(), first, std::chrono::seconds(5)), "");
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound leaves 50 ms of slack under the 300 ms timeout and rules out an immediate
    // close. The upper one stays below the 5 seconds given to rawExchange(), so the client giving
    // up cannot pass for the server closing.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(4)) << "closed at the read timeout, not left hanging";
  }
}

// ---- replacing the certificate while the server runs ----

TEST(TlsRenewal, SighupTakesTheNewPairAndOpenConnectionsStay) {
  TestCA ca;
  TestCA::Issued first;
  auto srv = startTLSServer(ca, &first);
  auto owner = registerUser(*srv, "owner");
  auto ws = listen(*srv, owner);
  // Pins down what is served before the swap, so the different fingerprint later can only come
  // from the reload.
  ASSERT_EQ(tlsHandshake(srv->port(), *srv->tls()).fingerprint, first.fingerprint);

  const TestCA::Issued renewed = ca.issue({"localhost", "127.0.0.1"});
  installPair(*srv, renewed);
  srv->signal(SIGHUP);
  // The signal is handled in the server's own time. Without waiting for this line the next
  // handshake could still meet the old certificate.
  ASSERT_TRUE(srv->waitForLog("TLS certificate replaced for localhost, 127.0.0.1")) << srv->log();
  EXPECT_TRUE(srv->waitForLog("SIGHUP: reloading the TLS certificate"));
  EXPECT_EQ(tlsHandshake(srv->port(), *srv->tls()).fingerprint, renewed.fingerprint);

  // The WebSocket opened over the old certificate still carries events.
  const std::string channel = generalChannel(*srv, owner);
  auto r = srv->request("POST", "/api/channels/" + channel + "/messages",
                        R"({"content":"after the renewal"})", bearer(owner));
  ASSERT_EQ(r.status, 201) << r.body;
  // `ws` was opened before the swap and is never reconnected, so an event arriving here proves
  // that the old connection lived through the reload.
  auto ev = ws->waitFor("message.new");
  ASSERT_TRUE(ev) << "the open connection survived the reload";
  EXPECT_EQ(str(ev->at("payload"), "content"), "after the renewal");
}

TEST(TlsRenewal, ChangedFilesAreNoticedWithoutASignal) {
  ::setenv("ZERV_TEST_TLS_WATCH_MS", "100", 1);
  // With a watch period of 100 ms, the quiet wait of 400 ms below leaves room for several checks
  // of unchanged files.
  TestCA ca;
  TestCA::Issued first;
  auto srv = startTLSServer(ca, &first);
  ::unsetenv("ZERV_TEST_TLS_WATCH_MS");
  // Unchanged files are not loaded again.
  EXPECT_FALSE(srv->waitForLog("TLS certificate replaced", std::chrono::milliseconds(400)));
  const TestCA::Issued renewed = ca.issue({"localhost", "127.0.0.1"});
  installPair(*srv, renewed);
  // No signal is sent in this test, so the replacement has to come from the file watch.
  ASSERT_TRUE(srv->waitForLog("TLS certificate replaced")) << srv->log();
  EXPECT_EQ(tlsHandshake(srv->port(), *srv->tls()).fingerprint, renewed.fingerprint);
}

TEST(TlsRenewal, ABadReplacementIsRefusedAndTheOldPairStays) {
  TestCA ca;
  TestCA::Issued first;
  auto srv = startTLSServer(ca, &first);
  // Serves twice: its parts make up the broken replacements below, and at the end it is the good
  // pair that must be accepted.
  const TestCA::Issued other = ca.issue({"localhost", "127.0.0.1"});
  const fs::path dir = srv->dir().path();
  // The rows run in turn against one server, each overwriting the files left by the row before.
  // Each `logged` text is different, so a line from an earlier row cannot satisfy a later one. In
  // the damaged chain the appended block is certificate 2 because `other` was issued without an
  // intermediate.
  struct Case {
    std::string name, cert, key, logged;
  } cases[] = {
      {"a key of another pair", other.certPem, first.keyPem,
       "WARNING: TLS certificate not replaced, the one in use stays: the private key in key.pem "
       "does not belong to the certificate in cert.pem"},
      {"no certificate in the file", "not a certificate\n", other.keyPem,
       "WARNING: TLS certificate not replaced, the one in use stays: certificate file cert.pem "
       "holds no PEM certificate"},
      {"a damaged chain",
       other.certPem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END "
                       "CERTIFICATE-----\n",
       other.keyPem, "certificate 2 of the chain is damaged"},
      {"no key in the file", other.certPem, "", "private key file key.pem holds no PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replaceFile(dir / "cert.pem", c.cert);
    replaceFile(dir / "key.pem", c.key);
    // Sent once both files are written, so the server judges the row's combination and not a
    // mixture with the previous row.
    srv->signal(SIGHUP);
    EXPECT_TRUE(srv->waitForLog(c.logged)) << srv->log();
    // A fresh handshake shows which pair is really in use; the log line alone would only show that
    // the refusal was reported.
    EXPECT_EQ(tlsHandshake(srv->port(), *srv->tls()).fingerprint, first.fingerprint);
    EXPECT_EQ(srv->get("/api/health").status, 200);
  }
  // A missing file, too, leaves the pair in use.
  fs::remove(dir / "key.pem");
  srv->signal(SIGHUP);
  EXPECT_TRUE(srv->waitForLog("private key file key.pem does not exist")) << srv->log();
  EXPECT_EQ(tlsHandshake(srv->port(), *srv->tls()).fingerprint, first.fingerprint);
  // A good pair afterwards is taken.
  installPair(*srv, other);
  srv->signal(SIGHUP);
  // The refusals above say "TLS certificate not replaced", which does not contain this text, so
  // only a successful reload can match.
  ASSERT_TRUE(srv->waitForLog("TLS certificate replaced")) << srv->log();
  EXPECT_EQ(tlsHandshake(srv->port(), *srv->tls()).fingerprint, other.fingerprint);
}

// ---- start-up ----

TEST(TlsStartup, RefusesAConfigurationItCannotUse) {
  TestCA ca;
  const TestCA::Issued pair = ca.issue({"localhost"});
  const TestCA::Issued other = ca.issue({"localhost"});
  // An empty `cert` or `key` means that the file is not written at all. `fatal` must appear in the
  // log, and `fix` must follow the cause.
  struct Case {
    std::string name, toml, cert, key, fatal, fix;
  } cases[] = {
      {"missing certificate file", "cert_file = \"nope.pem\"\nkey_file = \"key.pem\"\n", "",
       pair.keyPem, "Failed to load TLS certificate: certificate file nope.pem does not exist",
       "Fix: "},
      {"missing key file", "cert_file = \"cert.pem\"\nkey_file = \"nope.pem\"\n", pair.certPem, "",
       "Failed to load TLS certificate: private key file nope.pem does not exist", "Fix: "},
      {"key of another pair", "cert_file = \"cert.pem\"\nkey_file = \"key.pem\"\n", pair.certPem,
       other.keyPem,
       "Failed to load TLS certificate: the private key in key.pem does not belong to the "
       "certificate in cert.pem",
       "Fix: "},
      {"not PEM", "cert_file = \"cert.pem\"\nkey_file = \"key.pem\"\n", "binary\x01\x02",
       pair.keyPem, "Failed to load TLS certificate: certificate file cert.pem holds no PEM",
       "Fix: "},
      {"only one of the two", "cert_file = \"cert.pem\"\n", pair.certPem, pair.keyPem,
       "Failed to load TLS certificate: [tls] cert_file and key_file must both be set", "Fix: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Never started; it provides the directory and the configuration that runServer() is then
    // pointed at.
    TestServer srv("[tls]\n" + c.toml, false);
    if (!c.cert.empty()) srv.dir().write("cert.pem", c.cert);
    if (!c.key.empty()) srv.dir().write("key.pem", c.key);
    // Here the server is expected to end by itself, so its exit code and log can be checked
    // directly.
    auto r = runServer(srv.dir().path(), {"zerv.toml"});
    EXPECT_EQ(r.code, 1) << r.log;
    EXPECT_NE(r.log.find(c.fatal), std::string::npos) << r.log;
    const size_t cause = r.log.find("Cause: ");
    ASSERT_NE(cause, std::string::npos) << r.log;
    // The search begins at the cause, so a "Fix: " that appears only before it would not count.
    EXPECT_NE(r.log.find(c.fix, cause), std::string::npos) << r.log;
    // The start-up banner must be missing: the configuration is refused before the server
    // announces itself.
    EXPECT_EQ(r.log.find("ZERV server starting"), std::string::npos) << r.log;
  }
}

TEST(TlsStartup, AnUnreadableKeyIsNamed) {
  // File permissions do not stop root, so mode 0 on the key would not make it unreadable and the
  // expected refusal would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TestCA ca;
  const TestCA::Issued pair = ca.issue({"localhost"});
  TestServer srv("[tls]\ncert_file = \"cert.pem\"\nkey_file = \"key.pem\"\n", false);
  srv.dir().write("cert.pem", pair.certPem);
  srv.dir().write("key.pem", pair.keyPem);
  ::chmod((srv.dir().path() / "key.pem").c_str(), 0);
  auto r = runServer(srv.dir().path(), {"zerv.toml"});
  EXPECT_EQ(r.code, 1);
  // The message must name the key file and the reason, so that a permission problem is not
  // mistaken for a missing or malformed key.
  EXPECT_NE(r.log.find("Failed to load TLS certificate: private key file key.pem cannot be read: "
                       "permission denied"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("Cause: "), std::string::npos) << r.log;
}

TEST(TlsStartup, AnExpiredCertificateWarnsButServes) {
  TestCA ca;
  // Valid for one day that ended 24 hours ago: from now - 48 h until now - 24 h.
  const TestCA::Issued expired =
      ca.issue({"localhost", "127.0.0.1"}, std::chrono::hours(-48), std::chrono::hours(-24));
  TestServer srv(kTLSConfig, false);
  installPair(srv, expired);
  TlsClient any;
  // A verifying client would reject the expired certificate, and srv.get() uses these settings
  // too, so verification is off for the handshake and the requests alike.
  any.verify = false;
  srv.useTLS(any);
  srv.start();
  EXPECT_TRUE(srv.waitForLog("WARNING: TLS certificate in cert.pem expired on ")) << srv.log();
  auto h = tlsHandshake(srv.port(), any);
  ASSERT_TRUE(h.ok) << h.error;
  // With verification off, the fingerprint is what proves that the expired certificate itself was
  // presented.
  EXPECT_EQ(h.fingerprint, expired.fingerprint);
  EXPECT_EQ(srv.get("/api/health").status, 200);
}

// Long-lived self-signed certificates name dates past the clock's end (2262).
TEST(TlsStartup, ACertificateValidForThousandsOfYearsServes) {
  TestCA ca;
  // 7900 years of 365 days are about 7895 calendar years, which keeps the end date below the year
  // 9999, the last one a certificate can express.
  const TestCA::Issued lasting = ca.issue({"localhost", "127.0.0.1"}, std::chrono::hours(-1),
                                          std::chrono::hours(24 * 365 * 7900));
  TestServer srv(kTLSConfig, false);
  installPair(srv, lasting);
  TlsClient any;
  any.verify = false;
  srv.useTLS(any);
  srv.start();
  auto h = tlsHandshake(srv.port(), any);
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.fingerprint, lasting.fingerprint);
  EXPECT_EQ(srv.get("/api/health").status, 200);
  // An end date that overflowed could wrap round into the past and be reported as expired, so the
  // absence of that warning is checked as well.
  EXPECT_EQ(srv.log().find("expired"), std::string::npos) << srv.log();
}

}  // namespace

// ---- the transport itself ----

TEST(TlsTransport, GatheredWritesRefusedByAFullSocketArriveWhole) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  TempDir dir;
  TestCA ca;
  const TestCA::Issued pair = ca.issue({"localhost"});
  dir.write("cert.pem", pair.certPem);
  dir.write("key.pem", pair.keyPem);
  ca.writeCert(dir.path() / "ca.pem");
  zerv::tls::Certificates certs;
  ASSERT_TRUE(certs.reload((dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()));

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket clientSock(ioc);
  // Connecting before accept() does not block in this single thread: the system completes the
  // connection from the acceptor's queue, and accept() then picks it up.
  clientSock.connect(acceptor.local_endpoint());
  tcp::socket serverSock = acceptor.accept();
  // Small buffers, so the socket is full after a few records.
  serverSock.set_option(asio::socket_base::send_buffer_size(65536));
  clientSock.set_option(asio::socket_base::receive_buffer_size(65536));
  zerv::tls::Transport server(std::move(serverSock), certs.newConnection());

  // What the server sends: pieces of every size, as the WebSocket writer
  // gathers frame headers and events, some larger than a record.
  const std::string bytes = pattern(4 * 1024 * 1024 + 17, 9);
  // The pieces cover `bytes` from start to end without gaps or overlaps, which lets a single
  // count, `sent`, describe all progress.
  std::vector<std::pair<size_t, size_t>> pieces;  // offset, size
  for (size_t off = 0, i = 0; off < bytes.size(); ++i) {
    // Every seventh piece is 40000 bytes, more than a 16 KB record holds; other multiples of 3 are
    // 2 bytes; the rest vary between 1 and 3000. The first four come out as 40000, 1920, 839 and
    // 2.
    const size_t want = (i % 7 == 0) ? 40000 : (i % 3 == 0) ? 2 : 1 + (i * 7919) % 3000;
    const size_t n = std::min(want, bytes.size() - off);
    pieces.emplace_back(off, n);
    off += n;
  }

  // The client: a blocking TLS client that reads everything once told to.
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(cctx);
  // The SSL object only borrows the descriptor; clientSock still owns it and closes it.
  SSL_set_fd(client, static_cast<int>(clientSock.native_handle()));
  // Written by the reader thread alone and read by the test only after join(), so it needs no
  // lock.
  std::string received;
  std::atomic<bool> handshaken{false};
  std::thread reader([&] {
    // The client's handshake blocks until the server answers, so it has to run on another thread
    // than the server's steps below.
    if (SSL_connect(client) != 1) return;
    handshaken = true;
    char buf[65536];
    int reads = 0;
    while (received.size() < bytes.size()) {
      const int n = SSL_read(client, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      // A slow reader: the server meets a full socket again and again.
      if (++reads % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  // Waits up to 5 seconds for the socket. The result is ignored because the callers simply try
  // again and judge by the error code they get.
  auto waitFor = [&](short events) {
    pollfd p{static_cast<int>(server.socket().native_handle()), events, 0};
    ::poll(&p, 1, 5000);
  };
  boost::system::error_code ec;
  // Each step goes as far as the data received allows. If the last round still reports
  // would_block, that stays in `ec` and fails the assertion below.
  for (int i = 0; i < 1000; ++i) {
    server.handshakeStep(ec);
    if (ec != asio::error::would_block) break;
    waitFor(POLLIN);
  }
  ASSERT_FALSE(ec) << ec.message();

  // Gathered writes; what is refused is offered again first, alternately as
  // the rest of the pieces and as one copied buffer (the WebSocket writer's
  // way), until everything has gone.
  size_t sent = 0, refusals = 0;
  bool copyRest = false;
  while (sent < bytes.size()) {
    std::vector<asio::const_buffer> bufs;
    if (copyRest) {
      bufs.push_back(asio::buffer(bytes.data() + sent, bytes.size() - sent));
    } else {
      for (const auto& [off, n] : pieces) {
        // The list is rebuilt from `sent` every time: pieces that have gone completely are passed
        // over, and a partly sent one is cut at the front. With 40500 bytes sent, the piece at
        // offset 40000 of size 1920 skips 500 and offers 1420.
        if (off + n <= sent) continue;
        const size_t skip = sent > off ? sent - off : 0;
        bufs.push_back(asio::buffer(bytes.data() + off + skip, n - skip));
        // Limits one gathered write; pieces beyond the limit are offered in a later round.
        if (bufs.size() == 257) break;
      }
    }
    const size_t n = server.write_some(bufs, ec);
    // Counted before the error is looked at, so the next offer begins right after the bytes the
    // transport has accepted.
    sent += n;
    if (ec == asio::error::would_block) {
      ++refusals;
      // Switching the form at each refusal means that data refused as many buffers is retried as
      // one, and the other way round.
      copyRest = !copyRest;
      waitFor(POLLOUT);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
  }
  // Must come before `received` is read and `client` is freed, since the reader thread uses both
  // until it ends.
  reader.join();
  EXPECT_TRUE(handshaken);
  // Guards the test itself: had the socket rarely been full, the retry path would hardly have run
  // and the comparison below would prove little.
  EXPECT_GT(refusals, 10u) << "the socket was full many times";
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes) << "every byte, in order";
  SSL_free(client);
  SSL_CTX_free(cctx);
}
