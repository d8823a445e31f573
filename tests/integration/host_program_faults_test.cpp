// Host programs (docker, wg) that hang or die: the request ends with the
// error the server gives for the command after the runner's time limit, and
// no child of the program is left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "auth_client.h"
#include "fault_support.h"
#include "gameservers_support.h"
#include "harness.h"
#include "lan_support.h"
#include "sql_file.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using fault::hangWith;
using fault::processWithArgument;
using fault::ShortCommandLimit;

class DockerFaultTest : public GameServerTest {
 protected:
  void SetUp() override {
    GameServerTest::SetUp();
    const std::string d = "'" + fakes_->dir().string() + "'";
    fakes_->add("docker", "if [ \"$1\" = stats ]; then\n  [ -f " + d + "/stats-hang ] && { " +
                              hangWith(kMarker) + "; }\n  [ -f " + d +
                              "/stats-die ] && kill -9 $$\nfi\n" + fakeDockerBody(fakes_->dir()));
  }
  static constexpr const char* kMarker = "987651";
  ShortCommandLimit limit_;  // constructed before the fixture's server starts
};

TEST_F(DockerFaultTest, StatsOfAHungOrDyingDockerEndInTheErrorAndLeaveNoChild) {
  const std::string id = create();
  startAndWait(id);
  ASSERT_EQ(call("GET", "/api/gameservers/" + id + "/stats").status, 200);

  touch(flag("stats-hang"));
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = call("GET", "/api/gameservers/" + id + "/stats");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_EQ(hung.status, 500);
  EXPECT_EQ(errorText(hung), "failed to get stats");
  EXPECT_TRUE(eventually([] { return !processWithArgument(kMarker); }))
      << "a hung docker or its child outlived the time limit";

  fs::remove(flag("stats-hang"));
  touch(flag("stats-die"));
  auto died = call("GET", "/api/gameservers/" + id + "/stats");
  EXPECT_EQ(died.status, 500);
  EXPECT_EQ(errorText(died), "failed to get stats");
  EXPECT_EQ(srv_->get("/api/health").status, 200);
}

TEST(WgFault, AJoinWhoseWgHangsOrDiesFailsWithTheCommandErrorAndLeavesNoChild) {
  const std::string marker = "987652";
  ShortCommandLimit limit;
  LanEnv env;
  TestServer srv(kLanToml);
  auto owner = registerUser(srv, "owner");
  const std::string party = createParty(srv, owner, "friday");

  env.setWg("", "", "if [ \"$1\" = set ] && [ \"$3\" = peer ]; then " + hangWith(marker) + "; fi");
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = join(srv, owner, party, wgKey());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_EQ(hung.status, 500);
  const std::string text = errorText(hung);
  EXPECT_EQ(text.rfind("failed to add WireGuard peer: ", 0), 0u) << text;
  EXPECT_NE(text.find("wg set wg-zerv peer "), std::string::npos) << text;
  EXPECT_NE(text.find("timed out after 2s"), std::string::npos) << text;
  EXPECT_TRUE(eventually([&] { return !processWithArgument(marker); }))
      << "a hung wg or its child outlived the time limit";

  env.setWg("", "", "if [ \"$1\" = set ] && [ \"$3\" = peer ]; then kill -9 $$; fi");
  auto died = join(srv, owner, party, wgKey());
  EXPECT_EQ(died.status, 500);
  EXPECT_EQ(errorText(died).rfind("failed to add WireGuard peer: ", 0), 0u) << errorText(died);
  EXPECT_NE(errorText(died).find("(exit status 137)"), std::string::npos) << errorText(died);

  SqlFile db(srv.dbPath());
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM lan_party_members"), "0");
  env.setWg();
  EXPECT_EQ(joinedIP(join(srv, owner, party, wgKey())).empty(), false);
}

}  // namespace
}  // namespace zt
