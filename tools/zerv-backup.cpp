// zerv-backup: consistent backups of a running server, and their restore.
//
//   zerv-backup create  [-c CONFIG] DEST
//   zerv-backup restore [-c CONFIG] [--force] SRC
//
// CONFIG is the server's configuration file (default zerv.toml); its
// [database] path and [uploads] dir say what to copy, relative paths being
// taken from the current directory as the server takes them from its own.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "ops/backup.h"

namespace {

constexpr const char* kUsage =
    "usage: zerv-backup create  [-c CONFIG] DEST\n"
    "       zerv-backup restore [-c CONFIG] [--force] SRC\n"
    "\n"
    "create   copies the database (SQLite online backup; the server may keep running)\n"
    "         and the uploads directory into the new directory DEST.\n"
    "restore  copies a backup into the database path and uploads directory of CONFIG;\n"
    "         stop the server first. --force replaces an existing database.\n"
    "CONFIG   the server's configuration file (default: zerv.toml).\n";

int fail(const std::string& msg) {
  std::fprintf(stderr, "zerv-backup: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string_view command = args[0];
  std::string configPath = "zerv.toml";
  bool force = false;
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "--config") {
      if (i + 1 == args.size()) return fail("-c needs a file");
      configPath = std::string(args[++i]);
    } else if (args[i] == "--force" && command == "restore") {
      force = true;
    } else if (!args[i].empty() && args[i][0] == '-') {
      return fail("unknown option " + std::string(args[i]) + "\n" + kUsage);
    } else {
      positional.emplace_back(args[i]);
    }
  }
  if ((command != "create" && command != "restore") || positional.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // The server starts on defaults without a file; a backup of the wrong
  // place is worse than none, so the file must be there.
  struct stat st {};
  if (::stat(configPath.c_str(), &st) != 0) {
    return fail("no configuration file at " + configPath + " (give it with -c)");
  }
  auto cfg = zerv::Load(configPath);
  if (!cfg) return fail("config " + configPath + ": " + cfg.message());

  if (command == "create") {
    auto r = zerv::ops::CreateBackup(cfg->database.path, cfg->uploads.dir, positional[0]);
    if (!r) return fail(r.message());
    std::printf("backup written to %s: database %lld bytes, %lld upload files\n",
                positional[0].c_str(), static_cast<long long>(r->databaseBytes),
                static_cast<long long>(r->uploadFiles));
    return 0;
  }
  auto r = zerv::ops::RestoreBackup(positional[0], cfg->database.path, cfg->uploads.dir, force);
  if (!r) return fail(r.message());
  std::printf("restored %s into %s and %s: database %lld bytes, %lld upload files\n",
              positional[0].c_str(), cfg->database.path.c_str(), cfg->uploads.dir.c_str(),
              static_cast<long long>(r->databaseBytes), static_cast<long long>(r->uploadFiles));
  return 0;
}
