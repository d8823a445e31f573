// The explanation line that follows a fatal start-up line.
#include "ops/startup_hints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zerv::ops {
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch directory and the path of a configuration file in it. SetUp does not
// create that file, so a test starts in the "no configuration" state until it calls writeConfig.
class StartupHint : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running in parallel apart. Tests within one process share
    // the name, so TearDown has to remove the directory before the next one starts.
    dir_ = fs::path(::testing::TempDir()) / ("zerv-hints-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    cfg_ = (dir_ / "zerv.toml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before startupHint is called.
  void writeConfig(const std::string& body) { std::ofstream(cfg_) << body; }

  fs::path dir_;
  std::string cfg_;
};

// The log line stays the same in all three steps and only the file changes, so the hint must come
// from looking at cfg_. The missing-file step has to run first, because writeConfig creates the
// file.
TEST_F(StartupHint, SecretHintTellsMissingFileEmptySecretAndPlaceholderApart) {
  const std::string line = "Please set a proper jwt_secret in zerv.toml";
  std::string h = startupHint(line, cfg_);
  EXPECT_NE(h.find("no configuration file at " + cfg_), std::string::npos) << h;
  EXPECT_NE(h.find("zerv.example.toml"), std::string::npos) << h;

  // A valid file with no [auth] section at all; the secret counts as missing.
  writeConfig("[server]\nname = \"x\"\n");
  h = startupHint(line, cfg_);
  EXPECT_NE(h.find("is empty or missing"), std::string::npos) << h;

  writeConfig("[auth]\njwt_secret = \"SET-YOUR-OWN-secret-value-here-xyz\"\n");
  h = startupHint(line, cfg_);
  EXPECT_NE(h.find("placeholder"), std::string::npos) << h;
  // Every hint says both what happened and what to do, on one line.
  EXPECT_EQ(h.rfind("Cause: ", 0), 0u);
  EXPECT_NE(h.find(" Fix: "), std::string::npos);
  EXPECT_EQ(h.find('\n'), std::string::npos);
}

// Each want is only a fragment of the hint, so wording around it may change. The row for port 8080
// also proves that address and port are copied out of the log line, into both the cause and the
// suggested command.
TEST_F(StartupHint, EachFailureGetsItsOwnAdvice) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"Failed to load config: toml: line 1, column 6: bad", "not valid TOML"},
      {"Failed to load config: open x: permission denied", "may not read"},
      {"Failed to open database: create data dir: mkdir a/b: Not a directory",
       "directory of [database] path cannot be created"},
      {"Failed to open database: exec PRAGMA journal_mode=WAL: file is not a database",
       "zerv-backup restore"},
      {"Failed to open database: open database: unable to open database file", "chown"},
      {"Failed to open database: exec PRAGMA journal_mode=WAL: database is locked",
       "two servers must never share"},
      {"Failed to run migrations: attempt to write a readonly database", "free space"},
      {"Server failed: listen tcp 0.0.0.0:8080: bind: address already in use",
       "already listens on 0.0.0.0:8080. Fix: find it with `ss -ltnp 'sport = :8080'`"},
      {"Server failed: listen tcp 0.0.0.0:80: bind: permission denied", "CAP_NET_BIND_SERVICE"},
      {"Server failed: listen tcp 10.9.9.9:8080: bind: cannot assign requested address",
       "[server] host is not an address of this machine"},
      {"Server failed: listen tcp 0.0.0.0:70000: address 70000: invalid port", "outside 0-65535"},
      {"Metrics server failed: listen tcp 127.0.0.1:9464: bind: address already in use",
       "set [metrics] port"},
  };
  for (const auto& c : cases) {
    const std::string h = startupHint(c.line, cfg_);
    EXPECT_NE(h.find(c.want), std::string::npos) << c.line << "\n  -> " << h;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(h.rfind("Cause: ", 0), 0u) << h;
    EXPECT_NE(h.find(" Fix: "), std::string::npos) << h;
  }
  // Lines that are not start-up failures get nothing added.
  EXPECT_EQ(startupHint("Shutting down...", cfg_), "");
  // A known prefix with an unknown reason also yields an empty string, not a guess.
  EXPECT_EQ(startupHint("Server failed: something nobody foresaw", cfg_), "");
}

TEST_F(StartupHint, UploadsDirectoryIsCreatedAndCheckedForWriting) {
  // The parent "a" does not exist yet, so the call has to create the whole chain of directories.
  // An empty result means there is no problem.
  const std::string fresh = (dir_ / "a" / "uploads").string();
  EXPECT_EQ(uploadsDirProblem(fresh), "");
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh)) << "the probe file must not stay behind";

  // A regular file in the middle of the path makes directory creation fail for every user,
  // including root, where a test based on permissions would not.
  std::ofstream(dir_ / "blocker") << "a file where a directory should be";
  EXPECT_NE(uploadsDirProblem((dir_ / "blocker" / "uploads").string()), "");
}

}  // namespace
}  // namespace zerv::ops
