// Game-server routes: create, delete, start, stop, restart, statistics, the
// file manager, Docker status and installation, and the log-and-console socket.
// Starts and restarts answer at once; their work runs in a background task that
// announces the outcome with a "gameserver.status" event.
#include "handlers/gameservers.h"

#include <unistd.h>

#include <boost/describe.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "auth/middleware.h"
#include "database/uuid.h"
#include "gameserver/log_socket.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "http/multipart.h"
#include "util/log.h"
#include "util/process.h"
#include "util/response.h"
#include "util/validate.h"

namespace zerv {

namespace {

struct createGameServerRequest {
  std::string name;
  std::string preset;
};
// Boost.Describe sees only the members listed here, so a field added to the struct must be added
// to this list as well before reflection can find it.
BOOST_DESCRIBE_STRUCT(createGameServerRequest, (), (name, preset))

struct writeFileRequest {
  std::string path;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(writeFileRequest, (), (path, content))

struct mkdirRequest {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(mkdirRequest, (), (path))

struct statusResponse {
  std::string status;
};
// Answer types carry a writeJson overload, where the request types above are described for
// reflection; the key sent to clients is the literal here, not the member's name.
void writeJson(JsonWriter& w, const statusResponse& s) {
  w.beginObject().member("status", s.status).endObject();
}

// Body of the delete event: the row is gone by then, so the id is what clients get to drop the
// server from their lists.
struct idPayload {
  std::string id;
};
void writeJson(JsonWriter& w, const idPayload& p) {
  w.beginObject().member("id", p.id).endObject();
}

struct fileContentResponse {
  std::string content;
};
void writeJson(JsonWriter& w, const fileContentResponse& f) {
  w.beginObject().member("content", f.content).endObject();
}

constexpr std::string_view kNotEnabled = "game servers are not enabled";
// Start, stop and restart give this one text for both causes; routes that check nothing but the
// switch answer kNotEnabled.
constexpr std::string_view kNoDocker = "game servers are not enabled or Docker is not available";
constexpr std::string_view kNotFound = "game server not found";

// The && chain ends at the first failing step, whose exit status becomes the reported error. On a
// system without apt-get the shell yields 127, shown as "exit status 127".
const char* const kInstallScript =
    "apt-get update && apt-get install -y docker.io && systemctl enable --now docker";

// The package manager may take its time; a hung installation still ends.
constexpr auto kInstallLimit = std::chrono::minutes(30);

// For log lines: the first 12 characters, the length Docker's own listings show. substr clamps, so
// a shorter id comes back whole.
std::string shortID(const std::string& id) {
  return id.substr(0, 12);
}

}  // namespace

// Marks one game server as busy without waiting. On success the guard holds the mark until it is
// destroyed or reset; if the id is taken, the result is null and `holder` receives the running
// operation's word. A stop during a start thus finds "starting" and can answer "server is already
// starting".
GameServerLocks::Guard GameServerLocks::tryTake(const std::string& id, const std::string& what,
                                                std::string& holder) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry untouched, so a refused attempt never overwrites the word of
  // the operation that holds the id.
  auto [it, inserted] = busy_.emplace(id, what);
  if (!inserted) {
    holder = it->second;
    return nullptr;
  }
  // The pointer is just a non-null marker; the work is in the deleter, which ignores it and frees
  // the id. The deleter uses `this` and locks mu_ itself, so the lock table must outlive its
  // guards, and a guard must not be released while mu_ is held.
  return Guard(static_cast<void*>(this), [this, id](void*) {
    std::lock_guard l(mu_);
    busy_.erase(id);
  });
}

// The firewall rules that game servers other than `gsID` with a container
// still publish: stopping `gsID` must leave them open.
std::set<std::string> Deps::gameServerRulesInUse(const std::string& gsID) {
  std::set<std::string> rules;
  auto all = GameServerQ.GetAll();
  if (!all) return rules;
  for (const auto& g : *all) {
    // A server without a container publishes nothing, and `gsID` itself is left out because its
    // rules are the ones about to be closed.
    if (g.ID == gsID || g.ContainerID.empty()) continue;
    auto cfg = gameserver::ReadConfig(GameServerMgr->DataDir, g.ID);
    if (!cfg) continue;
    // The set merges duplicates: if two other servers publish the same rule it appears once, which
    // is enough to keep it open.
    for (auto& r : cfg->FirewallRules()) rules.insert(std::move(r));
  }
  return rules;
}

// Stops and removes the container (failures ignored).
void Deps::stopGameServerContainer(const GameServerInstance& g) {
  // No recorded container means nothing to stop here. Callers that must also clear a container
  // missing from the row call RemoveByName afterwards.
  if (g.ContainerID.empty()) return;
  (void)GameServerMgr->Stop(g.ContainerID, g.ID, gameServerRulesInUse(g.ID));
  (void)GameServerMgr->Remove(g.ContainerID);
}

// Finishes a start or restart in a detached thread. The instance and the guard are taken by value
// because the request returns long before the container is up; moving the guard in keeps the
// server busy for the whole start. `restart` tells that the caller has already removed the old
// container, and it also silences the log lines.
void Deps::runGameServerStart(GameServerInstance g, GameServerLocks::Guard guard, bool restart) {
  std::thread([this, g = std::move(g), guard = std::move(guard), restart]() mutable {
    // Clears a leftover container under this server's name before a new one is made;
    // RestartGameServer has done this itself before it gets here.
    if (!restart) (void)GameServerMgr->RemoveByName(g.ID);
    auto started = GameServerMgr->Start(g.ID);
    if (!started) {
      if (!restart) logf("Game server {} start failed: {}", g.ID, started.message());
      (void)GameServerQ.UpdateStatus(g.ID, "error", "", started.message());
      // The local copy repeats what was just written to the row, since it is the body of the event
      // below.
      g.Status = "error";
      g.ErrorMsg = started.message();
    } else {
      (void)GameServerQ.UpdateStatus(g.ID, "running", *started, "");
      g.Status = "running";
      // On success the result is the new container's id. It must reach the row, because stop,
      // delete, statistics and the log socket all work from the stored id.
      g.ContainerID = *started;
      g.ErrorMsg.clear();
    }
    // Released before the event: a client reacting to it may start or stop at once.
    guard.reset();
    // Sent for failure as well as success; the HTTP answer went out earlier, so this event is how
    // clients learn the outcome.
    publish(ws::NewEvent("gameserver.status", g));
    if (started && !restart) logf("Game server {} started (container={})", g.ID, shortID(*started));
  }).detach();
}

Response Deps::GetGameServerPresets(Request&) {
  return util::JSON(200, gameserver::ListPresets(GameServerMgr->PresetsDir));
}

// Lists the servers and corrects rows on the way: one marked running whose container has ended is
// answered and stored as stopped. If the rows cannot be read, the answer is an empty list with
// status 200.
Response Deps::GetGameServers(Request&) {
  auto all = GameServerQ.GetAll();
  std::vector<GameServerInstance> list;
  if (all) list = std::move(*all);
  for (auto& g : list) {
    // A "starting" row is left alone, as its background task will still set the outcome.
    if (g.Status != "running" || g.ContainerID.empty()) continue;
    if (GameServerMgr->IsRunning(g.ContainerID)) continue;
    // The container id stays in the row, so a later restart or delete can still remove the ended
    // container.
    g.Status = "stopped";
    g.ErrorMsg.clear();
    (void)GameServerQ.UpdateStatus(g.ID, "stopped", g.ContainerID, "");
  }
  return util::JSON(200, list);
}

Response Deps::CreateGameServer(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermAdministrator))
    return util::Error(403, "admin permission required");
  if (!GameServersEnabled) return util::Error(503, kNotEnabled);
  createGameServerRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  // The limit counts bytes after trimming, while the name is stored as sent: "  ab  " counts as 2
  // and keeps all 6.
  const size_t len = util::trimSpace(req.name).size();
  if (len == 0 || len > 64) return util::Error(400, "name must be 1-64 characters");

  GameServerInstance g;
  g.ID = newUUID();
  g.Name = req.name;
  g.Status = "stopped";
  g.CreatorID = caller->ID;
  const std::string preset = req.preset.empty() ? "minecraft" : req.preset;
  // The directory comes before the row, so no row exists without its files; if the insert then
  // fails, the directory is taken away again.
  if (!GameServerMgr->CreateServerDir(g.ID, preset))
    return util::Error(500, "failed to create server directory");
  if (!GameServerQ.Create(g)) {
    (void)GameServerMgr->DeleteServerDir(g.ID);
    return util::Error(500, "failed to create game server");
  }
  // Read back so that the answer and the event show the row as the database holds it. Should the
  // read fail, the values built above are sent instead.
  if (auto stored = GameServerQ.GetByID(g.ID)) g = std::move(*stored);
  publish(ws::NewEvent("gameserver.create", g));
  return util::JSON(201, g);
}

// Works with the game-server switch off too, so servers can still be cleared away then. Failures
// while removing the container, directory or row do not stop the later steps.
Response Deps::DeleteGameServer(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermAdministrator))
    return util::Error(403, "admin permission required");
  const std::string id(r.pathValue("id"));
  auto g = GameServerQ.GetByID(id);
  if (!g) return util::Error(404, kNotFound);
  std::string holder;
  // Taken before anything is torn down, so no start can create a container in a directory that is
  // being deleted. It is held until the function returns.
  auto guard = GameServerOps.tryTake(id, "deleting", holder);
  if (!guard) return util::Error(409, "server is already " + holder);
  stopGameServerContainer(*g);
  (void)GameServerMgr->RemoveByName(id);
  (void)GameServerMgr->DeleteServerDir(id);
  (void)GameServerQ.Delete(id);
  publish(ws::NewEvent("gameserver.delete", idPayload{id}));
  return util::OK();
}

Response Deps::StartGameServer(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermAdministrator))
    return util::Error(403, "admin permission required");
  if (!GameServersEnabled || !GameServerMgr->DockerAvailable()) return util::Error(503, kNoDocker);
  const std::string id(r.pathValue("id"));
  auto g = GameServerQ.GetByID(id);
  if (!g) return util::Error(404, kNotFound);
  // An early answer from the row as read. The guard and MarkStarting below decide for real,
  // because the status may change after this read.
  if (g->Status == "running" || g->Status == "starting")
    return util::Error(409, "server is already " + g->Status);
  std::string holder;
  auto guard = GameServerOps.tryTake(id, "starting", holder);
  if (!guard) return util::Error(409, "server is already " + holder);
  // The status check and the switch are one step in the database as well.
  auto switched = GameServerQ.MarkStarting(id);
  if (!switched) return util::Error(500, "failed to update game server");
  // The row did not switch, so it is read again to tell the two causes apart: deleted meanwhile is
  // 404, any other state is 409 with its current status.
  if (!*switched) {
    auto now = GameServerQ.GetByID(id);
    if (!now) return util::Error(404, kNotFound);
    return util::Error(409, "server is already " + now->Status);
  }
  g->Status = "starting";
  // Published before the thread is launched, so "starting" goes out ahead of "running" or "error".
  publish(ws::NewEvent("gameserver.status", *g));
  // Both arguments are moved from here; neither `g` nor `guard` may be used afterwards.
  runGameServerStart(std::move(*g), std::move(guard), false);
  return util::JSON(200, statusResponse{"starting"});
}

// Unlike start, this does its work within the request: the answer comes after the container has
// been stopped and removed. A server without a container is still set to "stopped", which also
// clears an old error.
Response Deps::StopGameServer(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermAdministrator))
    return util::Error(403, "admin permission required");
  if (!GameServersEnabled || !GameServerMgr->DockerAvailable()) return util::Error(503, kNoDocker);
  const std::string id(r.pathValue("id"));
  auto g = GameServerQ.GetByID(id);
  if (!g) return util::Error(404, kNotFound);
  std::string holder;
  auto guard = GameServerOps.tryTake(id, "stopping", holder);
  if (!guard) return util::Error(409, "server is already " + holder);
  stopGameServerContainer(*g);
  (void)GameServerQ.UpdateStatus(id, "stopped", "", "");
  // Freed before the event, so a client that reacts with a start is not refused as "already
  // stopping".
  guard.reset();
  g->Status = "stopped";
  publish(ws::NewEvent("gameserver.stop", *g));
  return util::JSON(200, statusResponse{"stopped"});
}

// Accepts any stored status, so it also brings up a server that is stopped or in error. The old
// container goes within the request and the new one starts in the background, under a single guard
// so that nothing can slip in between.
Response Deps::RestartGameServer(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermAdministrator))
    return util::Error(403, "admin permission required");
  if (!GameServersEnabled || !GameServerMgr->DockerAvailable()) return util::Error(503, kNoDocker);
  const std::string id(r.pathValue("id"));
  auto g = GameServerQ.GetByID(id);
  if (!g) return util::Error(404, kNotFound);
  std::string holder;
  auto guard = GameServerOps.tryTake(id, "starting", holder);
  if (!guard) return util::Error(409, "server is already " + holder);
  stopGameServerContainer(*g);
  (void)GameServerMgr->RemoveByName(id);
  (void)GameServerQ.UpdateStatus(id, "starting", "", "");
  // The row and event say "starting" while the HTTP answer says "restarting"; the background task
  // then reports "running" or "error" as after a plain start.
  g->Status = "starting";
  publish(ws::NewEvent("gameserver.status", *g));
  runGameServerStart(std::move(*g), std::move(guard), true);
  return util::JSON(200, statusResponse{"restarting"});
}

Response Deps::GameServerStats(Request& r) {
  if (!GameServersEnabled) return util::Error(503, kNotEnabled);
  auto g = GameServerQ.GetByID(std::string(r.pathValue("id")));
  if (!g) return util::Error(404, kNotFound);
  if (g->Status != "running" || g->ContainerID.empty())
    return util::Error(400, "server is not running");
  auto stats = GameServerMgr->Stats(g->ContainerID);
  if (!stats) return util::Error(500, "failed to get stats");
  return util::JSON(200, *stats);
}

// Permission, switch and existence checks shared by the file routes; the
// game server's id on success.
Result<std::string> Deps::gameServerFileAccess(Request& r, Response& refusal) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) {
    refusal = util::Error(401, "unauthorized");
  } else if (!requirePermission(*caller, PermAdministrator)) {
    refusal = util::Error(403, "admin permission required");
  } else if (!GameServersEnabled) {
    refusal = util::Error(503, kNotEnabled);
  } else {
    const std::string id(r.pathValue("id"));
    if (GameServerQ.GetByID(id)) return id;
    refusal = util::Error(404, kNotFound);
  }
  // The text is a mere failure marker: callers return `refusal`, which each failing branch above
  // has filled in.
  return Error{"refused"};
}

Response Deps::GameServerFiles(Request& r) {
  Response refusal;
  auto id = gameServerFileAccess(r, refusal);
  if (!id) return refusal;
  auto files = GameServerMgr->ListFiles(*id, r.queryValue("path"));
  if (!files) return util::Error(400, files.message());
  // An empty directory answers null.
  if (files->empty()) return util::RawJSON(200, "null");
  return util::JSON(200, *files);
}

Response Deps::GameServerFileContent(Request& r) {
  Response refusal;
  auto id = gameServerFileAccess(r, refusal);
  if (!id) return refusal;
  const std::string path = r.queryValue("path");
  if (path.empty()) return util::Error(400, "path required");
  auto content = GameServerMgr->ReadFile(*id, path);
  if (!content) return util::Error(400, content.message());
  // Bytes that are not UTF-8 become U+FFFD, so the answer stays valid JSON.
  return util::JSON(200, fileContentResponse{gameserver::toValidUTF8(*content)});
}

Response Deps::GameServerFileWrite(Request& r) {
  Response refusal;
  auto id = gameServerFileAccess(r, refusal);
  if (!id) return refusal;
  writeFileRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.path.empty()) return util::Error(400, "path required");
  // Only the path is required to be non-empty; empty content is passed on. The manager's refusals
  // reach the client as 400 with their own text.
  if (auto st = GameServerMgr->WriteFile(*id, req.path, req.content); !st)
    return util::Error(400, st.message());
  return util::OK();
}

namespace {

// The uploaded file goes into a temporary file beside its target, which it
// replaces only once the whole form has arrived.
class PendingSink final : public multipart::FileSink {
 public:
  // Takes over the pending file. Attaching another would destroy the one held before.
  void attach(gameserver::PendingFile f) { file_.emplace(std::move(f)); }
  bool attached() const { return file_.has_value(); }
  // Needs attach first, as the optional is not checked here; openFile attaches before it hands out
  // the sink.
  Status write(const char* data, size_t n) override { return file_->write(data, n); }
  Status commit() { return file_ ? file_->commit() : Status{}; }

 private:
  std::optional<gameserver::PendingFile> file_;
};

// Part headers and boundaries count too, so a file of exactly 52428800 bytes no longer fits.
constexpr int64_t kMaxGameServerUpload = 52428800;  // 50 MiB, the whole form

}  // namespace

// Streams a multipart form into a game server's directory. The reader asks openFile for a
// destination when it meets the file, writes through the sink, and the commit puts the file in
// place after the form has ended well.
Response Deps::GameServerFileUpload(Request& r) {
  Response refusal;
  auto id = gameServerFileAccess(r, refusal);
  if (!id) return refusal;
  constexpr std::string_view kTooLarge = "file too large (max 50MB)";
  if (!r.bodyReader) return util::Error(400, kTooLarge);
  // Must be set before reading starts, since the body is consumed as a stream and not measured
  // beforehand.
  r.bodyReader->setLimit(kMaxGameServerUpload);
  auto boundary = multipart::Boundary(r.header("Content-Type"));
  if (!boundary) return util::Error(400, kTooLarge);
  std::string dir = r.queryValue("path");
  std::string target;
  std::string openError;
  PendingSink sink;
  multipart::Options opts;
  opts.openFile = [&](const std::string& filename) -> Result<multipart::FileSink*> {
    // With path "mods" and file "a.jar" the target is "mods/a.jar"; an empty path or "." gives
    // plain "a.jar".
    target = (dir.empty() || dir == ".") ? filename : dir + "/" + filename;
    auto file = GameServerMgr->BeginFile(*id, target);
    if (!file) {
      // Kept aside because the Open case below answers with this text.
      openError = file.message();
      return file.status();
    }
    sink.attach(std::move(*file));
    // The sink is a local of this function and is merely lent to the reader, so it has to outlive
    // the Read call.
    return &sink;
  };
  multipart::Outcome res = multipart::Read(*r.bodyReader, *boundary, opts);
  if (res.ok() && !res.form.hasFile) return util::Error(400, "missing file");
  // Only a complete form replaces the file; otherwise the temporary file
  // goes with the sink and the old file stays.
  Status closed = res.ok() ? sink.commit() : Status{};
  if (res.ok() && closed.ok()) return util::OK();
  // Reached with kind Ok only if the commit failed; that case leaves the switch and answers with
  // the commit's own message.
  switch (res.kind) {
    case multipart::Outcome::Open:
      return util::Error(400, openError);
    case multipart::Outcome::Write:
      return util::Error(400, res.error);
    case multipart::Outcome::Malformed:
      return util::Error(400, kTooLarge);
    case multipart::Outcome::Ok:
      break;
  }
  return util::Error(400, closed.message());
}

Response Deps::GameServerFileDelete(Request& r) {
  Response refusal;
  auto id = gameServerFileAccess(r, refusal);
  if (!id) return refusal;
  const std::string path = r.queryValue("path");
  if (path.empty()) return util::Error(400, "path required");
  if (auto st = GameServerMgr->DeleteFile(*id, path); !st) return util::Error(400, st.message());
  return util::OK();
}

Response Deps::GameServerMkdir(Request& r) {
  Response refusal;
  auto id = gameServerFileAccess(r, refusal);
  if (!id) return refusal;
  mkdirRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.path.empty()) return util::Error(400, "path required");
  if (auto st = GameServerMgr->Mkdir(*id, req.path); !st) return util::Error(400, st.message());
  return util::OK();
}

Response Deps::DockerStatus(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!caller->IsOwner) return util::Error(403, "owner only");
  // Asked before the lock is taken, so a slow Docker does not hold up the install thread or other
  // status requests.
  const bool available = GameServerMgr->DockerAvailable();
  std::string body;
  JsonWriter w(body);
  w.beginObject().member("available", available);
  {
    // One lock around all the fields gives a picture of a single moment; the installer changes
    // them together under the same mutex.
    std::lock_guard lock(DockerInstall.mu);
    w.member("installing", DockerInstall.running);
    // Before any install and during one, these fields are absent. Once it has ended, an empty
    // install_error means success.
    if (DockerInstall.done) {
      w.member("install_done", true)
          .member("install_error", DockerInstall.error)
          .member("install_log", DockerInstall.log);
    }
  }
  w.endObject();
  return util::RawJSON(200, std::move(body));
}

Response Deps::InstallDocker(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!caller->IsOwner) return util::Error(403, "owner only");
  if (GameServerMgr->DockerAvailable()) return util::JSON(200, statusResponse{"already_installed"});
  {
    // Check and set happen under one lock, so of two simultaneous requests one launches the
    // installer and the other gets "already_running".
    std::lock_guard lock(DockerInstall.mu);
    if (DockerInstall.running) return util::JSON(200, statusResponse{"already_running"});
    DockerInstall.running = true;
    // Clears the previous attempt's result, so a retry is not reported as done while it is still
    // running.
    DockerInstall.done = false;
    DockerInstall.log.clear();
    DockerInstall.error.clear();
  }
  std::thread([this] {
    proc::Options opts;
    opts.timeout = kInstallLimit;
    // Runs without the mutex, which lets DockerStatus answer "installing" for as long as this
    // takes.
    auto res = proc::Run({"sh", "-c", kInstallScript}, opts);
    std::string output, error;
    if (!res) {
      error = res.message();
    } else {
      output = std::move(res->out);
      // The command did run here, so its output is kept as the log even when it failed.
      if (res->exitCode != 0) error = "exit status " + std::to_string(res->exitCode);
    }
    {
      std::lock_guard lock(DockerInstall.mu);
      DockerInstall.running = false;
      DockerInstall.done = true;
      DockerInstall.log = output;
      DockerInstall.error = error;
    }
    if (!error.empty())
      logf("Docker install failed: {}", error);
    else
      logLine("Docker installed successfully");
  }).detach();
  return util::JSON(200, statusResponse{"started"});
}

// Checks the token itself and answers refusals as plain text. On success it returns no body but a
// takeover, which carries on with the connection as a socket.
Response Deps::GameServerLogs(Request& r) {
  std::string token;
  // Browsers cannot set headers when opening a WebSocket, hence the query parameter. "Bearer " is
  // 7 characters, and any other scheme also falls through to the query.
  if (auto h = r.header("Authorization"); h.substr(0, 7) == "Bearer ")
    token = std::string(h.substr(7));
  else
    token = r.queryValue("token");
  if (token.empty()) return util::Text(401, "missing token");
  auto claims = JWTService->Validate(token);
  if (!claims) return util::Text(401, "invalid token");
  // A token stays valid until it expires, so a ban made after it was issued has to be looked up
  // here.
  if (Bans.IsBanned(claims->UserID)) return util::Text(403, "banned");
  if (!GameServersEnabled) return util::Text(503, "game servers not enabled");
  auto g = GameServerQ.GetByID(std::string(r.pathValue("id")));
  if (!g) return util::Text(404, "game server not found");
  if (g->Status != "running" || g->ContainerID.empty())
    return util::Text(400, "server is not running");
  // Decided once, when the socket opens.
  const ContextUser caller{claims->UserID, claims->Username, claims->IsOwner};
  // The result does not decide whether the socket opens; it is handed to the takeover, and a
  // permission changed later takes effect with the next connection.
  const bool admin = requirePermission(caller, PermAdministrator).ok();
  Response res;
  // 101 is Switching Protocols, the status that ends the HTTP part of a WebSocket handshake.
  res.status = 101;
  res.takeover =
      gameserver::makeLogTakeover(GameServerMgr, g->ContainerID, g->ID, admin, WSOptions);
  return res;
}

}  // namespace zerv
