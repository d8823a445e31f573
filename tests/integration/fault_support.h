// Faults for tests: a file-size limit put on the running server (a disk
// that refuses to grow files; it binds root as well), the process table, and
// a short test-only time limit for host programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace zt {

namespace fault {

namespace fs = std::filesystem;

inline std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The server started by this test process in `dir` (its working directory).
inline pid_t serverPid(const TestServer& srv) {
  const std::string ppid = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = fileText(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") " come the state and the parent's pid.
    std::istringstream rest(stat.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != ppid) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "cwd", ec) == srv.dir().path()) return std::stoi(name);
  }
  return -1;
}

// Limits the size to which the running server may grow any file (RLIMIT_FSIZE);
// a negative limit lifts it again.
inline void limitFileSize(const TestServer& srv, long long bytes) {
  const pid_t pid = serverPid(srv);
  ASSERT_GT(pid, 0) << "server process not found";
  struct rlimit old {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &old), 0);
  struct rlimit lim = old;
  lim.rlim_cur = bytes < 0 ? old.rlim_max : static_cast<rlim_t>(bytes);
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &lim, nullptr), 0) << std::strerror(errno);
}

// Regular files directly in `dir` (not below it).
inline std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether any process still runs with `marker` among its arguments.
inline bool processWithArgument(const std::string& marker) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = fileText(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if ((" " + cmd).find(" " + marker + " ") != std::string::npos) return true;
  }
  return false;
}

inline constexpr const char* kLimitMs = "2000";

// Sets the test-only limit of host programs for servers started meanwhile.
struct ShortCommandLimit {
  ShortCommandLimit() { ::setenv("ZERV_TEST_COMMAND_LIMIT_MS", kLimitMs, 1); }
  ~ShortCommandLimit() { ::unsetenv("ZERV_TEST_COMMAND_LIMIT_MS"); }
};

// A hang that also leaves a grandchild in the background, both marked.
inline std::string hangWith(const std::string& marker) {
  return "sleep " + marker + " & exec sleep " + marker;
}

}  // namespace fault

}  // namespace zt
