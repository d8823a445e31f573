/*
 * Turns the server configuration into a running ACME setup. The manager and the plain-HTTP
 * listener share one ChallengeResponder, through which the manager's pending challenges reach the
 * listener that answers them.
 */
#include "tls/acme_service.h"

#include <filesystem>

#include "util/log.h"

namespace zerv::tls {

std::string acmeStateDir(const Config& cfg) {
  // "data/z.db" gives "data/acme"; a bare "z.db" has an empty parent and gives "./acme".
  std::filesystem::path dir = std::filesystem::path(cfg.database.path).parent_path();
  if (dir.empty()) dir = ".";
  return (dir / "acme").string();
}

AcmeService::~AcmeService() {
  // Waits for the manager's thread while the listener can still answer its challenges, whatever
  // the order of the members.
  manager_.reset();
}

Result<std::unique_ptr<AcmeService>> AcmeService::Start(const Config& cfg,
                                                        InstallCertificate install,
                                                        const AcmeTimings& timings) {
  AcmeOptions opts;
  opts.domains = cfg.tls.acme_domains;
  opts.email = cfg.tls.acme_email;
  opts.directoryURL = cfg.tls.acme_directory;
  opts.caFile = cfg.tls.acme_ca_file;
  opts.stateDir = acmeStateDir(cfg);
  if (timings.checkInterval) opts.checkInterval = *timings.checkInterval;
  if (timings.retryFirst) opts.retryFirst = *timings.retryFirst;

  std::unique_ptr<AcmeService> svc(new AcmeService());
  svc->challenges_ = std::make_shared<ChallengeResponder>();
  auto manager = AcmeManager::Create(std::move(opts), svc->challenges_, install);
  if (!manager) return manager.error();
  svc->manager_ = std::move(*manager);

  RedirectOptions ropts;
  ropts.host = cfg.server.host;
  ropts.port = cfg.tls.http_port;
  ropts.httpsPort = cfg.server.port;
  // Must be listening before start() below, since the thread checks at once and an order needs its
  // challenges answered.
  auto listener = HttpRedirectServer::Start(ropts, svc->challenges_);
  if (!listener) return Error{"http_port: " + listener.message()};
  svc->listener_ = std::move(*listener);
  logf("ACME: answering challenges and redirecting to HTTPS on {}:{}", cfg.server.host,
       svc->listener_->port());

  svc->manager_->installStored();
  svc->manager_->start();
  return svc;
}

}  // namespace zerv::tls
