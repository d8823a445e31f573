/*
 * Turns the TOML text that describes a game server into a struct, and that struct into `docker
 * run` arguments and firewall rules. Parsing asks for one known key after another through small
 * typed readers and stops at the first value of the wrong type; keys it does not ask for are
 * ignored. Defaults are filled in after that, so a struct that did not come from ParseConfig may
 * hold an empty memory or restart value, which BuildDockerArgs passes on unchanged.
 */
#include "gameserver/config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>

#include "gameserver/fsutil.h"

namespace zerv::gameserver {

namespace {

std::string nodeType(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "date-time";
  }
}

Status mismatch(std::string_view key, std::string_view want, const toml::node& got) {
  return Error{fmt::format("toml: cannot load {} into {} ({})", nodeType(got), want, key)};
}

// A missing key is success and leaves `out` as it was; only a value of another type is an error.
// Nothing is converted, so memory = 2048 is refused where "2048m" is accepted.
Status readText(const toml::table& t, std::string_view key, std::string& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  if (!n->is_string()) return mismatch(key, "string", *n);
  out = n->as_string()->get();
  return {};
}

// V selects the accepted value type: integers for int64_t, strings otherwise. Errors name the
// entry with its table, as in "ports.25565/tcp".
template <class V>
Status readTable(const toml::table& t, std::string_view key, std::map<std::string, V>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  const toml::table* tab = n->as_table();
  if (!tab) return mismatch(key, "table", *n);
  for (const auto& [k, v] : *tab) {
    const std::string name(k.str());
    if constexpr (std::is_same_v<V, int64_t>) {
      if (!v.is_integer()) return mismatch(fmt::format("{}.{}", key, name), "integer", v);
      out[name] = v.as_integer()->get();
    } else {
      if (!v.is_string()) return mismatch(fmt::format("{}.{}", key, name), "string", v);
      out[name] = v.as_string()->get();
    }
  }
  return {};
}

}  // namespace

std::pair<std::string, std::string> splitPortKey(const std::string& key) {
  // "27015/udp" gives {"27015", "udp"} and "7777" gives {"7777", "tcp"}. The protocol text is
  // passed on unchecked.
  const size_t slash = key.find('/');
  if (slash == std::string::npos) return {key, "tcp"};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

Result<ServerConfig> ParseConfig(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "toml: line " << e.source().begin.line << ": " << e.description();
    return Error{msg.str()};
  }
  ServerConfig c;
  Status st;
  if (st = readText(root, "image", c.Image); !st) return st;
  if (st = readText(root, "memory", c.Memory); !st) return st;
  if (st = readText(root, "restart", c.Restart); !st) return st;
  if (const toml::node* n = root.get("stop_timeout")) {
    if (!n->is_integer()) return mismatch("stop_timeout", "integer", *n);
    c.StopTimeout = n->as_integer()->get();
  }
  if (st = readText(root, "console_command", c.ConsoleCommand); !st) return st;
  if (st = readTable(root, "ports", c.Ports); !st) return st;
  if (st = readTable(root, "env", c.Env); !st) return st;
  if (st = readTable(root, "volumes", c.Volumes); !st) return st;

  // An empty string or a zero counts as absent here, so an explicit stop_timeout = 0 also becomes
  // 10.
  if (c.Memory.empty()) c.Memory = "2048m";
  if (c.Restart.empty()) c.Restart = "unless-stopped";
  if (c.StopTimeout == 0) c.StopTimeout = 10;
  return c;
}

Result<ServerConfig> ReadConfig(const std::string& dataDir, const std::string& gsID) {
  auto text = readWholeFile(joinPath(joinPath(dataDir, gsID), "server.toml"));
  if (!text) return Error{"read config: " + text.message()};
  auto cfg = ParseConfig(*text);
  if (!cfg) return Error{"parse config: " + cfg.message()};
  return cfg;
}

std::vector<std::string> ServerConfig::BuildDockerArgs(const std::string& containerName,
                                                       const std::string& gsDataDir) const {
  std::vector<std::string> args = {"run",      "-d",   "--name",    containerName,
                                   "--memory", Memory, "--restart", Restart};
  for (const auto& [key, hostPort] : Ports) {
    auto [containerPort, proto] = splitPortKey(key);
    args.push_back("-p");
    // The host port comes first: the entry "25565/tcp" -> 30000 becomes "30000:25565/tcp".
    args.push_back(fmt::format("{}:{}/{}", hostPort, containerPort, proto));
  }
  for (const auto& [containerPath, value] : Volumes) {
    std::string host = value;
    // An empty host path also takes this branch and mounts the game server's directory itself.
    // Host paths that start with '/' are used as written.
    if (host.empty() || host.front() != '/') host = joinPath(gsDataDir, value);
    (void)makeDirs(host);
    args.push_back("-v");
    args.push_back(host + ":" + containerPath);
  }
  for (const auto& [k, v] : Env) {
    args.push_back("-e");
    args.push_back(k + "=" + v);
  }
  // The image must come last, because docker reads whatever follows it as the command for the
  // container.
  args.push_back(Image);
  return args;
}

std::vector<std::string> ServerConfig::FirewallRules() const {
  std::vector<std::string> rules;
  for (const auto& [key, hostPort] : Ports)
    rules.push_back(fmt::format("{}/{}", hostPort, splitPortKey(key).second));
  return rules;
}

}  // namespace zerv::gameserver
