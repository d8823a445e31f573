// The shipped systemd unit and its drop-ins: systemd accepts them without a
// warning, and they keep the promises the README makes about the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// The build has to define ZERV_SOURCE_DIR as a path, so the files checked are those in the source
// tree.
const fs::path kDist = fs::path(ZERV_SOURCE_DIR) / "dist" / "systemd";

// A file that can't be opened gives an empty string, which then fails the positive checks on its
// content.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Matches a whole line, so "CapabilityBoundingSet=" is found only where nothing follows the equals
// sign. Both newlines are required: the first line of a text, or a last line without a newline, is
// not found.
bool hasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(ServiceUnit, SystemdVerifiesItWithItsDropInsWithoutComplaint) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  const fs::path dir = fs::path(::testing::TempDir()) / ("zerv-unit-" + std::to_string(::getpid()));
  // systemd reads drop-ins from a directory named after the unit plus ".d".
  fs::create_directories(dir / "zerv.service.d");
  // verify wants the executable to exist; the unit is what is checked here.
  std::string unit = readAll(kDist / "zerv.service");
  const std::string exec = "ExecStart=/usr/bin/zerv ";
  ASSERT_NE(unit.find(exec), std::string::npos);
  // The trailing space in both strings keeps the unit's arguments in place. The assertion above
  // matters because replace() throws when given npos.
  unit.replace(unit.find(exec), exec.size(), "ExecStart=/bin/true ");
  // The temporary stream closes at the end of this statement, so the unit is on disk before
  // systemd-analyze reads it.
  std::ofstream(dir / "zerv.service") << unit;
  fs::copy_file(kDist / "lan.conf", dir / "zerv.service.d" / "lan.conf");
  fs::copy_file(kDist / "gameservers.conf", dir / "zerv.service.d" / "gameservers.conf");
  fs::copy_file(kDist / "https.conf", dir / "zerv.service.d" / "https.conf");

  // popen captures only standard output, so the warnings on standard error are merged into it.
  const std::string cmd = "systemd-analyze verify " + (dir / "zerv.service").string() + " 2>&1";
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // The output is drained to its end first, so the child can't block on a full pipe while pclose
  // waits for it.
  const int status = ::pclose(p);
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  // Unknown or misspelt keys are only warnings to systemd; here they fail.
  EXPECT_EQ(output, "");
}

TEST(ServiceUnit, OwnUserReadOnlySystemNoCapabilitiesUnlessLanAsksForOne) {
  const std::string unit = readAll(kDist / "zerv.service");
  for (const char* line : {"User=zerv", "ProtectSystem=strict", "ReadWritePaths=/var/lib/zerv",
                           "WorkingDirectory=/var/lib/zerv", "Restart=on-failure",
                           "KillSignal=SIGTERM", "CapabilityBoundingSet=", "AmbientCapabilities=",
                           "ExecStart=/usr/bin/zerv /etc/zerv/zerv.toml"}) {
    EXPECT_TRUE(hasLine(unit, line)) << line;
  }
  EXPECT_EQ(unit.find("CAP_NET_ADMIN"), std::string::npos);
  const std::string lan = readAll(kDist / "lan.conf");
  EXPECT_TRUE(hasLine(lan, "AmbientCapabilities=CAP_NET_ADMIN"));
  EXPECT_TRUE(hasLine(lan, "CapabilityBoundingSet=CAP_NET_ADMIN"));
  const std::string https = readAll(kDist / "https.conf");
  EXPECT_TRUE(hasLine(https, "AmbientCapabilities=CAP_NET_BIND_SERVICE"));
  EXPECT_TRUE(hasLine(https, "CapabilityBoundingSet=CAP_NET_BIND_SERVICE"));
}

}  // namespace
