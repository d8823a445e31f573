// HTTPS by ACME as the server runs it: the plain-HTTP listener on
// [tls] http_port (challenges and redirects) and the certificate manager's
// thread, started together from the configuration.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "tls/acme.h"
#include "tls/http_redirect.h"
#include "util/result.h"

namespace zerv::tls {

// Test-only: shorter pauses than the production 12 hours and one minute.
struct AcmeTimings {
  std::optional<std::chrono::milliseconds> checkInterval;
  std::optional<std::chrono::milliseconds> retryFirst;
};

// Where the account key and certificates live: "acme" beside the database file.
std::string acmeStateDir(const Config& cfg);

class AcmeService {
 public:
  // Checks the [tls] ACME keys, binds http_port, hands a usable stored pair
  // to `install` at once, then starts the manager. The error is what start-up
  // reports as fatal.
  static Result<std::unique_ptr<AcmeService>> Start(const Config& cfg, InstallCertificate install,
                                                    const AcmeTimings& timings = {});
  ~AcmeService();  // the manager stops first, then the listener

  uint16_t httpPort() const { return listener_->port(); }
  // Asks the manager's thread to end; returns at once.
  void stop() { manager_->stop(); }

 private:
  AcmeService() = default;
  std::shared_ptr<ChallengeResponder> challenges_;
  std::unique_ptr<HttpRedirectServer> listener_;
  std::unique_ptr<AcmeManager> manager_;
};

}  // namespace zerv::tls
