// Game-server tests: a fake `docker` that a test steers through flag files,
// fake `ufw`, `apt-get`, `systemctl`, and a server with an owner, an
// administrator and a plain member.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "auth_client.h"
#include "chat_support.h"
#include "fake_programs.h"
#include "harness.h"
#include "sql_file.h"
#include "ws_client.h"

namespace zt {

constexpr const char* kContainerID = "0123456789abcdef0123456789abcdef";

// The fake docker: flag files in the fakes' directory change what it does.
//   docker-down    `docker info` fails
//   run-fail       `docker run` fails with a message
//   run-sleep      `docker run` sleeps that many seconds first
//   not-running    `docker inspect` says the container is not running
//   stop-hang      `docker stop` never ends
//   logs-long      `docker logs` prints a line of 70,000 bytes after "before"
// `docker logs -f` prints two lines, then keeps following; its pid goes to logs.pid.
inline std::string fakeDockerBody(const std::filesystem::path& dir) {
  const std::string d = "'" + dir.string() + "'";
  return "d=" + d + R"SH(
case "$1" in
  info) [ -f "$d/docker-down" ] && { echo "Cannot connect to the Docker daemon"; exit 1; }; exit 0 ;;
  run) [ -f "$d/run-fail" ] && { echo "Unable to find image"; exit 125; }
       [ -f "$d/run-sleep" ] && sleep "$(cat "$d/run-sleep")"
       echo "0123456789abcdef0123456789abcdef"; exit 0 ;;
  inspect) case "$3" in
       *Running*) if [ -f "$d/not-running" ]; then echo false; else echo true; fi ;;
       *StartedAt*) echo "2026-12-15T13:00:00.123456789Z" ;;
     esac; exit 0 ;;
  stats) printf '12.50%%\t100MiB / 2GiB\t1.2kB / 3.4kB\n'; exit 0 ;;
  stop) echo $$ > "$d/stop.pid"; [ -f "$d/stop-hang" ] && exec sleep 300; exit 0 ;;
  logs) echo $$ > "$d/logs.pid"
        if [ -f "$d/logs-long" ]; then echo before; head -c 70000 /dev/zero | tr '\0' a; echo; echo after; fi
        echo "first line"; echo "second line"; exec sleep 300 ;;
esac
exit 0
)SH";
}

inline void touch(const std::filesystem::path& p, const std::string& body = "") {
  std::ofstream(p) << body;
}

inline std::string errorText(const HttpResponse& r) {
  try {
    auto v = boost::json::parse(r.body);
    if (v.is_object() && v.as_object().contains("error"))
      return std::string(v.at("error").as_string());
  } catch (...) {
  }
  return "<no error: " + r.body + ">";
}

// Whether the process is gone (or a zombie nobody reaped yet counts as alive).
inline bool processGone(int pid) {
  return ::kill(pid, 0) != 0;
}

// Waits until `cond` holds (true) or the wait runs out (false).
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline int readPid(const std::filesystem::path& p) {
  std::ifstream in(p);
  int pid = 0;
  in >> pid;
  return pid;
}

class GameServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_ = std::make_unique<FakePrograms>();
    fakes_->add("docker", fakeDockerBody(fakes_->dir()));
    fakes_->add("ufw");
    fakes_->add("apt-get", "echo \"apt-get $*\"");
    fakes_->add("systemctl");
    srv_ = std::make_unique<TestServer>("[registration]\nopen = true\n");
    owner_ = registerUser(*srv_, "owner");
    admin_ = registerUser(*srv_, "admin");
    member_ = registerUser(*srv_, "member");
    SqlFile db(srv_->dbPath());
    db.exec(
        "INSERT INTO roles (id, name, permissions, position) VALUES ('r-admin', 'admin', 512, 1);"
        "INSERT INTO user_roles (user_id, role_id) VALUES ('" +
        admin_.userID + "', 'r-admin')");
  }

  std::filesystem::path flag(const std::string& name) const { return fakes_->dir() / name; }
  std::filesystem::path dataDir() const { return srv_->dir().path() / "gs" / "data"; }
  std::filesystem::path presetsDir() const {
    return srv_->dir().path() / "gs" / "gameserver-presets";
  }

  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "", const Session* who = nullptr) {
    return srv_->request(method, target, body, bearer(who ? *who : admin_));
  }

  // Creates a game server and returns its id.
  std::string create(const std::string& name = "mc", const std::string& preset = "") {
    std::string body = R"({"name":")" + name + R"(")";
    if (!preset.empty()) body += R"(,"preset":")" + preset + R"(")";
    body += "}";
    auto r = call("POST", "/api/gameservers", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }

  void writeToml(const std::string& id, const std::string& text) {
    std::ofstream(dataDir() / id / "server.toml") << text;
  }

  std::string status(const std::string& id) {
    SqlFile db(srv_->dbPath());
    return db.one(
        "SELECT status || '|' || container_id || '|' || error_msg FROM game_servers "
        "WHERE id = '" +
        id + "'");
  }

  // Starts and waits for the row to leave "starting".
  void startAndWait(const std::string& id) {
    auto r = call("POST", "/api/gameservers/" + id + "/start");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(eventually([&] { return status(id).rfind("starting", 0) != 0; })) << status(id);
  }

  std::unique_ptr<FakePrograms> fakes_;
  std::unique_ptr<TestServer> srv_;
  Session owner_, admin_, member_;
};

}  // namespace zt
