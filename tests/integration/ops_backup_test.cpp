// zerv-backup against a running server: a backup taken while messages and
// files keep arriving restores into a fresh directory, on which a new server
// shows everything the backup's moment held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "harness.h"

using namespace zt;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

struct ToolResult {
  int code = -1;
  std::string output;  // standard output and error
};

ToolResult runTool(const fs::path& cwd, const std::vector<std::string>& args) {
  const fs::path out = cwd / ("tool-" + std::to_string(::getpid()) + ".log");
  const int pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<std::string> copy = args;
    std::string bin = ZERV_BACKUP_BINARY;
    std::vector<char*> argv{bin.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ToolResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(out);
  r.output.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(out);
  return r;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string firstChannel(const TestServer& s, const Session& who) {
  auto r = s.get("/api/channels", bearer(who));
  return std::string(json::parse(r.body).as_array().at(0).at("id").as_string());
}

// Every message of the channel as content, oldest first, through the API.
std::vector<std::string> history(const TestServer& s, const Session& who, const std::string& ch) {
  std::vector<std::string> newestFirst;
  std::string before;
  for (;;) {
    auto r = s.get(
        "/api/channels/" + ch + "/messages?limit=100" + (before.empty() ? "" : "&before=" + before),
        bearer(who));
    EXPECT_EQ(r.status, 200) << r.body;
    auto page = json::parse(r.body).as_array();
    if (r.status != 200 || page.empty()) break;
    for (const auto& m : page) newestFirst.emplace_back(m.at("content").as_string());
    before = std::string(page.back().at("id").as_string());
  }
  return {newestFirst.rbegin(), newestFirst.rend()};
}

}  // namespace

TEST(Backup, TakenWhileWritingRestoresEverythingItsMomentHeld) {
  TestServer s("[registration]\nopen = true\n");
  const Session owner = registerUser(s, "owner");
  const std::string channel = firstChannel(s, owner);
  const fs::path uploads = s.dir().path() / "data" / "uploads";

  // Before the backup: messages, files (one large enough to take a while),
  // and an unfinished upload that must not travel.
  std::vector<std::string> posted;
  for (int i = 0; i < 40; ++i) {
    const std::string text = "before-" + std::to_string(i);
    ASSERT_EQ(s.request("POST", "/api/channels/" + channel + "/messages",
                        R"({"content":")" + text + "\"}", bearer(owner))
                  .status,
              201);
    posted.push_back(text);
  }
  fs::create_directories(uploads / "tmp");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 20; ++i) {
    std::string data(i == 0 ? 8 << 20 : 1000 + i, static_cast<char>('a' + i));
    files.emplace_back("file-" + std::to_string(i) + ".bin", data);
    writeFile(uploads / files.back().first, data);
  }
  writeFile(uploads / "tmp" / "unfinished", "half");
  const size_t heldBefore = posted.size();

  // During the backup: each step stores a file, then posts the message that
  // names it, as an upload followed by its message does.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string name = "late-" + std::to_string(i);
      writeFile(uploads / name, name);
      auto r = s.request("POST", "/api/channels/" + channel + "/messages",
                         R"({"content":")" + name + "\"}", bearer(owner));
      if (r.status != 201) break;
      std::lock_guard lk(mu);
      posted.push_back(name);
    }
  });
  const fs::path dest = s.dir().path() / "backups" / "first";
  fs::create_directories(dest.parent_path());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto made = runTool(s.dir().path(), {"create", "-c", "zerv.toml", dest.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  writer.join();
  ASSERT_EQ(made.code, 0) << made.output;
  EXPECT_NE(made.output.find("backup written to " + dest.string()), std::string::npos)
      << made.output;
  EXPECT_FALSE(fs::exists(dest.string() + ".partial"));
  EXPECT_FALSE(fs::exists(dest / "zerv.db-wal")) << "the backup must be one self-contained file";
  ASSERT_GT(posted.size(), heldBefore) << "nothing was written during the backup";

  // Restore into a fresh directory and start a server there.
  TestServer fresh("[registration]\nopen = true\n", false);
  auto restored = runTool(fresh.dir().path(), {"restore", "-c", "zerv.toml", dest.string()});
  ASSERT_EQ(restored.code, 0) << restored.output;
  fresh.start();
  const Session again = login(fresh, owner.key);
  EXPECT_EQ(again.userID, owner.userID);

  // The restored history is the first k messages as posted (one snapshot,
  // no holes), and holds at least everything posted before the backup began.
  const std::vector<std::string> got = history(fresh, again, channel);
  ASSERT_GE(got.size(), heldBefore);
  ASSERT_LE(got.size(), posted.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], posted[i]) << "at " << i;

  // Every file is there with its bytes, including each file a restored
  // message names; the unfinished upload is not.
  const fs::path restoredUploads = fresh.dir().path() / "data" / "uploads";
  for (const auto& [name, data] : files) EXPECT_EQ(readAll(restoredUploads / name), data) << name;
  for (const auto& text : got) {
    if (text.rfind("late-", 0) == 0) {
      EXPECT_EQ(readAll(restoredUploads / text), text) << text;
    }
  }
  EXPECT_FALSE(fs::exists(restoredUploads / "tmp" / "unfinished"));
}

TEST(Backup, RefusesToOverwriteAndToGuess) {
  TestServer s;
  const fs::path dest = s.dir().path() / "b1";
  ASSERT_EQ(runTool(s.dir().path(), {"create", "-c", "zerv.toml", dest.string()}).code, 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"existing destination", {"create", "-c", "zerv.toml", dest.string()}, "already exists"},
      {"missing configuration",
       {"create", "-c", "nope.toml", "b2"},
       "no configuration file at nope.toml"},
      // The running server's own database: a restore must not land on it unasked.
      {"restore over a database", {"restore", "-c", "zerv.toml", dest.string()}, "--force"},
      {"not a backup",
       {"restore", "-c", "zerv.toml", "nowhere"},
       "no backup database at nowhere/zerv.db"},
  };
  for (const auto& c : cases) {
    auto r = runTool(s.dir().path(), c.args);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << c.name << ": " << r.output;
  }
  EXPECT_FALSE(fs::exists(s.dir().path() / "b2"));
  EXPECT_EQ(runTool(s.dir().path(), {"bogus"}).code, 2);
}

TEST(Backup, ForcedRestoreReplacesAStoppedServersDatabase) {
  TestServer s("[registration]\nopen = true\n");
  const Session owner = registerUser(s, "owner");
  const std::string channel = firstChannel(s, owner);
  ASSERT_EQ(s.request("POST", "/api/channels/" + channel + "/messages", R"({"content":"kept"})",
                      bearer(owner))
                .status,
            201);
  const fs::path dest = s.dir().path() / "b";
  ASSERT_EQ(runTool(s.dir().path(), {"create", "-c", "zerv.toml", dest.string()}).code, 0);
  ASSERT_EQ(s.request("POST", "/api/channels/" + channel + "/messages", R"({"content":"lost"})",
                      bearer(owner))
                .status,
            201);
  ASSERT_EQ(s.stop(), 0);

  auto r = runTool(s.dir().path(), {"restore", "--force", "-c", "zerv.toml", dest.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  s.start();
  EXPECT_EQ(history(s, login(s, owner.key), channel), std::vector<std::string>{"kept"});
}
