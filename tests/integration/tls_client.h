// TLS for integration tests: a certificate authority made in the test, the
// certificates it issues, and an HTTPS client. A TestServer told useTLS()
// sends every request of the other helpers (auth_client, ...) over HTTPS,
// and WsClient::Options::tls upgrades over it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zt {

struct HttpResponse;

// What a test client trusts and asks for.
struct TlsClient {
  std::string caFile;                    // PEM of the authority to trust
  std::string serverName = "localhost";  // SNI and the name the certificate must carry
  bool verify = true;                    // false: any certificate will do (an expired one, say)
  int port = 0;  // for TestServer::useTLS: another port (a proxy) instead of the server's
  std::string sourceAddress = "127.0.0.1";
};

// A certificate authority of its own (EC P-256), valid for a day.
class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // Writes the authority's certificate (PEM) to `path`.
  void writeCert(const std::filesystem::path& path) const;

  struct Issued {
    std::string certPem;  // the leaf, then (withIntermediate) the intermediate
    std::string keyPem;
    std::string fingerprint;  // SHA-256 of the leaf, lowercase hex
  };
  // A server certificate for `names` (DNS names, or IPv4 addresses), valid
  // from `from` to `until` relative to now.
  Issued issue(const std::vector<std::string>& names,
               std::chrono::seconds from = std::chrono::hours(-1),
               std::chrono::seconds until = std::chrono::hours(24),
               bool withIntermediate = false) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One HTTPS exchange on a fresh connection (Connection: close).
HttpResponse httpsRequest(int port, const TlsClient& tls, const std::string& method,
                          const std::string& target, const std::string& body = "",
                          const std::map<std::string, std::string>& headers = {});

struct Handshake {
  bool ok = false;
  std::string error;        // why it failed
  std::string fingerprint;  // of the leaf the server presented
  std::string alpn;         // protocol agreed on, empty when none
  std::string version;      // "TLSv1.3", ...
  int chainLength = 0;      // certificates the server sent
};
// A TLS handshake and nothing more; `maxVersion`/`alpn` as the client offers them
// (0: any version; empty: no ALPN).
Handshake tlsHandshake(int port, const TlsClient& tls, int maxVersion = 0,
                       const std::vector<std::string>& alpn = {});

}  // namespace zt
