// zerv: start-up, shutdown and the periodic jobs.
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "auth/cleanup.h"
#include "config/config.h"
#include "config/turn_urls.h"
#include "database/database.h"
#include "database/queries/dms.h"
#include "database/queries/settings.h"
#include "handlers/deps.h"
#include "handlers/router.h"
#include "handlers/storage.h"
#include "http/server.h"
#include "middleware/ratelimit.h"
#include "ops/metrics.h"
#include "ops/startup_hints.h"
#include "tls/acme_service.h"
#include "tls/certificates.h"
#include "uploads/files.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/periodic.h"
#include "util/process.h"
#include "ws/hub.h"

using namespace zerv;

namespace {

// The CPUs this process may run on (taskset, a cpuset or systemd's
// CPUAffinity confine it to fewer than the machine has): threads for CPUs
// it cannot use would only add context switches.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

int main(int argc, char** argv) {
  util::TuneAllocator();
  // Signals are taken by sigwait below; block them before any thread starts
  // so that every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);  // reloads the TLS certificate
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (or a full quota) must fail the one write with EFBIG,
  // not kill the whole server.
  std::signal(SIGXFSZ, SIG_IGN);

  const std::string cfgPath = argc > 1 ? argv[1] : "zerv.toml";
  ops::installStartupHints(cfgPath);
  auto loaded = Load(cfgPath);
  if (!loaded) fatal("Failed to load config: " + loaded.message());
  Config cfg = std::move(*loaded);

  if (!isUsableJWTSecret(cfg.auth.jwt_secret)) fatal("Please set a proper jwt_secret in zerv.toml");
  if (std::string problem = turnConfigProblem(cfg.server); !problem.empty()) fatal(problem);

  // HTTPS: a pair from files must load now, or the server does not start
  // (an expired one only warns, so the owner can still reach the server).
  // With ACME the holder starts empty and the client fills it; until then
  // HTTPS connections are closed.
  std::shared_ptr<tls::Certificates> certificates;
  if (cfg.tls.enabled()) {
    if (cfg.tls.filesConfigured() && cfg.tls.acmeConfigured())
      fatal("Failed to load TLS certificate: [tls] sets both certificate files and acme_domains");
    certificates = std::make_shared<tls::Certificates>();
    if (cfg.tls.filesConfigured()) {
      if (cfg.tls.cert_file.empty() || cfg.tls.key_file.empty())
        fatal("Failed to load TLS certificate: [tls] cert_file and key_file must both be set");
      if (auto st = certificates->reload(cfg.tls.cert_file, cfg.tls.key_file); !st)
        fatal("Failed to load TLS certificate: " + st.message());
    }
  }

  auto opened = db::DB::Open(cfg.database.path);
  if (!opened) fatal("Failed to open database: " + opened.message());
  std::shared_ptr<db::DB> database = *opened;
  if (auto st = database->Migrate(); !st) fatal("Failed to run migrations: " + st.message());
  if (auto st = database->SeedDefaults(); !st) fatal("Failed to seed defaults: " + st.message());

  auto settings = std::make_unique<SettingsQueries>(database);
  applyRuntimeSettings(cfg, [&](std::string_view key) { return settings->Get(key, ""); });
  std::string serverIconURL = settings->Get("server_icon_url", "");

  auto jwtService =
      std::make_unique<auth::JWTService>(cfg.auth.jwt_secret, cfg.auth.access_token_ttl);
  // Access tokens ended before a restart (logout, timeout) stay ended.
  auto cutoffs = TokenCutoffQueries(database).All();
  if (!cutoffs) fatal("Failed to read ended sessions: " + cutoffs.message());
  for (const auto& [userID, notBefore] : *cutoffs) jwtService->RestoreCutoff(userID, notBefore);

  auto hub = std::make_shared<ws::Hub>();
  hub->Run();
  // After a storm of connections (100 or more within half a second) has
  // settled, the memory it used goes back to the system.
  util::BurstTrimmer trimmer([&hub] { return hub->ConnectionChurn(); }, 100);
  PeriodicJob trimJob(std::chrono::milliseconds(500), [&trimmer] { trimmer.tick(); });

  // [ops] Warn about an uploads directory the server cannot write, and start
  // the opt-in metrics listener (its own address, never the public one).
  ops::warnIfUploadsDirUnwritable(cfg.uploads.dir);
  std::unique_ptr<ops::MetricsServer> metrics;
  if (cfg.metrics.enabled) {
    auto started = ops::MetricsServer::Start(cfg.metrics, hub, cfg.uploads.dir);
    if (!started) fatal("Metrics server failed: " + started.message());
    metrics = std::move(*started);
    logf("Metrics listening on {}:{}", cfg.metrics.host, metrics->port());
  }

  // Hourly, from one hour after start: drop ciphertext nobody fetched in 30 days.
  DMQueries dmCleanup(database);
  PeriodicJob dmJob(std::chrono::hours(1), [&dmCleanup] {
    auto n = dmCleanup.CleanupOldPending(30);
    if (n.ok() && *n > 0) logf("Cleaned up {} old pending DM messages", *n);
  });

  // [hostile] Hourly, from one hour after start: remove login challenges and
  // refresh tokens that expired. Tests shorten the interval.
  std::chrono::milliseconds loginCleanupInterval = std::chrono::hours(1);
  if (const char* ms = std::getenv("ZERV_TEST_LOGIN_CLEANUP_MS"); ms && *ms)
    loginCleanupInterval = std::chrono::milliseconds(std::atoll(ms));
  PeriodicJob loginCleanupJob(loginCleanupInterval, [database] {
    auto n = auth::RemoveExpiredLogins(database, Time::now());
    if (n.challenges > 0 || n.refreshTokens > 0)
      logf("Cleaned up {} expired login challenges and {} expired refresh tokens", n.challenges,
           n.refreshTokens);
  });

  auto limiter = std::make_shared<RateLimiter>(static_cast<int>(cfg.ratelimit.burst),
                                               cfg.ratelimit.requests_per_second);

  bool gameServersEnabled = cfg.gameservers.enabled;
  if (auto v = parseSettingBool(settings->Get("game_servers_enabled", ""))) gameServersEnabled = *v;

  auto deps = std::make_unique<Deps>(database);
  deps->Hub = hub;
  deps->DBPath = cfg.database.path;
  deps->JWTService = std::move(jwtService);
  deps->RefreshTTL = cfg.auth.refresh_token_ttl;
  deps->ChallengeTTL = cfg.auth.challenge_ttl;
  deps->OpenReg = cfg.registration.open;
  deps->UploadsDir = cfg.uploads.dir;
  deps->MaxUploadSize = cfg.uploads.max_size_mb * 1048576;
  deps->AllowedTypes = cfg.uploads.allowed_types;
  deps->ServerName.set(cfg.server.name);
  deps->ServerDesc.set(cfg.server.description);
  deps->ServerIconURL.set(serverIconURL);
  deps->SourceURL = cfg.server.source_url;
  deps->StunURL = cfg.server.stun_url;
  deps->TurnURLs = cfg.server.turn_urls;
  deps->TurnSecret = cfg.server.turn_secret;
  if (!deps->TurnURLs.empty())
    logf("TURN relays handed to clients: {}", fmt::join(deps->TurnURLs, ", "));
  deps->StorageMaxMB = cfg.uploads.storage_max_mb;
  deps->ChannelHistoryLimit = cfg.uploads.channel_history_limit;
  deps->MemberQuotaMB = cfg.uploads.member_quota_mb;
  // Tests shorten the life of resumable uploads to see them expire.
  if (const char* ms = std::getenv("ZERV_TEST_UPLOAD_SESSION_MS"); ms && *ms)
    deps->UploadSessionLife = std::chrono::milliseconds(std::atoll(ms));
  deps->GameServersEnabled = gameServersEnabled;
  // [hostile] Unfinished uploads of an earlier run have no session left to
  // finish them: the upload sweep removes them once they are as old as an
  // expired session would be.
  deps->Uploads.SetOrphanDir(cfg.uploads.dir + "/" + std::string(kUploadsTmp),
                             std::chrono::minutes(30));
  deps->WSOptions.maxPerUser =
      static_cast<size_t>(std::max<int64_t>(0, cfg.server.max_connections_per_user));
  // Tests shorten the WebSocket ping interval to see vanished peers dropped quickly.
  if (const char* ping = std::getenv("ZERV_TEST_WS_PING_MS"); ping && *ping) {
    deps->WSOptions.pingInterval = std::chrono::milliseconds(std::atoll(ping));
    deps->WSOptions.pongWait = std::chrono::milliseconds(std::atoll(ping));
  }

  // Test-only: shorter time limits for host programs (ip, wg, docker's quick
  // commands), so that a hung program's error is seen without a long wait.
  std::optional<std::chrono::milliseconds> commandLimit;
  if (const char* ms = std::getenv("ZERV_TEST_COMMAND_LIMIT_MS"); ms && *ms)
    commandLimit = std::chrono::milliseconds(std::atoll(ms));

  // ---- LAN parties: the WireGuard manager and its keys, the hub's kick
  // action, the interface rebuilt from the stored peers, and a kick timer
  // for every member so each has the grace period to reconnect. ----
  std::string wgPrivateKey;
  if (cfg.lan.enabled) {
    wg::Manager::Options wopts;
    wopts.iface = cfg.lan.interface;
    wopts.port = cfg.lan.port;
    wopts.endpoint = cfg.lan.endpoint;
    wopts.subnet = cfg.lan.subnet;
    // Test-only: keeps the suite's hands off the host's forwarding switch.
    if (const char* fwd = std::getenv("ZERV_TEST_IP_FORWARD_PATH"); fwd && *fwd)
      wopts.ipForwardPath = fwd;
    if (commandLimit) wopts.commandTimeout = *commandLimit;
    deps->WG = std::make_unique<wg::Manager>(wopts);
    wgPrivateKey = settings->Get("wg_private_key", "");
    std::string wgPublicKey = settings->Get("wg_public_key", "");
    if (wgPrivateKey.empty() || wgPublicKey.empty()) {
      if (auto kp = wg::GenerateKeypair()) {
        wgPrivateKey = kp->PrivateKey;
        wgPublicKey = kp->PublicKey;
        (void)settings->Set("wg_private_key", wgPrivateKey);
        (void)settings->Set("wg_public_key", wgPublicKey);
        logLine("Generated new WireGuard server keypair");
      } else {
        wgPrivateKey.clear();
        wgPublicKey.clear();
        logLine("WARNING: Failed to generate WG keypair: " + kp.message());
      }
    }
    deps->WG->SetKeys(wgPrivateKey, wgPublicKey);
    logf("WireGuard LAN manager initialized (interface={}, port={})", cfg.lan.interface,
         cfg.lan.port);
  }
  // Game-server runner: built whether or not the feature is on, so that its
  // data directory and presets are always in place.
  gameserver::CommandLimits dockerLimits;
  if (commandLimit) dockerLimits.quick = *commandLimit;
  deps->GameServerMgr = std::make_shared<gameserver::Manager>(
      cfg.gameservers.data_dir, gameserver::PresetsDirFor(cfg.gameservers.data_dir), dockerLimits);
  if (!deps->GameServerMgr->DockerAvailable())
    logLine("WARNING: Docker not available, game server start/stop will not work");
  logf("Game server manager ready (data_dir={}, enabled={})", cfg.gameservers.data_dir,
       gameServersEnabled);
  // Test-only: a short grace period instead of five minutes.
  if (const char* kick = std::getenv("ZERV_TEST_LAN_KICK_MS"); kick && *kick)
    hub->SetLANKickDelay(std::chrono::milliseconds(std::atoll(kick)));
  hub->SetLANKickCallback(
      [d = deps.get()](const std::string& userID) { d->kickFromLANInBackground(userID); });
  if (deps->WG && !deps->WG->PublicKey().empty()) {
    if (auto stored = deps->LAN.GetAllActivePeers()) {
      std::vector<wg::PeerInfo> peers;
      for (auto& p : *stored) peers.push_back({std::move(p.PublicKey), std::move(p.AssignedIP)});
      if (auto st = deps->WG->RecoverInterface(wgPrivateKey, peers); !st)
        logLine("WARNING: WireGuard startup failed: " + st.message());
    }
  }
  if (auto members = deps->LAN.GetAllActiveMemberUserIDs(); members && !members->empty()) {
    for (const auto& id : *members) hub->StartLANKickTimer(id);
    logf("LAN: started kick timers for {} party members", members->size());
  }
  // Hourly, from one hour after start: trim histories and bound the uploads
  // directory by the limits of that moment. Tests shorten the interval.
  std::chrono::milliseconds storageInterval = std::chrono::hours(1);
  if (const char* ms = std::getenv("ZERV_TEST_STORAGE_JOB_MS"); ms && *ms)
    storageInterval = std::chrono::milliseconds(std::atoll(ms));
  PeriodicJob storageJob(storageInterval, [&deps] { runStorageJob(*deps); });

  // The web client: the built-in copy, or a directory while working on it.
  if (cfg.web.enabled) {
    if (cfg.web.dir.empty()) {
      deps->Web = web::Site::Embedded();
      logf("Web client at /app/ ({} built-in files)", deps->Web->fileCount());
    } else {
      deps->Web = web::Site::FromDirectory(cfg.web.dir);
      logf("Web client at /app/ from {}", cfg.web.dir);
      if (struct stat st; ::stat(cfg.web.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        logf("WARNING: web directory {} is not there yet; /app/ answers 404 until it is",
             cfg.web.dir);
    }
  }

  auto router = NewRouter(*deps);

  ServerOptions sopts;
  sopts.host = cfg.server.host;
  sopts.port = static_cast<uint16_t>(cfg.server.port);
  // A network thread per core, and as many workers: their work is short
  // (SQLite in WAL mode, bounded queues), and on a small box every extra
  // worker only adds wake-ups and context switches (measured: 2 workers on
  // 2 cores carry a third more authenticated reads than 8).
  const int cores = usableCores();
  sopts.ioThreads = cores;
  sopts.workerThreads = std::max(2, cores);
  // [hostile] Tests shorten the read and idle timeouts to see slow and silent
  // clients closed without waiting the production 15 and 60 seconds.
  if (const char* ms = std::getenv("ZERV_TEST_HTTP_READ_TIMEOUT_MS"); ms && *ms)
    sopts.readTimeout = std::chrono::milliseconds(std::atoll(ms));
  if (const char* ms = std::getenv("ZERV_TEST_HTTP_IDLE_TIMEOUT_MS"); ms && *ms)
    sopts.idleTimeout = std::chrono::milliseconds(std::atoll(ms));
  // Writes commit in groups (database/database): a writer waits for the
  // commit of its group, so more of them in flight means larger groups and
  // fewer commits. They get their own pool so that waiting never delays reads.
  sopts.writeWorkerThreads = 8;
  // The hottest short writes (messages, logins) go further: one thread runs
  // them back to back in one transaction per batch, so they share a commit
  // without waking each other.
  sopts.writeBatch.begin = [database] { database->beginBatch(); };
  sopts.writeBatch.writes = [database] { return database->batchWrites(); };
  sopts.writeBatch.end = [database] { return database->endBatch(); };
  sopts.tls = certificates;
  // ---- HTTPS by ACME: the challenge listener on http_port and the
  // certificate manager, which hands every new pair to the listener's
  // holder. Started before the main listener, so a stored certificate is
  // in use from the first handshake. ----
  std::unique_ptr<tls::AcmeService> acme;
  if (cfg.tls.acmeConfigured()) {
    tls::AcmeTimings timings;
    // Test-only: renewal checks and retries in milliseconds, not hours and minutes.
    if (const char* ms = std::getenv("ZERV_TEST_ACME_CHECK_MS"); ms && *ms)
      timings.checkInterval = std::chrono::milliseconds(std::atoll(ms));
    if (const char* ms = std::getenv("ZERV_TEST_ACME_RETRY_MS"); ms && *ms)
      timings.retryFirst = std::chrono::milliseconds(std::atoll(ms));
    auto started = tls::AcmeService::Start(
        cfg,
        [certs = certificates](const std::string& cert, const std::string& key) {
          return certs->reload(cert, key);
        },
        timings);
    if (!started) fatal("Failed to start ACME: " + started.message());
    acme = std::move(*started);
  }
  HttpServer server(sopts, router, limiter);
  // A renewed certificate on disk is taken without a restart: on SIGHUP
  // (below) and when the files change, looked at once a minute.
  std::optional<PeriodicJob> tlsWatch;
  if (certificates) {
    std::chrono::milliseconds watchInterval = std::chrono::minutes(1);
    if (const char* ms = std::getenv("ZERV_TEST_TLS_WATCH_MS"); ms && *ms)
      watchInterval = std::chrono::milliseconds(std::atoll(ms));
    tlsWatch.emplace(watchInterval, [certificates] { certificates->reloadIfChanged(); });
  }

  const std::string addr = cfg.server.host + ":" + std::to_string(cfg.server.port);
  logf("ZERV server starting on {}", addr);
  logf("Server name: {}", deps->ServerName.get());

  if (cfg.server.port < 0 || cfg.server.port > 65535)
    fatal("Server failed: listen tcp " + addr + ": address " + std::to_string(cfg.server.port) +
          ": invalid port");
  if (auto st = server.listen(); !st) fatal("Server failed: " + st.message());
  server.start();

  for (;;) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig != SIGHUP) break;
    if (!certificates) {
      logLine("SIGHUP: no TLS certificate to reload");
      continue;
    }
    logLine("SIGHUP: reloading the TLS certificate");
    if (auto st = certificates->reloadFiles(); !st && !certificates->ready())
      logLine("WARNING: TLS certificate reload failed: " + st.message());
  }
  logLine("Shutting down...");
  if (acme) acme->stop();
  if (deps->WG) deps->WG->DestroyInterface();
  server.shutdown(std::chrono::seconds(5));
  logLine("Server stopped");
  deps->AuditBackground.flush();
  deps->GameServerMgr->Shutdown();  // no log process outlives the server
  proc::KillAll();                  // nor a docker, ip or wg run still under way
  database->Close();
  std::_Exit(0);
}
