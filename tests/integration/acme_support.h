// ACME end to end: Debian's pebble (the ACME test server) and
// pebble-challtestsrv (its DNS) started on loopback with free ports, pebble's
// own listener presenting a certificate of an authority made in the test.
#pragma once

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "http/client.h"
#include "tls_client.h"

namespace zt {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A program of the test's own (pebble, its DNS), killed at the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::filesystem::path& cwd, const std::filesystem::path& logFile)
      : log_(logFile) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) _exit(127);
      const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string log() const { return slurp(log_); }
  bool waitForLog(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (log().find(needle) != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return log().find(needle) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  std::filesystem::path log_;
  mutable int pid_ = -1;
};

// pebble with its DNS (pebble-challtestsrv) in a temporary directory, on
// loopback ports of their own. Names resolve to 127.0.0.1 unless set with
// setA. pebble validates HTTP-01 on `httpPort` (zerv's [tls] http_port).
class Pebble {
 public:
  struct Options {
    int httpPort = 0;
    long validitySeconds = 0;  // 0: pebble's default (years)
  };

  explicit Pebble(Options o) {
    listenPort_ = freePort();
    mgmtPort_ = freePort();
    dnsPort_ = freePort();
    dnsMgmtPort_ = freePort();
    const TestCA::Issued leaf = ca_.issue({"localhost", "127.0.0.1"});
    ca_.writeCert(dir_.path() / "ca.pem");
    dir_.write("cert.pem", leaf.certPem);
    dir_.write("key.pem", leaf.keyPem);
    std::string cfg = "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(listenPort_) +
                      "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(mgmtPort_) +
                      "\",\"certificate\":\"cert.pem\",\"privateKey\":\"key.pem\",\"httpPort\":" +
                      std::to_string(o.httpPort) + ",\"tlsPort\":" + std::to_string(freePort()) +
                      ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false";
    if (o.validitySeconds > 0)
      cfg += ",\"certificateValidityPeriod\":" + std::to_string(o.validitySeconds);
    cfg += "}}";
    dir_.write("pebble.json", cfg);
    const std::string dns = "127.0.0.1:" + std::to_string(dnsPort_);
    dnsServer_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/pebble-challtestsrv", "-defaultIPv4", "127.0.0.1",
                                 "-defaultIPv6", "", "-dns01", dns, "-http01", "", "-https01", "",
                                 "-tlsalpn01", "", "-management",
                                 "127.0.0.1:" + std::to_string(dnsMgmtPort_)},
        std::map<std::string, std::string>{}, dir_.path(), dir_.path() / "challtestsrv.log");
    if (!dnsServer_->waitForLog("Starting management server"))
      throw std::runtime_error("pebble-challtestsrv did not start:\n" + dnsServer_->log());
    pebble_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/pebble", "-config", "pebble.json", "-dnsserver", dns},
        std::map<std::string, std::string>{{"PEBBLE_VA_NOSLEEP", "1"}}, dir_.path(),
        dir_.path() / "pebble.log");
    if (!pebble_->waitForLog("Listening on: "))
      throw std::runtime_error("pebble did not start:\n" + pebble_->log());
  }

  std::string directoryURL() const {
    return "https://127.0.0.1:" + std::to_string(listenPort_) + "/dir";
  }
  std::string caFile() const { return (dir_.path() / "ca.pem").string(); }
  // pebble's root (rootPEM) in a file, for clients of the certificates it issues.
  std::string rootFile() const {
    dir_.write("root.pem", rootPEM());
    return (dir_.path() / "root.pem").string();
  }
  std::string log() const { return pebble_->log(); }

  // The root that pebble made at start and signs every chain with.
  std::string rootPEM() const {
    zerv::http::ClientOptions o;
    o.caFile = caFile();
    auto client = zerv::http::HttpsClient::Create(o);
    if (!client) throw std::runtime_error(client.message());
    auto r =
        (*client)->request("GET", "https://127.0.0.1:" + std::to_string(mgmtPort_) + "/roots/0");
    if (!r || r->status != 200)
      throw std::runtime_error("pebble's root: " + (r ? r->body : r.message()));
    return r->body;
  }

  // Answers A queries for the name with the address from now on (add-a
  // adds to the name's addresses, so the old ones go first).
  void setA(const std::string& host, const std::string& address) const {
    auto cleared = httpRequest(dnsMgmtPort_, "POST", "/clear-a", "{\"host\":\"" + host + "\"}", {});
    if (cleared.status != 200)
      throw std::runtime_error("clear-a: " + std::to_string(cleared.status));
    auto r = httpRequest(dnsMgmtPort_, "POST", "/add-a",
                         "{\"host\":\"" + host + "\",\"addresses\":[\"" + address + "\"]}", {});
    if (r.status != 200) throw std::runtime_error("add-a: " + std::to_string(r.status));
  }

 private:
  TempDir dir_;
  TestCA ca_;
  int listenPort_ = 0, mgmtPort_ = 0, dnsPort_ = 0, dnsMgmtPort_ = 0;
  std::unique_ptr<Child> dnsServer_, pebble_;
};

// SHA-256 of the first certificate of a PEM chain, lowercase hex (as
// tlsHandshake reports the leaf a server presents).
inline std::string leafFingerprint(const std::string& chainPEM) {
  BIO* b = BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size()));
  X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (leaf == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(leaf, EVP_sha256(), md, &len);
  X509_free(leaf);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace zt
