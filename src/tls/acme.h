// Certificates obtained and renewed by ACME (RFC 8555) with the HTTP-01
// challenge. The manager runs on a thread of its own: it reuses a stored
// certificate while it is far enough from its expiry, otherwise orders one
// (account, order, authorizations, challenge, finalize, download), writes it
// under its state directory and hands it to the TLS listener. Failures are
// retried with a growing pause. Every step is one log line; keys, nonces
// and signatures never appear in one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.h"

namespace zerv::http {
class HttpsClient;
}

namespace zerv::tls {

// The key authorizations of the HTTP-01 challenges under way, answered by
// the plain-HTTP listener at /.well-known/acme-challenge/{token}.
class ChallengeResponder {
 public:
  void put(const std::string& token, const std::string& keyAuthorization);
  void remove(const std::string& token);
  std::optional<std::string> find(std::string_view token) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> pending_;
};

struct AcmeOptions {
  std::vector<std::string> domains;
  std::string email;         // contact; empty: none
  std::string directoryURL;  // https://
  std::string caFile;        // trust for the directory's server; empty: the system's store
  std::string stateDir;      // account key, certificate and its key (created 0700)
  std::chrono::milliseconds checkInterval = std::chrono::hours(12);
  std::chrono::milliseconds retryFirst = std::chrono::minutes(1);
  std::chrono::milliseconds retryMax = std::chrono::hours(6);
  // How long one order may wait for its authorizations and certificate.
  std::chrono::milliseconds orderTimeout = std::chrono::minutes(5);
};

// Hands a freshly written pair (certificate chain, key; PEM files) to the
// TLS listener. An error keeps the pair on disk and counts as a failed
// attempt.
using InstallCertificate =
    std::function<Status(const std::string& certPath, const std::string& keyPath)>;

class AcmeManager {
 public:
  // Checks the options (domains, e-mail, directory URL), loads the trust
  // store and creates the state directory. Starts nothing.
  static Result<std::unique_ptr<AcmeManager>> Create(AcmeOptions opts,
                                                     std::shared_ptr<ChallengeResponder> responder,
                                                     InstallCertificate install);
  ~AcmeManager();  // stops the thread and waits for it
  AcmeManager(const AcmeManager&) = delete;
  AcmeManager& operator=(const AcmeManager&) = delete;

  std::string certPath() const;  // chain, leaf first
  std::string keyPath() const;
  std::string accountKeyPath() const;

  // Hands the stored pair to the listener when it can be served now: both
  // files parse, the key is the certificate's, the certificate names every
  // domain and has not expired. Logs what it found. Call before start().
  void installStored();

  // Starts the thread: it checks at once, then every check interval.
  void start();
  // Asks the thread to end (a request under way finishes within its time
  // limits); returns at once.
  void stop();

  struct Impl;

 private:
  explicit AcmeManager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- pieces with rules of their own (tests) ----

// How long before its expiry a certificate is renewed: 30 days, or a third
// of its lifetime when that is shorter, so a short-lived certificate is not
// renewed again at every check.
std::chrono::seconds renewalWindow(std::chrono::system_clock::time_point notBefore,
                                   std::chrono::system_clock::time_point notAfter);

// The pause before the given failed attempt (1 = the first failure):
// first, doubled each time, never above max.
std::chrono::milliseconds retryPause(int failures, std::chrono::milliseconds first,
                                     std::chrono::milliseconds max);

// A Retry-After value: delay-seconds or an HTTP date (IMF-fixdate), as a
// delay from now; nullopt when it is neither.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// Whether the name can be ordered with HTTP-01: a DNS name of letters,
// digits and hyphens in dot-separated labels (no wildcard, no address).
bool isOrderableDomain(std::string_view name);

}  // namespace zerv::tls
