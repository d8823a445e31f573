// ACME end to end: a certificate authority made in the test, Debian's pebble
// (the ACME test server) and pebble-challtestsrv (its DNS) started on
// loopback with free ports, and a TLS probe of what a listener presents.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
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

// A throwaway authority (P-256) that issues the certificate pebble's own
// listener presents.
class TestCA {
 public:
  TestCA() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zerv test CA"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_set_pubkey(cert_, key_);
    addExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert_, key_, EVP_sha256());
  }
  ~TestCA() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  std::string certPEM() const {
    return pem([&](BIO* b) { PEM_write_bio_X509(b, cert_); });
  }

  // A leaf for localhost and 127.0.0.1: {certificate PEM, key PEM}.
  std::pair<std::string, std::string> issueLocalhost() const {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 2);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(cert_));
    X509_set_pubkey(c, key);
    addExt(cert_, c, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExt(cert_, c, NID_ext_key_usage, "serverAuth");
    X509_sign(c, key_, EVP_sha256());
    auto out =
        std::make_pair(pem([&](BIO* b) { PEM_write_bio_X509(b, c); }), pem([&](BIO* b) {
                         PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                       }));
    X509_free(c);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  static void addExt(X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(subject, ext, -1);
    X509_EXTENSION_free(ext);
  }
  template <class F>
  static std::string pem(F write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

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
    const auto [cert, key] = ca_.issueLocalhost();
    dir_.write("ca.pem", ca_.certPEM());
    dir_.write("cert.pem", cert);
    dir_.write("key.pem", key);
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

// What a TLS listener presents to a client asking for `serverName`.
struct Presented {
  std::string error;      // the handshake's failure, empty when it succeeded
  bool verified = false;  // chained to `rootPEM` and named serverName
  std::string leafPEM;    // the leaf certificate
};

inline Presented presentedCertificate(int port, const std::string& serverName,
                                      const std::string& rootPEM) {
  Presented out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* rb = BIO_new_mem_buf(rootPEM.data(), static_cast<int>(rootPEM.size()));
  X509* root = PEM_read_bio_X509(rb, nullptr, nullptr, nullptr);
  BIO_free(rb);
  if (root != nullptr) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
    X509_free(root);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the result is read below
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    out.error = "connect failed";
  } else {
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
    if (SSL_connect(ssl) != 1) {
      out.error = "handshake failed";
    } else {
      out.verified = SSL_get_verify_result(ssl) == X509_V_OK;
      if (X509* leaf = SSL_get1_peer_certificate(ssl)) {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, leaf);
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        out.leafPEM.assign(data, static_cast<size_t>(n));
        BIO_free(b);
        X509_free(leaf);
      }
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

// The first certificate of a PEM chain, as PEM_write_bio_X509 writes it.
inline std::string firstCertificate(const std::string& chainPEM) {
  const std::string end = "-----END CERTIFICATE-----\n";
  const size_t at = chainPEM.find(end);
  return at == std::string::npos ? std::string() : chainPEM.substr(0, at + end.size());
}

}  // namespace zt
