// The "server.toml" of a game server (and of each preset): which image to
// run and how, read with defaults and turned into a `docker run` command line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/result.h"

namespace zerv::gameserver {

struct ServerConfig {
  std::string Image;
  std::string Memory;
  std::string Restart;
  int64_t StopTimeout = 0;
  std::string ConsoleCommand;
  // "25565/tcp" (or "7777", meaning tcp) -> host port.
  std::map<std::string, int64_t> Ports;
  std::map<std::string, std::string> Env;
  // Container path -> host path (relative host paths are below the game server's directory).
  std::map<std::string, std::string> Volumes;

  // The arguments of `docker` that create and start the container. Creates the
  // host side of each volume on the way (failures ignored: docker reports them).
  std::vector<std::string> BuildDockerArgs(const std::string& containerName,
                                           const std::string& gsDataDir) const;
  // The firewall rules ("25565/tcp") of the published ports.
  std::vector<std::string> FirewallRules() const;
};

// Parses the text of a configuration and fills the defaults of memory,
// restart policy and stop timeout.
Result<ServerConfig> ParseConfig(std::string_view text);

// Reads `dataDir`/`gsID`/server.toml ("read config: ..." / "parse config: ...").
Result<ServerConfig> ReadConfig(const std::string& dataDir, const std::string& gsID);

// Splits a port key into container port and protocol ("tcp" when absent).
std::pair<std::string, std::string> splitPortKey(const std::string& key);

}  // namespace zerv::gameserver
