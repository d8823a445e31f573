// LAN parties through the real server, with fake `ip` and `wg` programs: the
// interface's life from start-up to SIGTERM, recovery of stored peers, the
// five routes, address allocation and the removal of offline members.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat_support.h"
#include "lan_support.h"

namespace fs = std::filesystem;
using namespace zt;

namespace {

// Returns v.size() when the string is absent, since std::find then yields v.end(). A caller has to
// compare the result with the size before using it as a position, as the recovery test does before
// it slices the calls.
size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa" in
// "aaa" is found at 0 and at 1, which gives 2. When nothing matches, the loop body does not run
// and the result is 0.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Reads the key pair straight from the database file, because the private half has to be compared
// as well. Sorting by key puts wg_private_key before wg_public_key, so callers take [0] as the
// private and [1] as the public key. The result is empty when no pair was ever stored.
std::vector<std::string> storedKeys(const TestServer& srv) {
  SqlFile db(srv.dbPath());
  return db.rows(
      "SELECT value FROM server_settings WHERE key IN ('wg_private_key', 'wg_public_key') "
      "ORDER BY key");
}

// Counts memberships, not people: a user in two parties adds two rows. A query that returns no row
// gives -1, so that a failed read cannot pass for an empty table in the checks that expect 0.
int memberRows(const TestServer& srv) {
  SqlFile db(srv.dbPath());
  auto r = db.rows("SELECT COUNT(*) FROM lan_party_members");
  return r.empty() ? -1 : std::stoi(r[0]);
}

// The server starts without the LAN settings used elsewhere. The requests carry a valid session,
// so the 404 comes from the missing route and not from a refused login.
TEST(LanDisabled, RoutesDoNotExistAndNothingRuns) {
  LanEnv env;
  TestServer srv;
  auto owner = registerUser(srv, "owner");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/lan"}, {"POST", "/api/lan"}, {"POST", "/api/lan/x/join"}}) {
    EXPECT_EQ(srv.request(method, path, "{}", bearer(owner)).status, 404) << method << path;
  }
  // With the LAN off, neither an `ip` nor a `wg` command may run, and no key pair may be generated
  // and stored.
  EXPECT_TRUE(env.calls().empty());
  EXPECT_TRUE(storedKeys(srv).empty());
}

// Follows one interface through a first start, a shutdown and a second start on the same database.
// The environment is declared before the server, so it is destroyed after it and still stands
// while the server shuts down.
TEST(LanStartup, BuildsTheInterfaceWithAStoredKeyAndTearsItDownFirstAtShutdown) {
  LanEnv env;
  env.setWgKeeper();
  TestServer srv(kLanToml);
  auto keys = storedKeys(srv);
  // The two entries are indexed on the next line, so a missing key has to end the test here.
  ASSERT_EQ(keys.size(), 2u);
  const std::string priv = keys[0], pub = keys[1];
  EXPECT_TRUE(zerv::wg::IsValidKey(priv));
  EXPECT_TRUE(zerv::wg::IsValidKey(pub));

  // The name of the key file differs from run to run. It is taken from what the fake `wg`
  // recorded, and the expected command list below is built with it.
  const std::string keyPath = env.readFile("keypath");
  // rfind with position 0 can match only at the start of the string, so this is a prefix test. The
  // same idiom is used wherever the tail of a string varies.
  EXPECT_EQ(fs::path(keyPath).filename().string().rfind("wg-key-", 0), 0u) << keyPath;
  // Comparing the whole vector fixes the order of the commands and rules out extra ones. The
  // opening delete runs on a first start too, when there is no earlier interface of this run to
  // remove.
  EXPECT_EQ(env.calls(), (std::vector<std::string>{
                             "ip link del wg-zerv",
                             "ip link add wg-zerv type wireguard",
                             "wg set wg-zerv listen-port 51820 private-key " + keyPath,
                             "ip addr add 10.42.0.1/24 dev wg-zerv",
                             "ip link set wg-zerv up",
                         }));
  // The key reached `wg` through an owner-only file that is gone now.
  EXPECT_EQ(env.readFile("keymode"), "600");
  // The copy was made while the command ran. It is the way to see the contents, because the file
  // itself no longer exists when the test looks.
  EXPECT_EQ(env.readFile("keycopy"), priv);
  EXPECT_FALSE(fs::exists(keyPath));
  EXPECT_EQ(env.readFile("ip_forward"), "1");

  std::string log = srv.log();
  for (const char* line : {"Generated new WireGuard server keypair",
                           "WireGuard LAN manager initialized (interface=wg-zerv, port=51820)",
                           "WireGuard interface wg-zerv created, listening on :51820",
                           "WireGuard interface recovered: 0 peers"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find(priv), std::string::npos) << "private key logged";
  // The interface has to be ready before the server announces itself, so that clients do not meet
  // a LAN that is still being set up.
  EXPECT_LT(log.find("WireGuard interface recovered"), log.find("ZERV server starting on"));

  // Drops the start-up commands, so that the list checked after the stop holds what shutdown ran
  // and nothing else.
  env.clearCalls();
  ASSERT_EQ(srv.stop(SIGTERM), 0);
  log = srv.log();
  auto down = log.find("Shutting down...");
  auto destroyed = log.find("WireGuard interface wg-zerv destroyed");
  auto stopped = log.find("Server stopped");
  // find returns npos, the largest size_t, for missing text. Asserting here first keeps the order
  // comparison below from succeeding merely because the line was never logged.
  ASSERT_NE(destroyed, std::string::npos) << log;
  EXPECT_LT(down, destroyed);
  EXPECT_LT(destroyed, stopped);
  EXPECT_EQ(env.calls(), std::vector<std::string>{"ip link del wg-zerv"});

  // The next start reuses the stored pair.
  srv.start();
  // The pair belongs to the server's identity: clients hold the public key in their tunnel
  // settings, so a new pair at each start would cut them off.
  EXPECT_EQ(storedKeys(srv), keys);
  // The key handed to `wg` on the second start is the stored one, which shows that the pair is
  // used again and not just left in the database.
  EXPECT_EQ(env.readFile("keycopy"), priv);
  // The first start did log this line, so the check relies on log() covering the run since the
  // latest start.
  EXPECT_EQ(srv.log().find("Generated new WireGuard server keypair"), std::string::npos);
}

// Uses a name, port and subnet that differ from the defaults of the other tests, so a value fixed
// in the code would show up either in a command or in the answer to a join.
TEST(LanStartup, ConfiguredInterfacePortAndSubnetReachCommandsAndJoins) {
  LanEnv env;
  TestServer srv(
      "[registration]\nopen = true\n\n[lan]\nenabled = true\ninterface = \"wg-party\"\nport = "
      "51999\n"
      "subnet = \"192.168.50.0/24\"\n");
  auto calls = env.calls();
  // The same five steps as in the default start-up: delete, add, `wg set`, address, up. The
  // positions 2 and 3 used below depend on that order.
  ASSERT_EQ(calls.size(), 5u);
  // Compared up to the key path, because the file name after it changes with each run.
  EXPECT_EQ(calls[2].rfind("wg set wg-party listen-port 51999 private-key ", 0), 0u) << calls[2];
  EXPECT_EQ(calls[3], "ip addr add 192.168.50.1/24 dev wg-party");

  auto owner = registerUser(srv, "owner");
  auto party = createParty(srv, owner, "lan");
  const std::string key = wgKey();
  auto r = join(srv, owner, party, key);
  // The server itself holds host 1 of the subnet, so the first member gets host 2.
  EXPECT_EQ(joinedIP(r), "192.168.50.2");
  auto cfg = parseBody(r).at("wg_config");
  // The client is given its address with the width of the whole subnet and routes the whole /24
  // through the tunnel. The server, in the last check here, ties the peer to the single address
  // with /32.
  EXPECT_EQ(str(cfg, "assigned_ip"), "192.168.50.2/24");
  EXPECT_EQ(str(cfg, "allowed_ips"), "192.168.50.0/24");
  // No endpoint is configured in this file's settings; the field is then present and empty, not
  // left out.
  EXPECT_EQ(str(cfg, "server_endpoint"), "");
  EXPECT_EQ(env.calls().back(), "wg set wg-party peer " + key + " allowed-ips 192.168.50.2/32");
}

// Lets each of the four set-up steps fail in turn and checks what is undone. The expected clean-up
// depends on how far the set-up had come: before the interface exists there is nothing to remove,
// afterwards it has to go again.
TEST(LanStartup, AFailedStepRemovesTheInterfaceAndTheKeyFile) {
  struct Case {
    bool wg;             // which fake fails
    std::string failOn;  // a piece of its arguments
    std::string prefix;  // the error after "recover create interface: "
    bool deletes;        // whether the interface is removed again
  };
  // The `wg` entry stops before the key path, which cannot be known in advance; the other three
  // give the failing command and the fake's message in full.
  const std::vector<Case> cases = {
      {false, "link add", "create interface: ip link add wg-zerv type wireguard: boom", false},
      {true, "listen-port", "configure wireguard: wg set wg-zerv listen-port 51820 private-key ",
       true},
      {false, "addr add", "add address: ip addr add 10.42.0.1/24 dev wg-zerv: boom", true},
      {false, "set wg-zerv up", "bring up interface: ip link set wg-zerv up: boom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    // A new environment and a new server for each case, so no recorded command, key file or
    // database carries over from the one before.
    LanEnv env;
    // The recording `wg` is installed in every case, since the key path it notes is read below. It
    // gets a pattern to fail on just when `wg` is the program meant to fail.
    env.setWgKeeper(c.wg ? c.failOn : "", "boom");
    if (!c.wg) env.setIp(c.failOn, "boom");
    TestServer srv(kLanToml);
    const std::string log = srv.log();
    const std::string warn = "WARNING: WireGuard startup failed: recover create interface: ";
    auto at = log.find(warn + c.prefix);
    ASSERT_NE(at, std::string::npos) << log;
    // Searched from the position of the warning onwards, so an exit status logged earlier cannot
    // satisfy the check.
    EXPECT_NE(log.find("(exit status 1)", at), std::string::npos);
    EXPECT_EQ(log.find("WireGuard interface recovered"), std::string::npos);

    auto calls = env.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "ip link del wg-zerv");
    // Start-up always opens with a delete, so seeing that command alone proves nothing. It counts
    // as the removal when it comes last and more than two commands ran. A failed "addr add" gives
    // delete, add, `wg set`, address, delete; a failed "link add" ends before a second delete.
    EXPECT_EQ(calls.size() > 2 && calls.back() == "ip link del wg-zerv", c.deletes) << calls.back();
    // True for the three cases that get as far as `wg`. When "link add" fails, no key path has
    // been recorded, so there is nothing to look up.
    if (c.wg || c.deletes) {
      const std::string keyPath = env.readFile("keypath");
      ASSERT_FALSE(keyPath.empty());
      EXPECT_FALSE(fs::exists(keyPath)) << keyPath;
    }
    // Start-up carries on, and the routes exist without an interface.
    auto owner = registerUser(srv, "owner");
    EXPECT_EQ(srv.get("/api/lan", bearer(owner)).status, 200);
  }
}

// Builds four memberships that share three peers, stops the server and starts it again with one
// key refused. Recovery must go on past the refused peer and must not add the owner's peer twice.
TEST(LanRecovery, RestoresStoredPeersSkippingOneThatWgRejects) {
  LanEnv env;
  TestServer srv(kLanToml);
  auto owner = registerUser(srv, "owner");
  auto a = registerUser(srv, "alice");
  auto b = registerUser(srv, "bob");
  auto p1 = createParty(srv, owner, "one");
  auto p2 = createParty(srv, owner, "two");
  const std::string k0 = wgKey(), k1 = wgKey(), k2 = wgKey();
  EXPECT_EQ(joinedIP(join(srv, owner, p1, k0)), "10.42.0.2");
  EXPECT_EQ(joinedIP(join(srv, a, p1, k1)), "10.42.0.3");
  EXPECT_EQ(joinedIP(join(srv, b, p2, k2)), "10.42.0.4");
  EXPECT_EQ(joinedIP(join(srv, owner, p2, k0)), "10.42.0.2");  // still one peer
  ASSERT_EQ(srv.stop(SIGTERM), 0);

  // From here the fake fails on commands that mention alice's key. It is set while the server is
  // down, so the joins above succeed and the first refusal happens during recovery.
  env.setWg(k1, "Key is not the correct length or format");
  env.clearCalls();
  srv.start();
  const std::string log = srv.log();
  // The warning shortens the key in its own text, but the quoted command holds it in full. That is
  // why the check for whole keys further down looks at the success lines alone.
  EXPECT_NE(log.find("WARNING: Failed to recover peer " + k1.substr(0, 8) +
                     "... (10.42.0.3): add peer: wg set wg-zerv peer " + k1 +
                     " allowed-ips 10.42.0.3/32: Key is not the correct length or format "
                     "(exit status 1)"),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "WARNING: Failed to recover peer"), 1u);
  // The figure is the number of stored peers, not of those that were accepted: alice's was refused
  // and is still counted. Four rows give three, because the owner's two memberships share a key.
  EXPECT_NE(log.find("WireGuard interface recovered: 3 peers"), std::string::npos);
  // Counts users, not rows: owner, alice and bob, although the owner is in two parties.
  EXPECT_NE(log.find("LAN: started kick timers for 3 party members"), std::string::npos);
  EXPECT_NE(log.find("WG peer added: " + k0.substr(0, 8) + "... -> 10.42.0.2"), std::string::npos);
  EXPECT_EQ(log.find(k0 + " ->"), std::string::npos) << "whole key in a success line";

  auto calls = env.calls();
  const size_t up = indexOf(calls, "ip link set wg-zerv up");
  // indexOf returns the size when the command is missing, and the slice below would then start
  // beyond the end.
  ASSERT_LT(up, calls.size());
  // A set, because the order in which stored peers are restored is left open. What comes before
  // and including "up" is the interface set-up and is skipped.
  std::set<std::string> peers(calls.begin() + static_cast<long>(up) + 1, calls.end());
  EXPECT_EQ(peers, (std::set<std::string>{
                       "wg set wg-zerv peer " + k0 + " allowed-ips 10.42.0.2/32",
                       "wg set wg-zerv peer " + k1 + " allowed-ips 10.42.0.3/32",
                       "wg set wg-zerv peer " + k2 + " allowed-ips 10.42.0.4/32",
                   }));
  // The set hides repeated commands, so the number is checked as well: a second command for the
  // owner's peer would make it four.
  EXPECT_EQ(calls.size() - up - 1, 3u);
}

// Gives each test its own server with the LAN enabled and four users of different standing: the
// owner, an administrator and two plain members.
class LanPartiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<LanEnv>();
    srv_ = std::make_unique<TestServer>(kLanToml);
    owner_ = registerUser(*srv_, "owner");
    admin_ = registerUser(*srv_, "admin");
    makeAdmin(*srv_, admin_);
    alice_ = registerUser(*srv_, "alice");
    bob_ = registerUser(*srv_, "bob");
    // Removes the commands of the start-up, so a test that expects an empty list or an exact one
    // sees just what its own requests caused.
    env_->clearCalls();
  }
  void TearDown() override {
    // The server goes first: shutting down still runs `ip`, and the fakes have to be there for it.
    srv_.reset();
    env_.reset();
  }
  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return srv_->request(method, path, body, bearer(who));
  }
  // party id -> "username@address" of its members, from GET /api/lan.
  std::map<std::string, std::vector<std::string>> listing() {
    auto r = call(owner_, "GET", "/api/lan");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::vector<std::string>> out;
    auto v = parseBody(r);
    for (const auto& [id, members] : v.at("members").as_object())
      for (const auto& m : members.as_array())
        out[std::string(id)].push_back(str(m, "username") + "@" + str(m, "assigned_ip"));
    // The subscript alone creates an entry for a party without members. Without it, an empty party
    // would look the same as a deleted one, and size() would not give the number of parties.
    for (const auto& p : v.at("parties").as_array()) out[str(p, "id")];
    return out;
  }
  // Filters out the `ip` commands and keeps the order of the rest, so tests can compare peer
  // changes exactly.
  std::vector<std::string> wgCalls() {
    std::vector<std::string> out;
    for (const auto& c : env_->calls())
      if (c.rfind("wg ", 0) == 0) out.push_back(c);
    return out;
  }

  std::unique_ptr<LanEnv> env_;
  std::unique_ptr<TestServer> srv_;
  Session owner_, admin_, alice_, bob_;
};

TEST_F(LanPartiesTest, CreateChecksPermissionAndNameThenBroadcasts) {
  // Opened before any party exists, since a broadcast reaches connections that are already there.
  // Bob has no special role, which shows that plain members are told as well.
  auto ws = listen(*srv_, bob_);
  EXPECT_EQ(call(alice_, "POST", "/api/lan", R"({"name":"x"})").body,
            "{\"error\":\"only owner or admin can create LAN party\"}\n");

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The bounds are tested on both sides: 64 letters pass, 65 and 0 do not. Unknown fields are
  // refused like unreadable JSON.
  const std::vector<Case> cases = {
      {R"({"name":")" + std::string(64, 'n') + "\"}", 201, ""},
      {R"({"name":")" + std::string(65, 'n') + "\"}", 400, "name must be 1-64 characters"},
      {R"({"name":""})", 400, "name must be 1-64 characters"},
      {R"({"name":" "})", 201, ""},  // not trimmed
      {R"({"name":"x","extra":1})", 400, "invalid request body"},
      {"not json", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = call(admin_, "POST", "/api/lan", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(str(parseBody(r), "error"), c.error);
    }
  }

  auto r = call(owner_, "POST", "/api/lan", R"({"name":"friday <&>"})");
  ASSERT_EQ(r.status, 201);
  auto v = parseBody(r);
  EXPECT_EQ(str(v, "name"), "friday <&>");
  EXPECT_EQ(str(v, "creator_id"), owner_.userID);
  EXPECT_EQ(v.at("active"), boost::json::value(true));
  // The creation time in the answer is the real one, unlike the zero time that a join reports for
  // joined_at.
  EXPECT_NE(str(v, "created_at"), "0001-01-01T00:00:00Z");
  const auto& o = v.as_object();
  // The object keeps the order of the text, so this fixes the order of the fields as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.push_back(std::string(kv.key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "creator_id", "active", "created_at"}));
  EXPECT_NE(r.body.find("\\u003c\\u0026\\u003e"), std::string::npos);
  const std::string created = boost::json::serialize(v);
  // The two names accepted in the table were broadcast before this party, so the wait is for the
  // exact payload and not for just any lan.create.
  EXPECT_EQ(awaitPayload(*ws, "lan.create", created), created);
  // The 64-letter name, the single space and this one; the refused bodies left no party behind.
  EXPECT_EQ(listing().size(), 3u);
  // A party is a database record; the interface is not touched until somebody joins.
  EXPECT_TRUE(env_->calls().empty());
}

TEST_F(LanPartiesTest, JoinHandsOutAddressesAndReusesThePeerAcrossParties) {
  auto ws = listen(*srv_, owner_);
  auto pa = createParty(*srv_, owner_, "a");
  auto pb = createParty(*srv_, owner_, "b");
  const std::string ka = wgKey(), kb = wgKey();

  auto r = join(*srv_, alice_, pa, ka);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parseBody(r);
  const auto& m = v.at("member");
  EXPECT_EQ(str(m, "assigned_ip"), "10.42.0.2");
  EXPECT_EQ(str(m, "public_key"), ka);
  EXPECT_EQ(str(m, "username"), "alice");
  // The zero time, not the moment of joining, is what the answer carries.
  EXPECT_EQ(str(m, "joined_at"), "0001-01-01T00:00:00Z");
  const auto& cfg = v.at("wg_config");
  EXPECT_EQ(str(cfg, "server_public_key"), storedKeys(*srv_)[1]);
  EXPECT_EQ(str(cfg, "server_endpoint"), "vpn.example.org:51820");
  EXPECT_EQ(str(cfg, "assigned_ip"), "10.42.0.2/24");
  EXPECT_EQ(str(cfg, "allowed_ips"), "10.42.0.0/24");
  // The broadcast is parsed and serialised again, so that both sides have the same spelling and
  // differences in escaping do not matter. The HttpResponse around it is there because parseBody
  // takes one.
  EXPECT_EQ(boost::json::serialize(m),
            boost::json::serialize(parseBody(
                HttpResponse{200, {}, awaitPayload(*ws, "lan.join", boost::json::serialize(m))})));
  EXPECT_EQ(wgCalls(),
            std::vector<std::string>{"wg set wg-zerv peer " + ka + " allowed-ips 10.42.0.2/32"});

  // A second join of the same party is refused before the body is read.
  auto again = srv_->request("POST", "/api/lan/" + pa + "/join", "garbage", bearer(alice_));
  // The body is not JSON and would earn a 400 if it were read first, so the 409 shows that
  // membership is checked earlier.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(str(parseBody(again), "error"), "already a member");

  EXPECT_EQ(joinedIP(join(*srv_, bob_, pa, kb)), "10.42.0.3");

  // Party b: alice keeps her address and peer, no new tunnel settings.
  env_->clearCalls();
  r = join(*srv_, alice_, pb, ka);
  EXPECT_EQ(joinedIP(r), "10.42.0.2");
  // The tunnel was set up by the first join, and the second one changes nothing about it. A client
  // therefore has to keep the settings it got first.
  EXPECT_FALSE(parseBody(r).as_object().contains("wg_config"));
  // The existing peer already carries this key and address, so no command is needed.
  EXPECT_TRUE(wgCalls().empty());

  auto list = listing();
  EXPECT_EQ(list[pa], (std::vector<std::string>{"alice@10.42.0.2", "bob@10.42.0.3"}));
  EXPECT_EQ(list[pb], (std::vector<std::string>{"alice@10.42.0.2"}));

  // Leaving a keeps the peer (still in b); leaving b removes it.
  EXPECT_EQ(leave(*srv_, alice_, pa).body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(awaitPayload(*ws, "lan.leave",
                         R"({"party_id":")" + pa + R"(","user_id":")" + alice_.userID + "\"}"),
            R"({"party_id":")" + pa + R"(","user_id":")" + alice_.userID + "\"}");
  EXPECT_TRUE(wgCalls().empty());
  EXPECT_EQ(leave(*srv_, alice_, pb).status, 200);
  // The peer goes with the last membership. The list is exact, so it also shows that leaving the
  // first party had not removed it already.
  EXPECT_EQ(wgCalls(), std::vector<std::string>{"wg set wg-zerv peer " + ka + " remove"});
  EXPECT_NE(srv_->log().find("WG peer removed: " + ka.substr(0, 8) + "..."), std::string::npos);

  auto notMember = leave(*srv_, alice_, pb);
  EXPECT_EQ(notMember.status, 404);
  EXPECT_EQ(str(parseBody(notMember), "error"), "not a member");
  // The party is looked up before the membership, so an unknown id gives a different error from a
  // known party the user is not in.
  EXPECT_EQ(str(parseBody(leave(*srv_, alice_, "nope")), "error"), "party not found");
  EXPECT_EQ(str(parseBody(join(*srv_, alice_, "nope", ka)), "error"), "party not found");

  // Freed numbers below the highest are not reused: the next is 4.
  EXPECT_EQ(joinedIP(join(*srv_, owner_, pa, wgKey())), "10.42.0.4");
}

// Goes through the refusals in three groups: bad bodies, keys that clash with an existing
// membership, and a peer that `wg` itself turns down.
TEST_F(LanPartiesTest, JoinRefusalsRunNoCommandAndLeaveNoRow) {
  auto pa = createParty(*srv_, owner_, "a");
  auto pb = createParty(*srv_, owner_, "b");

  struct Case {
    std::string body;
    std::string error;
  };
  // A missing key and an empty one get the same answer. The last of the badly formed keys ends in
  // a blank, so keys are not trimmed before the check. A wrong type or an extra field fails
  // earlier, as a bad body.
  const std::vector<Case> cases = {
      {R"({"public_key":""})", "public_key is required"},
      {R"({})", "public_key is required"},
      {R"({"public_key":"short"})", "invalid public_key"},
      {R"({"public_key":"-hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066Spjqqb0=a"})", "invalid public_key"},
      {R"({"public_key":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp="})", "invalid public_key"},
      {R"({"public_key":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo= "})", "invalid public_key"},
      {R"({"public_key":5})", "invalid request body"},
      {R"({"public_key":"x","other":1})", "invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = srv_->request("POST", "/api/lan/" + pa + "/join", c.body, bearer(alice_));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(str(parseBody(r), "error"), c.error) << c.body;
  }

  const std::string ka = wgKey();
  ASSERT_EQ(joinedIP(join(*srv_, alice_, pa, ka)), "10.42.0.2");
  // Alice's successful join ran a command; clearing it lets the check after the conflicts demand
  // an empty list.
  env_->clearCalls();
  // Another user's key, in this party or another: refused before `wg` moves the peer.
  for (const auto& p : {pa, pb}) {
    auto r = join(*srv_, bob_, p, ka);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(str(parseBody(r), "error"), "public_key already in use");
  }
  // The same user with a second key.
  auto r = join(*srv_, alice_, pb, wgKey());
  EXPECT_EQ(r.status, 409);
  // One user has one key for the whole LAN, because the address and the peer are shared by that
  // user's parties. A second key would need a second peer.
  EXPECT_EQ(str(parseBody(r), "error"), "public_key differs from your LAN key");
  EXPECT_TRUE(env_->calls().empty());

  // `wg` refuses: the membership is rolled back and the error reaches the caller.
  const std::string kb = wgKey();
  // The fake now fails on commands with this key. The failure comes after the request has passed
  // the checks and been given an address.
  env_->setWg(kb, "Invalid argument");
  r = join(*srv_, bob_, pa, kb);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(str(parseBody(r), "error"),
            "failed to add WireGuard peer: add peer: wg set wg-zerv peer " + kb +
                " allowed-ips 10.42.0.3/32: Invalid argument "
                "(exit status 1)");
  // The row left is alice's. Bob's must be gone, or his retry would be refused as "already a
  // member".
  EXPECT_EQ(memberRows(*srv_), 1);
  env_->setWg();
  // The retry gets .3 again, which shows that the failed attempt kept neither the address nor the
  // key.
  EXPECT_EQ(joinedIP(join(*srv_, bob_, pa, kb)), "10.42.0.3");
}

TEST_F(LanPartiesTest, HostsPast254ComeFromTheLowestFreeNumberUntilAllAreTaken) {
  auto pa = createParty(*srv_, owner_, "a");
  ASSERT_EQ(joinedIP(join(*srv_, alice_, pa, wgKey())), "10.42.0.2");
  {
    // The inner block closes this second database handle before the next request goes to the
    // server.
    SqlFile db(srv_->dbPath());
    // There is a single row, alice's, so no WHERE is needed. With the highest host at 254 the next
    // one would be 255, which is not handed out, and the search falls back to the lowest free
    // number.
    db.exec("UPDATE lan_party_members SET assigned_ip = '10.42.0.254'");
  }
  // One member at 254 does not make the LAN full.
  EXPECT_EQ(joinedIP(join(*srv_, bob_, pa, wgKey())), "10.42.0.2");
  {
    // Fill the rest (3 to 253) directly.
    SqlFile db(srv_->dbPath());
    // One transaction around the several hundred inserts, so they become visible together.
    std::string sql = "BEGIN;";
    // 251 fillers on hosts 3 to 253, with bob on 2 and alice on 254, make 253 members. That is the
    // /24 without its network address, the server's .1 and the broadcast address.
    for (int h = 3; h <= 253; ++h) {
      std::string u = "filler" + std::to_string(h);
      sql += "INSERT INTO users (id, username, public_key) VALUES ('" + u + "','" + u + "','" + u +
             "');INSERT INTO lan_party_members (id, party_id, user_id, public_key, "
             "assigned_ip) VALUES ('m" +
             u + "','" + pa + "','" + u + "','key" + u + "','10.42.0." + std::to_string(h) + "');";
    }
    db.exec(sql + "COMMIT;");
  }
  auto r = join(*srv_, owner_, pa, wgKey());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(str(parseBody(r), "error"), "LAN is full (max 253 members)");
  EXPECT_EQ(leave(*srv_, alice_, pa).status, 200);  // frees 254
  EXPECT_EQ(joinedIP(join(*srv_, owner_, pa, wgKey())), "10.42.0.254");
}

TEST_F(LanPartiesTest, ConcurrentJoinsNeverShareAnAddress) {
  auto pa = createParty(*srv_, owner_, "a");
  std::vector<Session> users;
  for (int i = 0; i < 10; ++i) users.push_back(registerUser(*srv_, "user" + std::to_string(i)));
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> ips(users.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < users.size(); ++i)
    threads.emplace_back([&, i] { ips[i] = joinedIP(join(*srv_, users[i], pa, wgKey())); });
  // The addresses may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  std::set<std::string> want;
  // Ten users take hosts 2 to 11. If two of them got the same address, the set of results would
  // have fewer than ten entries and differ from this one.
  for (size_t h = 2; h < 2 + users.size(); ++h) want.insert("10.42.0." + std::to_string(h));
  EXPECT_EQ(std::set<std::string>(ips.begin(), ips.end()), want);
}

TEST_F(LanPartiesTest, DeleteByCreatorOrOwnerRemovesPeersOfMembersNotElsewhere) {
  auto ws = listen(*srv_, bob_);
  // The creators differ on purpose: the administrator may delete this party for having created it,
  // but not the owner's.
  auto pa = createParty(*srv_, admin_, "a");
  auto pb = createParty(*srv_, owner_, "b");
  const std::string ka = wgKey(), kb = wgKey();
  ASSERT_EQ(joinedIP(join(*srv_, alice_, pa, ka)), "10.42.0.2");
  ASSERT_EQ(joinedIP(join(*srv_, bob_, pa, kb)), "10.42.0.3");
  // Bob is in both parties with one key and one address, so his peer has to outlive the deletion
  // of the first.
  ASSERT_EQ(joinedIP(join(*srv_, bob_, pb, kb)), "10.42.0.3");

  // An administrator who did not create b may not delete it; nor may a member.
  auto r = call(admin_, "DELETE", "/api/lan/" + pb);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(str(parseBody(r), "error"), "only the creator or owner can delete the party");
  EXPECT_EQ(call(alice_, "DELETE", "/api/lan/" + pa).status, 403);

  env_->clearCalls();
  EXPECT_EQ(call(admin_, "DELETE", "/api/lan/" + pa).body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(awaitPayload(*ws, "lan.delete", R"({"party_id":")" + pa + "\"}"),
            R"({"party_id":")" + pa + "\"}");
  // Bob is still in b and keeps his peer.
  EXPECT_EQ(wgCalls(), std::vector<std::string>{"wg set wg-zerv peer " + ka + " remove"});
  auto list = listing();
  // The listing creates entries from the members as well as from the parties, so a count of 0
  // means the party is gone from both.
  EXPECT_EQ(list.count(pa), 0u);
  EXPECT_EQ(list[pb], std::vector<std::string>{"bob@10.42.0.3"});

  // A party that was deleted and one that never existed get the same answer, even for the owner.
  for (const std::string& path : {"/api/lan/" + pa, std::string("/api/lan/nope")}) {
    r = call(owner_, "DELETE", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(str(parseBody(r), "error"), "party not found");
  }
  EXPECT_EQ(str(parseBody(join(*srv_, alice_, pa, ka)), "error"), "party not found");
  EXPECT_EQ(call(owner_, "DELETE", "/api/lan/" + pb).status, 200);
  // This was bob's last party, so his peer goes now.
  EXPECT_EQ(wgCalls().back(), "wg set wg-zerv peer " + kb + " remove");
  // An inactive party's addresses are free again.
  EXPECT_EQ(joinedIP(join(*srv_, alice_, createParty(*srv_, owner_, "c"), ka)), "10.42.0.2");
}

// A shortened grace period is put into the environment before the server starts. The kick has to
// end both memberships but remove the shared peer once.
TEST(LanKick, AMemberOfflinePastTheGracePeriodLeavesEveryParty) {
  LanEnv env;
  ::setenv("ZERV_TEST_LAN_KICK_MS", "300", 1);
  TestServer srv(kLanToml);
  auto owner = registerUser(srv, "owner");
  auto alice = registerUser(srv, "alice");
  auto pa = createParty(srv, owner, "a");
  auto pb = createParty(srv, owner, "b");
  const std::string ka = wgKey();
  ASSERT_EQ(joinedIP(join(srv, alice, pa, ka)), "10.42.0.2");
  ASSERT_EQ(joinedIP(join(srv, alice, pb, ka)), "10.42.0.2");
  auto watcher = listen(srv, owner);

  env.clearCalls();
  // Connecting and closing at once makes alice go offline, which is what starts her grace period.
  listen(srv, alice)->close();
  const std::string left = R"(","user_id":")" + alice.userID + "\"}";
  EXPECT_EQ(awaitPayload(*watcher, "lan.leave", R"({"party_id":")" + pa + left),
            R"({"party_id":")" + pa + left);
  EXPECT_EQ(awaitPayload(*watcher, "lan.leave", R"({"party_id":")" + pb + left),
            R"({"party_id":")" + pb + left);
  // The broadcasts do not tell whether `wg` has already run, so the recorded commands are read
  // only after this line is in the log.
  EXPECT_TRUE(srv.waitForLog("WG peer removed: " + ka.substr(0, 8)));
  // Two memberships ended, yet there is one command, because they shared the peer.
  EXPECT_EQ(env.calls(), std::vector<std::string>{"wg set wg-zerv peer " + ka + " remove"});
  EXPECT_EQ(memberRows(srv), 0);
  // The text names five minutes whatever period is in force; here it is 300 ms.
  EXPECT_NE(srv.log().find("lan: kicking offline user " + alice.userID +
                           " from all parties (5min timeout)"),
            std::string::npos);
}

// Alice's removal sleeps for three seconds while bob's period is 200 ms. If kicks were worked off
// one after another, bob would have to wait for her and his message would come second.
TEST(LanKick, ASlowKickDoesNotHoldUpAnother) {
  LanEnv env;
  ::setenv("ZERV_TEST_LAN_KICK_MS", "200", 1);
  TestServer srv(kLanToml);
  auto owner = registerUser(srv, "owner");
  auto alice = registerUser(srv, "alice");
  auto bob = registerUser(srv, "bob");
  auto pa = createParty(srv, owner, "a");
  const std::string ka = wgKey(), kb = wgKey();
  ASSERT_EQ(joinedIP(join(srv, alice, pa, ka)), "10.42.0.2");
  ASSERT_EQ(joinedIP(join(srv, bob, pa, kb)), "10.42.0.3");
  // Removing alice's peer hangs for a while.
  env.setWg("", "", "case \"$*\" in *'" + ka + " remove'*) sleep 3;; esac");
  auto watcher = listen(srv, owner);

  listen(srv, alice)->close();
  // Waiting for this line makes sure that alice's timer is running before bob disconnects;
  // otherwise the order of the two starts would be left to chance.
  ASSERT_TRUE(srv.waitForLog("lan: started 5min kick timer for user " + alice.userID));
  listen(srv, bob)->close();
  // Alice's kick started first, yet bob's finishes first.
  auto first = watcher->waitFor("lan.leave");
  // The result is dereferenced on the next line, so a wait that ends without a message must stop
  // the test.
  ASSERT_TRUE(first);
  EXPECT_EQ(str(first->at("payload"), "user_id"), bob.userID);
  auto second = watcher->waitFor("lan.leave");
  ASSERT_TRUE(second);
  EXPECT_EQ(str(second->at("payload"), "user_id"), alice.userID);
}

// Alice opens no connection in either run. After a restart there is no disconnect to start her
// timer, so the server has to start one for each stored member itself.
TEST(LanKick, MembersWhoDoNotReturnAfterARestartAreRemoved) {
  LanEnv env;
  TestServer srv(kLanToml);
  auto owner = registerUser(srv, "owner");
  auto alice = registerUser(srv, "alice");
  auto pa = createParty(srv, owner, "a");
  const std::string ka = wgKey();
  ASSERT_EQ(joinedIP(join(srv, alice, pa, ka)), "10.42.0.2");
  // Stopping keeps the membership in the database, which is what the next start works from.
  ASSERT_EQ(srv.stop(SIGTERM), 0);

  ::setenv("ZERV_TEST_LAN_KICK_MS", "300", 1);
  srv.start();
  EXPECT_TRUE(srv.waitForLog("LAN: started kick timers for 1 party members"));
  EXPECT_TRUE(srv.waitForLog("lan: started 5min kick timer for user " + alice.userID));
  EXPECT_TRUE(srv.waitForLog("WG peer removed: " + ka.substr(0, 8)));
  // Relies on the rows being deleted before the removal of the peer is logged.
  EXPECT_EQ(memberRows(srv), 0);
}

}  // namespace
