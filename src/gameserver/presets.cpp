/*
 * Keeps a directory of TOML templates from which new game servers get their configuration.
 * SeedPresets has to run first, as the Manager constructor does, to fill an empty directory from
 * the built-in table. From then on the files on disk are the source: ListPresets and ReadPreset
 * never consult the table. Nothing is cached, so an added, edited or removed file shows at the
 * next call.
 */
#include "gameserver/presets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "gameserver/fsutil.h"

namespace zerv::gameserver {

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Each key becomes a file name and each text is written out unchanged, comments
// included, so wording changed here reaches only directories seeded afterwards.
const std::vector<std::pair<std::string, std::string>>& defaultPresets() {
  static const std::vector<std::pair<std::string, std::string>> presets = {
      {"minecraft", R"(# Minecraft Java Edition (Paper)
# Docker image to run
image = "itzg/minecraft-server:latest"
# Memory limit of the container
memory = "2048m"
# Restart policy: no, always, unless-stopped or on-failure
restart = "unless-stopped"
# Seconds to wait for a clean shutdown before the container is killed
stop_timeout = 15
# Program inside the container that runs console commands
console_command = "rcon-cli"

# Published ports: "container port/protocol" = host port
[ports]
"25565/tcp" = 25565

# Environment of the container
[env]
EULA = "TRUE"
TYPE = "PAPER"
MEMORY = "2G"

# Volumes: container path = host path (relative to this server's directory)
[volumes]
"/data" = "./data"
)"},
      {"valheim", R"(# Valheim Dedicated Server
# Docker image to run
image = "lloesche/valheim-server"
# Memory limit of the container
memory = "4096m"
# Restart policy: no, always, unless-stopped or on-failure
restart = "unless-stopped"
# Seconds to wait for a clean shutdown (the world is saved on stop)
stop_timeout = 30
# Valheim has no RCON: this stays empty
console_command = ""

# Published ports: "container port/protocol" = host port
[ports]
"2456/udp" = 2456
"2457/udp" = 2457

# Environment of the container
[env]
SERVER_NAME = "My Valheim Server"
WORLD_NAME = "MyWorld"
SERVER_PASS = "pickone9"

# Volumes: container path = host path (relative to this server's directory)
[volumes]
"/config" = "./config"
"/opt/valheim" = "./valheim"
)"},
      {"factorio", R"(# Factorio Dedicated Server
# Docker image to run
image = "factoriotools/factorio:stable"
# Memory limit of the container
memory = "2048m"
# Restart policy: no, always, unless-stopped or on-failure
restart = "unless-stopped"
# Seconds to wait for a clean shutdown before the container is killed
stop_timeout = 15
# Factorio RCON
console_command = ""

# Published ports: "container port/protocol" = host port
[ports]
"34197/udp" = 34197
"27015/tcp" = 27015

# Environment of the container
[env]

# Volumes: container path = host path (relative to this server's directory)
[volumes]
"/factorio" = "./data"
)"},
      {"terraria", R"(# Terraria Dedicated Server
# Docker image to run
image = "ryshe/terraria:latest"
# Memory limit of the container
memory = "1024m"
# Restart policy: no, always, unless-stopped or on-failure
restart = "unless-stopped"
# Seconds to wait for a clean shutdown before the container is killed
stop_timeout = 15
# Program inside the container that runs console commands (none here)
console_command = ""

# Published ports: "container port/protocol" = host port
[ports]
"7777/tcp" = 7777

# Environment of the container
[env]

# Volumes: container path = host path (relative to this server's directory)
[volumes]
"/root/.local/share/Terraria/Worlds" = "./worlds"
)"},
      {"cs2", R"(# Counter-Strike 2 Dedicated Server
# Docker image to run
image = "joedwards32/cs2:latest"
# Memory limit of the container
memory = "4096m"
# Restart policy: no, always, unless-stopped or on-failure
restart = "unless-stopped"
# Seconds to wait for a clean shutdown before the container is killed
stop_timeout = 15
# Program inside the container that runs console commands (none here)
console_command = ""

# Published ports: "container port/protocol" = host port
[ports]
"27015/tcp" = 27015
"27015/udp" = 27015
"27020/udp" = 27020

# Environment of the container
[env]
CS2_SERVERNAME = "My CS2 Server"
CS2_PORT = "27015"

# Volumes: container path = host path (relative to this server's directory)
[volumes]
"/home/steam/cs2-dedicated" = "./data"
)"},
  };
  return presets;
}

// CreateServerDir uses this when neither the requested preset nor the first listed one yields any
// text, so that a new server directory still gets a server.toml with the expected sections.
const char* const kFallbackConfig = R"(# Game server configuration
image = ""
memory = "2048m"

[ports]

[env]

[volumes]
)";

std::string PresetsDirFor(const std::string& dataDir) {
  const size_t slash = dataDir.rfind('/');
  // The slash is kept in the substring so that a directory directly under the root has "/" as its
  // parent instead of an empty string. "/srv/data" gives "/srv/" before cleaning, and a bare
  // "data" has no slash and uses the current directory.
  std::string parent = slash == std::string::npos ? "." : cleanPath(dataDir.substr(0, slash + 1));
  return joinPath(parent, "gameserver-presets");
}

Status SeedPresets(const std::string& presetsDir) {
  if (auto st = makeDirs(presetsDir); !st) return st;
  DIR* d = ::opendir(presetsDir.c_str());
  if (!d) return Error{sysError("open", presetsDir, errno)};
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // These two entries are present even in an empty directory, so counting them would prevent
    // seeding altogether. Any other entry counts, including a hidden file or one without the .toml
    // ending.
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (!empty) return {};  // an administrator's edits and deletions stay
  for (const auto& [name, text] : defaultPresets()) {
    // The key "minecraft" becomes "minecraft.toml", which ListPresets turns back into "minecraft".
    // The first failed write ends the loop and is returned.
    if (auto st = writeWholeFile(joinPath(presetsDir, name + ".toml"), text); !st) return st;
  }
  return {};
}

// A directory that cannot be opened gives an empty list rather than an error, and CreateServerDir
// then takes kFallbackConfig.
std::vector<PresetEntry> ListPresets(const std::string& presetsDir) {
  std::vector<PresetEntry> out;
  DIR* d = ::opendir(presetsDir.c_str());
  if (!d) return out;
  // This descriptor belongs to d: it is valid until closedir and must not be closed separately.
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    // Copied because the next readdir call may overwrite the entry.
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The length test comes first because size() - 5 would wrap around for shorter names. The
    // match is case-sensitive, so "A.TOML" is skipped.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".toml") != 0) continue;
    // An entry is dropped only when the lookup succeeds and shows a directory; if the lookup
    // fails, the entry stays in the list.
    struct stat st {};
    // The entry itself, as a directory listing reports it (a link is not a directory).
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    out.push_back(PresetEntry{name.substr(0, name.size() - 5)});
  }
  ::closedir(d);
  // In the order of the file names, as a directory listing gives them.
  std::sort(out.begin(), out.end(), [](const PresetEntry& a, const PresetEntry& b) {
    // The ending takes part in the comparison because it can change the order: "a-b.toml" sorts
    // before "a.toml", since '-' is below '.', while the bare names would sort the other way. The
    // order matters beyond display, as CreateServerDir falls back to the first entry; with just
    // the built-in presets that is "cs2".
    return a.Name + ".toml" < b.Name + ".toml";
  });
  return out;
}

// Expects a name as ListPresets returns it, without the ending. A file removed since the listing
// comes back as an error, which CreateServerDir answers with its next choice.
Result<std::string> ReadPreset(const std::string& presetsDir, const std::string& name) {
  return readWholeFile(joinPath(presetsDir, name + ".toml"));
}

}  // namespace zerv::gameserver
