// The reverse-proxy way to HTTPS with the shipped nginx site
// (dist/nginx/zerv.conf), its ports and paths moved onto loopback: requests
// and the WebSocket pass through it, its plain-HTTP side redirects, and the
// address zerv records for a login is the one nginx saw, whatever the
// client wrote in X-Forwarded-For.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth_client.h"
#include "harness.h"
#include "sql_file.h"
#include "tls_client.h"
#include "ws_client.h"

using namespace zt;
namespace fs = std::filesystem;

namespace {

const char* kNginx = "/usr/sbin/nginx";

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again: "a" to "aa" turns "aba" into "aabaa" and ends. `from` must not be empty, since an empty
// pattern matches at every position.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// nginx with the shipped site, in front of `upstreamPort`.
class Nginx {
 public:
  // Each replacement looks for the exact wording of the shipped site, and a phrase that is not
  // found is left as it is without an error. Changing a listen, certificate, proxy_pass or acme
  // line in zerv.conf therefore needs the matching change here.
  Nginx(const TempDir& dir, int upstreamPort, const std::string& cert, const std::string& key)
      : httpPort_(freePort()), httpsPort_(freePort()) {
    std::string site = readText(fs::path(ZERV_SOURCE_DIR) / "dist" / "nginx" / "zerv.conf");
    std::string kept;
    // IPv6 listen lines are dropped, because the replacements below move the IPv4 ones alone and
    // the others would keep their fixed ports.
    std::istringstream lines(site);
    for (std::string line; std::getline(lines, line);)
      if (line.find("listen [::]") == std::string::npos) kept += line + "\n";
    site = kept;
    replaceAll(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(httpPort_) + ";");
    replaceAll(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl;");
    replaceAll(site, "/etc/ssl/zerv/fullchain.pem", cert);
    replaceAll(site, "/etc/ssl/zerv/privkey.pem", key);
    replaceAll(site, "proxy_pass http://127.0.0.1:8080;",
               "proxy_pass http://127.0.0.1:" + std::to_string(upstreamPort) + ";");
    replaceAll(site, "/var/www/acme", (dir.path() / "acme").string());
    const fs::path root = dir.path() / "nginx";
    fs::create_directories(root);
    std::ofstream(root / "site.conf") << site;
    // With the daemon off, nginx stays the forked child itself, so pid_ is the process that the
    // destructor signals and waits for.
    std::string main = "daemon off;\nworker_processes 1;\npid " + (root / "nginx.pid").string() +
                       ";\nerror_log " + (root / "error.log").string() + " warn;\n";
    // Started as root, nginx hands its workers to an unprivileged user by default, who may not be
    // able to reach the test's directory.
    if (::geteuid() == 0) main += "user root;\n";
    main += "events { worker_connections 256; }\nhttp {\n  access_log off;\n";
    // Without these, nginx would use temporary directories at its built-in locations, which an
    // ordinary user may not be able to create.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      main += "  " + std::string(t) + "_temp_path " + (root / t).string() + ";\n";
    main += "  include " + (root / "site.conf").string() + ";\n}\n";
    std::ofstream(root / "nginx.conf") << main;
    pid_ = ::fork();
    if (pid_ == 0) {
      // -e names the error log nginx uses before it has read the configuration, so early failures
      // also show up in errors().
      const std::string prefix = root.string() + "/", conf = (root / "nginx.conf").string(),
                        err = (root / "error.log").string();
      ::execl(kNginx, kNginx, "-p", prefix.c_str(), "-e", err.c_str(), "-c", conf.c_str(),
              static_cast<char*>(nullptr));
      _exit(127);
    }
    errorLog_ = root / "error.log";
  }
  ~Nginx() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  std::string errors() const { return readText(errorLog_); }

 private:
  int httpPort_, httpsPort_;
  int pid_ = -1;
  fs::path errorLog_;
};

TEST(ReverseProxy, TheShippedNginxSitePassesRequestsSocketsAndTheRealAddress) {
  if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  TestServer srv("[registration]\nopen = true\n");
  TestCA ca;
  const TestCA::Issued pair = ca.issue({"chat.example.org"});
  srv.dir().write("proxy-cert.pem", pair.certPem);
  srv.dir().write("proxy-key.pem", pair.keyPem);
  ca.writeCert(srv.dir().path() / "ca.pem");
  // Declared after srv, so destroyed before it: nginx stops while its directory and upstream still
  // exist.
  Nginx nginx(srv.dir(), srv.port(), (srv.dir().path() / "proxy-cert.pem").string(),
              (srv.dir().path() / "proxy-key.pem").string());

  // From now on the test's requests go through nginx, from 127.0.0.5.
  TlsClient viaProxy{(srv.dir().path() / "ca.pem").string(), "chat.example.org"};
  viaProxy.port = nginx.httpsPort();
  viaProxy.sourceAddress = "127.0.0.5";
  srv.useTLS(viaProxy);
  HttpResponse health;
  // nginx may not be listening yet. A thrown exception is followed by a 25 ms pause, so 200 tries
  // allow about 5 s of waiting; an answer other than 200 is retried at once.
  for (int i = 0; i < 200 && health.status != 200; ++i) {
    try {
      health = srv.get("/api/health");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_EQ(health.status, 200) << nginx.errors();
  EXPECT_EQ(health.header("strict-transport-security"), "max-age=31536000");

  // A login through the proxy with a forged header: zerv records the
  // address nginx saw, not the one the client claimed.
  Key key;
  // Sent with both login steps, so the result does not hang on which of them stores the address.
  const Headers forged{{"X-Forwarded-For", "203.0.113.7"}};
  auto ch = challenge(srv, key.publicKey(), "alice", "", forged);
  ASSERT_EQ(ch.status, 200) << ch.body;
  auto verified = answer(srv, key, nonceOf(ch), forged);
  ASSERT_EQ(verified.status, 200) << verified.body;
  Session alice = sessionOf(verified, key);
  SqlFile db(srv.dbPath());
  EXPECT_EQ(db.one("SELECT last_ip FROM users WHERE id = '" + alice.userID + "'"), "127.0.0.5");

  // The WebSocket upgrade passes, and events come back through nginx.
  WsClient::Options o;
  o.token = alice.accessToken;
  o.tls = viaProxy;
  o.sourceAddress = viaProxy.sourceAddress;
  WsClient ws(nginx.httpsPort(), o);
  EXPECT_TRUE(ws.waitFor("presence.update"));
  ws.send(R"({"type":"typing.start","payload":{"channel_id":"c1"}})");
  auto bob = registerUser(srv, "bob");
  WsClient::Options ob = o;
  ob.token = bob.accessToken;
  WsClient bobWs(nginx.httpsPort(), ob);
  EXPECT_TRUE(ws.waitFor("presence.update")) << "alice sees bob arrive through the proxy";

  // Its plain-HTTP side sends everything to HTTPS.
  const std::string redirect =
      rawExchange(nginx.httpPort(),
                  "GET /app/?x=1 HTTP/1.1\r\nHost: chat.example.org\r\nConnection: close\r\n\r\n");
  // The Location has no port although nginx listens on a free one here, so the header is read and
  // not followed.
  EXPECT_EQ(redirect.rfind("HTTP/1.1 301", 0), 0u) << redirect;
  EXPECT_NE(redirect.find("Location: https://chat.example.org/app/?x=1"), std::string::npos)
      << redirect;
}

}  // namespace
