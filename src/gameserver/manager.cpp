/*
 * Builds docker and ufw argument lists, runs them under a time limit, and turns exit status and
 * output into results. One-shot commands go through run(), which leaves judging the exit status to
 * its caller; following a log instead keeps a process alive that is read line by line. Start, Stop
 * and SendCommand each read the server's configuration from disk again, so an edit counts from the
 * next call. Two independent mutexes are used: mu_ serialises Start, and streamsMu_ guards the
 * list through which Shutdown reaches open log streams.
 */
#include "gameserver/manager.h"

#include <fmt/format.h>

#include <filesystem>

#include "gameserver/fsutil.h"
#include "util/process.h"

namespace zerv::gameserver {

namespace {

// The result is a view into s, so the text behind s must outlive it. For "  ab\n", b is 2 and the
// last kept index is 3, giving a length of 3 - 2 + 1 = 2.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  // Blank input must leave here, because substr with npos as its start throws.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A non-zero exit still comes back as a successful Result, so callers must also check exitCode.
// Callers that parse the output pass merge = false to keep error output away from the value; the
// others merge it so that the error text can show it.
Result<proc::Output> run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                         bool merge = true) {
  proc::Options o;
  o.timeout = timeout;
  o.mergeOutput = merge;
  return proc::Run(argv, o);
}

// The failure of a command: why it failed, then its untrimmed output.
std::optional<Error> failure(const Result<proc::Output>& r) {
  if (!r) return Error{r.message() + ": "};
  if (r->exitCode != 0) return Error{fmt::format("exit status {}: {}", r->exitCode, r->out)};
  return std::nullopt;
}

// The failure alone, for commands whose output is not part of the error.
std::optional<std::string> failureText(const Result<proc::Output>& r) {
  if (!r) return r.message();
  if (r->exitCode != 0) return fmt::format("exit status {}", r->exitCode);
  return std::nullopt;
}

// Start gives the container this name and RemoveByName derives it again, so a container can be
// removed without knowing its id.
std::string containerName(const std::string& gsID) {
  return "zerv-gs-" + gsID;
}

}  // namespace

void writeJson(JsonWriter& w, const FileEntry& e) {
  w.beginObject()
      .member("name", e.Name)
      .member("is_dir", e.IsDir)
      .member("size", e.Size)
      .member("mod_time", formatRFC3339(e.ModTime))
      .endObject();
}

void writeJson(JsonWriter& w, const GameServerStats& s) {
  w.beginObject()
      .member("cpu_percent", s.CPUPercent)
      .member("mem_usage", s.MemUsage)
      .member("mem_limit", s.MemLimit)
      .member("net_io", s.NetIO)
      .member("uptime", s.Uptime)
      .endObject();
}

// Uptime stays empty here; Stats fills it from a second command. Outer tabs are trimmed along with
// spaces, so an empty last field is lost and the input then fails the field count.
Result<GameServerStats> parseStats(std::string_view out) {
  const std::string_view trimmed = trimSpace(out);
  std::vector<std::string_view> fields;
  size_t pos = 0;
  for (;;) {
    const size_t tab = trimmed.find('\t', pos);
    // Without a further tab the count is npos, which takes the rest of the text as the last field.
    fields.push_back(trimmed.substr(pos, tab == std::string_view::npos ? tab : tab - pos));
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  if (fields.size() < 3) return Error{fmt::format("unexpected stats format: {}", trimmed)};
  GameServerStats s;
  s.CPUPercent = trimSpace(fields[0]);
  s.NetIO = trimSpace(fields[2]);
  const std::string_view mem = trimSpace(fields[1]);
  // "100MiB / 2GiB" splits into usage "100MiB" and limit "2GiB", skipping the three separator
  // bytes. Without a separator the whole text is the usage and the limit stays empty.
  if (const size_t sep = mem.find(" / "); sep != std::string_view::npos) {
    s.MemUsage = trimSpace(mem.substr(0, sep));
    s.MemLimit = trimSpace(mem.substr(sep + 3));
  } else {
    s.MemUsage = mem;
  }
  return s;
}

LogStream::LogStream(std::unique_ptr<proc::Stream> s) : s_(std::move(s)) {}
// Defined here because the header only forward-declares proc::Stream, and unique_ptr needs the
// complete type to delete it.
LogStream::~LogStream() = default;

Result<std::optional<std::string>> LogStream::ReadLine(size_t maxLine) {
  return s_->ReadLine(maxLine);
}

void LogStream::Cancel() {
  s_->Cancel();
}

Manager::Manager(std::string dataDir, std::string presetsDir, CommandLimits limits)
    : DataDir(std::move(dataDir)), PresetsDir(std::move(presetsDir)), limits_(limits) {
  (void)makeDirs(DataDir);
  (void)SeedPresets(PresetsDir);
}

bool Manager::DockerAvailable() {
  auto r = run({"docker", "info"}, limits_.quick);
  return r.ok() && r->exitCode == 0;
}

Result<std::string> Manager::Start(const std::string& gsID) {
  // Held while docker runs, so a slow image pull delays other Start calls for up to limits_.run.
  // Stop and the queries do not take this lock.
  std::lock_guard lock(mu_);
  auto cfg = ReadConfig(DataDir, gsID);
  if (!cfg) return Error{"read config: " + cfg.message()};
  if (cfg->Image.empty()) return Error{"no image specified in server.toml"};
  const std::string dir = joinPath(DataDir, gsID);
  auto abs = absPath(dir);
  std::vector<std::string> argv = {"docker"};
  for (auto& a : cfg->BuildDockerArgs(containerName(gsID), abs ? *abs : dir))
    argv.push_back(std::move(a));
  auto r = run(std::move(argv), limits_.run);
  if (auto err = failure(r)) return *err;
  // Comes after docker has succeeded, so a failed start opens no ports. Results of the ufw calls
  // are dropped: a firewall error does not fail the start.
  openPorts(*cfg);
  return std::string(trimSpace(r->out));
}

Status Manager::Stop(const std::string& containerID, const std::string& gsID,
                     const std::set<std::string>& keepOpen) {
  // An unreadable configuration does not prevent the stop: the timeout stays at 10 seconds and no
  // firewall rules are closed.
  auto cfg = ReadConfig(DataDir, gsID);
  int64_t timeout = 10;
  // Zero or negative values keep the default. With a stop_timeout of 30 and the default grace, the
  // docker command itself gets 30 + 30 = 60 seconds.
  if (cfg && cfg->StopTimeout > 0) timeout = cfg->StopTimeout;
  // Docker itself kills the container after the timeout; a docker that hangs
  // beyond that (and a grace) is killed here.
  auto r = run({"docker", "stop", "-t", std::to_string(timeout), containerID},
               std::chrono::seconds(timeout) + limits_.stopGrace);
  if (auto err = failure(r)) return *err;
  if (cfg) closePorts(*cfg, keepOpen);
  return {};
}

Status Manager::Remove(const std::string& containerID) {
  auto r = run({"docker", "rm", "-f", containerID}, limits_.quick);
  if (auto err = failure(r)) return *err;
  return {};
}

// The outcome is dropped on purpose of the signature's Status: callers get success even when no
// container has this name.
Status Manager::RemoveByName(const std::string& gsID) {
  (void)run({"docker", "rm", "-f", containerName(gsID)}, limits_.quick);
  return {};
}

// False covers a stopped container, an unknown id and a failed or timed-out docker call alike;
// callers cannot tell them apart.
bool Manager::IsRunning(const std::string& containerID) {
  auto r =
      run({"docker", "inspect", "-f", "{{.State.Running}}", containerID}, limits_.quick, false);
  if (failureText(r)) return false;
  return trimSpace(r->out) == "true";
}

// Runs two docker commands in turn, so it can take up to twice limits_.quick.
Result<GameServerStats> Manager::Stats(const std::string& containerID) {
  auto r = run({"docker", "stats", "--no-stream", "--format",
                "{{.CPUPerc}}\t{{.MemUsage}}\t{{.NetIO}}", containerID},
               limits_.quick, false);
  if (auto err = failureText(r)) return Error{"failed to get stats: " + *err};
  auto stats = parseStats(r->out);
  if (!stats) return stats;
  auto started =
      run({"docker", "inspect", "-f", "{{.State.StartedAt}}", containerID}, limits_.quick, false);
  // Holds the start timestamp as docker prints it, not a duration. If this second command fails,
  // the other figures are still returned with Uptime empty.
  if (!failureText(started)) stats->Uptime = trimSpace(started->out);
  return stats;
}

Result<std::shared_ptr<LogStream>> Manager::StreamLogs(const std::string& containerID, int lines) {
  auto s =
      proc::Stream::Start({"docker", "logs", "-f", "--tail", std::to_string(lines), containerID});
  if (!s) return s.status();
  auto stream = std::make_shared<LogStream>(std::move(*s));
  std::lock_guard lock(streamsMu_);
  // The list holds weak pointers so that it never keeps a stream alive after its reader drops it.
  // Clearing expired entries on each call stops the list from growing with every log ever opened.
  std::erase_if(streams_, [](const std::weak_ptr<LogStream>& w) { return w.expired(); });
  streams_.push_back(stream);
  return stream;
}

Status Manager::SendCommand(const std::string& containerID, const std::string& gsID,
                            const std::string& command) {
  // Used when the configuration cannot be read or names no console command.
  std::string program = "rcon-cli";
  if (auto cfg = ReadConfig(DataDir, gsID); cfg && !cfg->ConsoleCommand.empty())
    program = cfg->ConsoleCommand;
  // The whole command line travels as one argument to the program. Its output is discarded on
  // success and appears in the error on failure.
  auto r = run({"docker", "exec", containerID, program, command}, limits_.quick);
  if (auto err = failure(r)) return *err;
  return {};
}

void Manager::openPorts(const ServerConfig& cfg) {
  for (const auto& rule : cfg.FirewallRules()) (void)run({"ufw", "allow", rule}, limits_.quick);
}

void Manager::closePorts(const ServerConfig& cfg, const std::set<std::string>& keepOpen) {
  for (const auto& rule : cfg.FirewallRules()) {
    // Rules are compared as text, so keepOpen must hold them in the form FirewallRules() produces.
    if (keepOpen.count(rule)) continue;  // another game server still publishes it
    (void)run({"ufw", "delete", "allow", rule}, limits_.quick);
  }
}

// Picks the text in three steps: the named preset, then the first listed one, then
// kFallbackConfig. An unknown or unreadable preset name is therefore not an error.
Status Manager::CreateServerDir(const std::string& gsID, const std::string& preset) {
  const std::string dir = joinPath(DataDir, gsID);
  if (auto st = makeDirs(dir); !st) return st;
  const auto presets = ListPresets(PresetsDir);
  std::optional<std::string> text;
  // The requested name is matched against the listing first, so it becomes part of a path only
  // when such a preset exists.
  for (const auto& p : presets) {
    if (p.Name != preset) continue;
    if (auto t = ReadPreset(PresetsDir, preset)) text = std::move(*t);
    break;
  }
  if (!text && !presets.empty()) {
    if (auto t = ReadPreset(PresetsDir, presets.front().Name)) text = std::move(*t);
  }
  if (!text) text = kFallbackConfig;
  return writeWholeFile(joinPath(dir, "server.toml"), *text);
}

Status Manager::DeleteServerDir(const std::string& gsID) {
  std::error_code ec;
  const std::string dir = joinPath(DataDir, gsID);
  // A directory that does not exist sets no error, so deleting twice succeeds.
  std::filesystem::remove_all(dir, ec);
  if (ec) return Error{fmt::format("unlinkat {}: {}", dir, ec.message())};
  return {};
}

void Manager::Shutdown() {
  // Strong references keep each stream alive through its Cancel(), which runs after streamsMu_ is
  // released so that the lock is not held while processes are being ended.
  std::vector<std::shared_ptr<LogStream>> live;
  {
    std::lock_guard lock(streamsMu_);
    for (auto& w : streams_)
      if (auto s = w.lock()) live.push_back(std::move(s));
    streams_.clear();
  }
  for (auto& s : live) s->Cancel();
}

}  // namespace zerv::gameserver
