// Start-up failures keep their line and add one that says what to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "harness.h"

using namespace zt;

namespace {

// The log line right after the one containing `needle` (without the time stamp).
std::string lineAfter(const std::string& log, const std::string& needle) {
  // A missing needle gives a bracketed marker instead of an empty string or an exception, so a
  // later prefix check fails and prints why.
  auto at = log.find(needle);
  if (at == std::string::npos) return "<no line with " + needle + ">";
  auto start = log.find('\n', at);
  if (start == std::string::npos) return "<nothing after>";
  // A last line without a newline leaves `end` at npos, and the rest of the log is taken.
  auto end = log.find('\n', start + 1);
  std::string line =
      log.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  // The stamp is 10 characters of date, a space, 8 of time and a space, 20 in all; a line no
  // longer than that is returned whole.
  return line.size() > 20 ? line.substr(20) : line;  // "2026/12/15 06:00:00 "
}

}  // namespace

TEST(StartupHints, FatalLinesAreFollowedByCauseAndFix) {
  struct Case {
    const char* name;
    std::string toml;   // empty: no configuration file at all
    std::string fatal;  // the fatal line as operators know it, unchanged
    std::string hint;   // in the line after it
  } cases[] = {
      {"no file", "", "Please set a proper jwt_secret in zerv.toml",
       "Cause: there is no configuration file at zerv.toml"},
      {"placeholder", "[auth]\njwt_secret = \"SET-YOUR-OWN-secret-value-here-xyz\"\n",
       "Please set a proper jwt_secret in zerv.toml", "still the example's placeholder"},
      {"bad toml", "[auth\n", "Failed to load config: ", "Cause: zerv.toml is not valid TOML"},
      {"unreadable database", "[auth]\njwt_secret = \"s\"\n[database]\npath = \"garbage.db\"\n",
       "Failed to open database: ", "Cause: the database file is not an intact SQLite database"},
      {"database dir blocked",
       "[auth]\njwt_secret = \"s\"\n[database]\npath = \"blocker/zerv.db\"\n",
       "Failed to open database: create data dir: ",
       "Cause: the directory of [database] path cannot be created"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The first case leaves the directory without a zerv.toml, the very state it is about.
    if (!c.toml.empty()) dir.write("zerv.toml", c.toml);
    // Both files are laid out for every case, though one case each points at them: 4096 bytes of
    // 'x' stand where SQLite expects its header, and a regular file named `blocker` keeps
    // `blocker/` from being created.
    dir.write("garbage.db", std::string(4096, 'x'));
    dir.write("blocker", "a file where a directory should be");
    auto r = runServer(dir.path(), {});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.log.find(c.fatal), std::string::npos) << c.name << "\n" << r.log;
    const std::string next = lineAfter(r.log, c.fatal);
    // rfind with position 0 matches at the start alone, so the cause has to open the line directly
    // below the fatal one; a hint further down does not count.
    EXPECT_EQ(next.rfind("Cause: ", 0), 0u) << c.name << ": " << next;
    EXPECT_NE(next.find(c.hint), std::string::npos) << c.name << ": " << next;
    EXPECT_NE(next.find(" Fix: "), std::string::npos) << c.name << ": " << next;
  }
}

TEST(StartupHints, PortInUseNamesTheAddressAndTheKey) {
  // `first` holds its port until the end of the test, so the second server, configured for the
  // same number, cannot bind it.
  TestServer first;
  TempDir dir;
  const std::string port = std::to_string(first.port());
  dir.write("zerv.toml",
            "[server]\nhost = \"127.0.0.1\"\nport = " + port + "\n[auth]\njwt_secret = \"s\"\n");
  auto r = runServer(dir.path(), {});
  EXPECT_EQ(r.code, 1);
  const std::string next = lineAfter(r.log, "Server failed: ");
  EXPECT_NE(next.find("already listens on 127.0.0.1:" + port), std::string::npos) << r.log;
  EXPECT_NE(next.find("set [server] port in zerv.toml"), std::string::npos) << next;
}

TEST(StartupHints, UnwritableUploadsDirectoryWarnsAndTheServerStillServes) {
  // The second argument keeps the server from starting, so its configuration can be changed before
  // start().
  TestServer s("", false);
  s.dir().write("blocker", "a file where a directory should be");
  // TOML refuses a repeated key, so the harness's uploads line is rewritten.
  std::string toml;
  {
    // The inner scope closes the stream before the same file is written again.
    std::ifstream in(s.dir().path() / "zerv.toml");
    toml.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string from = (s.dir().path() / "data" / "uploads").string();
  // replace() throws std::out_of_range when the path is not found, so a harness that words its
  // uploads line differently stops the test here.
  toml.replace(toml.find(from), from.size(), (s.dir().path() / "blocker" / "uploads").string());
  s.dir().write("zerv.toml", toml);
  s.start();
  EXPECT_EQ(s.get("/api/health").status, 200);
  const std::string log = s.log();
  EXPECT_NE(log.find("WARNING: Uploads directory "), std::string::npos) << log;
  const std::string next = lineAfter(log, "WARNING: Uploads directory ");
  EXPECT_EQ(next.rfind("Cause: uploads, avatars, emoji and the server icon will fail", 0), 0u)
      << next;
}

TEST(StartupHints, WritableUploadsDirectoryIsCreatedQuietly) {
  TestServer s;
  EXPECT_TRUE(std::filesystem::is_directory(s.dir().path() / "data" / "uploads"));
  EXPECT_EQ(s.log().find("WARNING"), std::string::npos) << s.log();
}
