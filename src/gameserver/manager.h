// The game-server runner: one Docker container per game server, driven through
// the `docker` command line, with the published ports opened in `ufw`, and
// the directory of each game server (its "server.toml" and volumes) managed on
// disk. It has no database access: rows and statuses belong to the handlers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gameserver/config.h"
#include "gameserver/presets.h"
#include "util/json.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv::proc {
class Stream;
}

namespace zerv::gameserver {

struct FileEntry {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  Time ModTime;
};
void writeJson(JsonWriter& w, const FileEntry& e);

struct GameServerStats {
  std::string CPUPercent;
  std::string MemUsage;
  std::string MemLimit;
  std::string NetIO;
  std::string Uptime;
};
void writeJson(JsonWriter& w, const GameServerStats& s);

// Parses the first stats command's output ("cpu\tmem / limit\tnet").
Result<GameServerStats> parseStats(std::string_view out);

// How long each kind of docker call may run before its process group is killed.
struct CommandLimits {
  std::chrono::milliseconds quick{std::chrono::seconds(30)};      // info, inspect, stats, rm, exec
  std::chrono::milliseconds run{std::chrono::minutes(15)};        // docker run (may pull the image)
  std::chrono::milliseconds stopGrace{std::chrono::seconds(30)};  // beyond the stop timeout
};

// A followed log: lines until the container's output ends or Cancel().
class LogStream {
 public:
  explicit LogStream(std::unique_ptr<proc::Stream> s);
  ~LogStream();
  // The next line; nullopt at the end; an Error for a line over maxLine bytes.
  Result<std::optional<std::string>> ReadLine(size_t maxLine);
  // Thread-safe: ends the log process; a blocked ReadLine returns nullopt.
  void Cancel();

 private:
  std::unique_ptr<proc::Stream> s_;
};

// A file being written below a game server's directory: the bytes go to a
// temporary file in the same directory, which takes the target's name only
// on commit, so a failed or cut-off write leaves the old file as it was.
// Dropped without commit, the temporary file is removed.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();
  Status write(const char* data, size_t n);
  // Flushes, closes and renames the temporary file over the target.
  Status commit();

 private:
  friend class Manager;
  int dir_ = -1;  // the target's directory
  int fd_ = -1;   // the temporary file, open for writing
  std::string temp_, name_;
  std::string rel_;  // the target as errors name it
};

class Manager {
 public:
  Manager(std::string dataDir, std::string presetsDir, CommandLimits limits = {});

  const std::string DataDir;
  const std::string PresetsDir;

  bool DockerAvailable();
  // Creates and starts the container (one at a time per process); returns its id.
  Result<std::string> Start(const std::string& gsID);
  // Stops the container and closes its firewall rules, except those in keepOpen
  // (rules that other game servers still publish).
  Status Stop(const std::string& containerID, const std::string& gsID,
              const std::set<std::string>& keepOpen = {});
  Status Remove(const std::string& containerID);
  Status RemoveByName(const std::string& gsID);
  bool IsRunning(const std::string& containerID);
  Result<GameServerStats> Stats(const std::string& containerID);
  // `docker logs -f --tail <lines>`, output and errors merged.
  Result<std::shared_ptr<LogStream>> StreamLogs(const std::string& containerID, int lines);
  Status SendCommand(const std::string& containerID, const std::string& gsID,
                     const std::string& command);

  Status CreateServerDir(const std::string& gsID, const std::string& preset);
  Status DeleteServerDir(const std::string& gsID);

  // Lexical confinement of relPath to the game server's directory.
  Result<std::string> SafePath(const std::string& gsID, const std::string& relPath);
  // The file operations resolve every path component below the game server's
  // directory, following links only where they stay inside it.
  Result<std::vector<FileEntry>> ListFiles(const std::string& gsID, const std::string& relPath);
  Result<std::string> ReadFile(const std::string& gsID, const std::string& relPath);
  Status WriteFile(const std::string& gsID, const std::string& relPath, std::string_view content);
  // Starts writing the file (creating its parent directories): the content
  // goes to a temporary file beside it, which replaces the file on commit.
  Result<PendingFile> BeginFile(const std::string& gsID, const std::string& relPath);
  Status DeleteFile(const std::string& gsID, const std::string& relPath);
  Status Mkdir(const std::string& gsID, const std::string& relPath);

  // Kills every log process still running (shutdown).
  void Shutdown();

 private:
  void openPorts(const ServerConfig& cfg);
  void closePorts(const ServerConfig& cfg, const std::set<std::string>& keepOpen);
  // The path below the game server's directory, cleaned ("." for the directory itself).
  Result<std::string> relativeInside(const std::string& gsID, const std::string& relPath);

  CommandLimits limits_;
  std::mutex mu_;  // held for the whole of Start

  std::mutex streamsMu_;
  std::vector<std::weak_ptr<LogStream>> streams_;  // for Shutdown
};

// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string toValidUTF8(std::string_view s);

}  // namespace zerv::gameserver
