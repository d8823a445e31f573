// zerv: start-up, shutdown and the periodic jobs.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "config/config.h"
#include "database/database.h"
#include "database/queries/dms.h"
#include "database/queries/settings.h"
#include "handlers/deps.h"
#include "handlers/storage.h"
#include "handlers/router.h"
#include "http/server.h"
#include "middleware/ratelimit.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/periodic.h"
#include "ws/hub.h"

using namespace zerv;

int main(int argc, char** argv) {
  util::TuneAllocator();
  // Signals are taken by sigwait below; block them before any thread starts
  // so that every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const std::string cfgPath = argc > 1 ? argv[1] : "zerv.toml";
  auto loaded = Load(cfgPath);
  if (!loaded) fatal("Failed to load config: " + loaded.message());
  Config cfg = std::move(*loaded);

  if (!isUsableJWTSecret(cfg.auth.jwt_secret)) fatal("Please set a proper jwt_secret in zerv.toml");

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

  auto hub = std::make_shared<ws::Hub>();
  hub->Run();
  // After a storm of connections (100 or more within half a second) has
  // settled, the memory it used goes back to the system.
  util::BurstTrimmer trimmer([&hub] { return hub->ConnectionChurn(); }, 100);
  PeriodicJob trimJob(std::chrono::milliseconds(500), [&trimmer] { trimmer.tick(); });

  // Hourly, from one hour after start: drop ciphertext nobody fetched in 30 days.
  DMQueries dmCleanup(database);
  PeriodicJob dmJob(std::chrono::hours(1), [&dmCleanup] {
    auto n = dmCleanup.DeletePendingOlderThan(30);
    if (n.ok() && *n > 0) logf("Cleaned up {} old pending DM messages", *n);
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
  deps->StorageMaxMB = cfg.uploads.storage_max_mb;
  deps->ChannelHistoryLimit = cfg.uploads.channel_history_limit;
  deps->GameServersEnabled = gameServersEnabled;
  // Tests shorten the WebSocket ping interval to see vanished peers dropped quickly.
  if (const char* ping = std::getenv("ZERV_TEST_WS_PING_MS"); ping && *ping) {
    deps->WSOptions.pingInterval = std::chrono::milliseconds(std::atoll(ping));
    deps->WSOptions.pongWait = std::chrono::milliseconds(std::atoll(ping));
  }

  // Hourly, from one hour after start: trim histories and bound the uploads
  // directory by the limits of that moment. Tests shorten the interval.
  std::chrono::milliseconds storageInterval = std::chrono::hours(1);
  if (const char* ms = std::getenv("ZERV_TEST_STORAGE_JOB_MS"); ms && *ms)
    storageInterval = std::chrono::milliseconds(std::atoll(ms));
  PeriodicJob storageJob(storageInterval, [&deps] { runStorageJob(*deps); });

  auto router = NewRouter(*deps);

  ServerOptions sopts;
  sopts.host = cfg.server.host;
  sopts.port = static_cast<uint16_t>(cfg.server.port);
  // A network thread per core, and as many workers: their work is short
  // (SQLite in WAL mode, bounded queues), and on a small box every extra
  // worker only adds wake-ups and context switches (measured: 2 workers on
  // 2 cores carry a third more authenticated reads than 8).
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  sopts.ioThreads = cores;
  sopts.workerThreads = std::max(2, cores);
  HttpServer server(sopts, router, limiter);

  const std::string addr = cfg.server.host + ":" + std::to_string(cfg.server.port);
  logf("ZERV server starting on {}", addr);
  logf("Server name: {}", deps->ServerName.get());

  if (cfg.server.port < 0 || cfg.server.port > 65535)
    fatal("Server failed: listen tcp " + addr + ": address " + std::to_string(cfg.server.port) +
          ": invalid port");
  if (auto st = server.listen(); !st) fatal("Server failed: " + st.message());
  server.start();

  int sig = 0;
  sigwait(&sigs, &sig);
  logLine("Shutting down...");
  server.shutdown(std::chrono::seconds(5));
  logLine("Server stopped");
  deps->AuditBackground.flush();
  database->Close();
  std::_Exit(0);
}
