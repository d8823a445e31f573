// Game servers through the real server, with fake docker, ufw, apt-get and
// systemctl programs: the routes and their checks, the background start and
// its events, the exact docker and firewall command lines, the file manager,
// the log-and-console socket, and the Docker installation.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <future>
#include <set>

#include "gameserver/manager.h"
#include "gameservers_support.h"

using namespace zt;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Binary mode keeps the bytes as they are. A path that cannot be opened gives an empty string, so
// comparing the result with non-empty text also checks that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string lastLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->rfind(prefix, 0) == 0) return *it;
  return "<none>";
}

// Adds the comparison's bool as 0 or 1. The prefix can be a whole recorded line, as with "delete
// allow 27015/tcp", to count repeats of one command.
size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// SetUp leaves no "docker-down" flag, so the fake `docker info` exits 0 and the log has to be free
// of the warning. The preset list is compared as raw text, which also fixes the order of the names
// and the newline at the end. Both reads are made as the plain member, to show that they need no
// administrator.
TEST_F(GameServerTest, StartUpSeedsPresetsAndLogsTheRunner) {
  EXPECT_TRUE(srv_->waitForLog("Game server manager ready (data_dir=" + dataDir().string() +
                               ", enabled=true)"));
  EXPECT_EQ(srv_->log().find("WARNING: Docker not available"), std::string::npos);
  auto r = call("GET", "/api/gameservers/presets", "", &member_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"([{"name":"cs2"},{"name":"factorio"},{"name":"minecraft"},{"name":"terraria"},)"
            R"({"name":"valheim"}])"
            "\n");
  auto list = call("GET", "/api/gameservers", "", &member_);
  EXPECT_EQ(list.body, "[]\n");
}

// The fixture's server has already started with a working docker, so the flag is set first and a
// second server is started to meet it. The missing docker does not stop that server from getting
// its manager ready.
TEST_F(GameServerTest, MissingDockerIsAWarningAtStartUp) {
  touch(flag("docker-down"));
  TestServer other;
  EXPECT_TRUE(
      other.waitForLog("WARNING: Docker not available, game server start/stop will not work"));
  EXPECT_TRUE(other.waitForLog("Game server manager ready"));
}

TEST_F(GameServerTest, CreateChecksAndCopiesThePreset) {
  // The listener is connected before anything is created, so the events of the creation and the
  // deletion below reach it.
  auto ws = listen(*srv_, owner_);
  // One refused creation: who asks, the JSON sent, and the status and error text expected back.
  struct Case {
    const Session* who;
    std::string body;
    int status;
    std::string error;
  };
  // The names probe both ends of the 1-64 range: an empty one, one of three spaces, which counts
  // as empty, and one of 65 characters, a single character too long. The body with an unknown key
  // is refused although its name is fine.
  const Case cases[] = {
      {&member_, R"({"name":"x"})", 403, "admin permission required"},
      {&admin_, R"({"name":"x","extra":1})", 400, "invalid request body"},
      {&admin_, R"({"name":""})", 400, "name must be 1-64 characters"},
      {&admin_, R"({"name":"   "})", 400, "name must be 1-64 characters"},
      {&admin_, R"({"name":")" + std::string(65, 'n') + R"("})", 400,
       "name must be 1-64 characters"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/gameservers", c.body, c.who);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorText(r), c.error) << c.body;
  }

  auto r = call("POST", "/api/gameservers", R"({"name":"Survival"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto g = json::parse(r.body).as_object();
  const std::string id(g.at("id").as_string());
  EXPECT_EQ(g.at("status"), "stopped");
  EXPECT_EQ(g.at("creator_id"), admin_.userID.c_str());
  // A game server that has never run has no container and no error, and the answer leaves these
  // two keys out instead of sending empty strings.
  EXPECT_FALSE(g.contains("container_id"));
  EXPECT_FALSE(g.contains("error_msg"));
  // Parsing and serializing both sides removes differences in layout, such as the newline that
  // ends an HTTP body, so the event must carry the same object as the answer.
  EXPECT_EQ(json::serialize(ws->waitFor("gameserver.create")->at("payload")),
            json::serialize(json::parse(r.body)));
  // No preset named: the minecraft preset.
  std::ifstream a(dataDir() / id / "server.toml"), b(presetsDir() / "minecraft.toml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}),
            std::string(std::istreambuf_iterator<char>(b), {}));

  // Switched off: creation answers 503, deletion still works.
  ASSERT_EQ(srv_->request("PATCH", "/api/server/settings", R"({"game_servers_enabled":false})",
                          bearer(owner_))
                .status,
            200);
  auto off = call("POST", "/api/gameservers", R"({"name":"x"})");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(errorText(off), "game servers are not enabled");
  auto del = call("DELETE", "/api/gameservers/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(json::serialize(ws->waitFor("gameserver.delete")->at("payload")),
            R"({"id":")" + id + R"("})");
  EXPECT_FALSE(fs::exists(dataDir() / id));
  // Deleting the same id again finds no row, which shows that the first deletion removed the
  // record as well as the directory.
  EXPECT_EQ(call("DELETE", "/api/gameservers/" + id).status, 404);
}

TEST_F(GameServerTest, StartRunsTheContainerAndStopClosesItsPorts) {
  const std::string id = create("mc", "terraria");
  auto ws = listen(*srv_, owner_);

  EXPECT_EQ(call("POST", "/api/gameservers/" + id + "/start", "", &member_).status, 403);
  EXPECT_EQ(call("POST", "/api/gameservers/nope/start").status, 404);
  EXPECT_EQ(errorText(call("POST", "/api/gameservers/nope/start")), "game server not found");

  auto r = call("POST", "/api/gameservers/" + id + "/start");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"starting\"}\n");
  // The route answers while the start goes on in the background, so two status events follow in
  // order. The first `waitFor` takes "starting", the next one gets the outcome.
  auto first = ws->waitFor("gameserver.status");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("payload").at("status"), "starting");
  auto second = ws->waitFor("gameserver.status");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("payload").at("status"), "running");
  EXPECT_EQ(second->at("payload").at("container_id"), kContainerID);
  // The log line shows the first 12 characters of the container id, while the event and the
  // database row hold all 32.
  EXPECT_TRUE(srv_->waitForLog("Game server " + id + " started (container=0123456789ab)"));
  // `status()` joins status, container id and error text with bars. The bar at the end means that
  // the error text is empty.
  EXPECT_EQ(status(id), std::string("running|") + kContainerID + "|");

  const std::string gsDir = dataDir().string() + "/" + id;
  const auto docker = fakes_->lines("docker");
  // The container name is derived from the game server's id. Removing by that name clears a
  // container left from an earlier run, which would otherwise make `docker run` fail on a name
  // already in use.
  EXPECT_EQ(lastLine(docker, "rm "), "rm -f zerv-gs-" + id);
  EXPECT_EQ(lastLine(docker, "run "),
            "run -d --name zerv-gs-" + id + " --memory 1024m --restart unless-stopped -p " +
                "7777:7777/tcp -v " + gsDir + "/worlds:/root/.local/share/Terraria/Worlds " +
                "ryshe/terraria:latest");
  // The fake docker creates no directories, so this one was made by the server for the volume
  // named in the command line above.
  EXPECT_TRUE(fs::is_directory(gsDir + "/worlds"));
  EXPECT_EQ(fakes_->lines("ufw"), std::vector<std::string>{"allow 7777/tcp"});

  auto again = call("POST", "/api/gameservers/" + id + "/start");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorText(again), "server is already running");

  // The fake prints "100MiB / 2GiB" as one column, which the answer splits into `mem_usage` and
  // `mem_limit`. The network column stays whole, and `uptime` is the start time just as `docker
  // inspect` printed it.
  auto stats = call("GET", "/api/gameservers/" + id + "/stats", "", &member_);
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body, R"({"cpu_percent":"12.50%","mem_usage":"100MiB","mem_limit":"2GiB",)"
                        R"("net_io":"1.2kB / 3.4kB","uptime":"2026-12-15T13:00:00.123456789Z"})"
                        "\n");

  auto stop = call("POST", "/api/gameservers/" + id + "/stop");
  ASSERT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{\"status\":\"stopped\"}\n");
  auto ev = ws->waitFor("gameserver.stop");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("payload").at("status"), "stopped");
  const auto after = fakes_->lines("docker");
  EXPECT_EQ(lastLine(after, "stop "), std::string("stop -t 15 ") + kContainerID);
  EXPECT_EQ(lastLine(after, "rm "), std::string("rm -f ") + kContainerID);
  // Comparing the complete list shows that the port was opened once and closed once, and that the
  // refused second start did not touch the firewall.
  EXPECT_EQ(fakes_->lines("ufw"),
            (std::vector<std::string>{"allow 7777/tcp", "delete allow 7777/tcp"}));
  // Stopping empties the container id too, unlike a container found to have vanished, whose id
  // stays in the row.
  EXPECT_EQ(status(id), "stopped||");
  auto notRunning = call("GET", "/api/gameservers/" + id + "/stats");
  EXPECT_EQ(notRunning.status, 400);
  EXPECT_EQ(errorText(notRunning), "server is not running");
}

// Covers the two kinds of failure: those found during the background start, which end in the row
// and an event, and a missing docker, which the request itself reports. In the first kind the POST
// still answers 200, as `startAndWait` asserts.
TEST_F(GameServerTest, FailedStartsEndInErrorWithTheReason) {
  const std::string id = create();
  writeToml(id, "image = \"\"\n");
  auto ws = listen(*srv_, owner_);
  startAndWait(id);
  EXPECT_EQ(status(id), "error||no image specified in server.toml");
  // The first call takes the "starting" event out of the way. The second overwrites `ev` with the
  // one that carries the error.
  auto ev = ws->waitFor("gameserver.status");
  ev = ws->waitFor("gameserver.status");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("payload").at("status"), "error");
  EXPECT_EQ(ev->at("payload").at("error_msg"), "no image specified in server.toml");
  EXPECT_TRUE(
      srv_->waitForLog("Game server " + id + " start failed: no image specified in server.toml"));

  // A failing docker: the reason, then its untrimmed output.
  writeToml(id, "image = \"x\"\n");
  touch(flag("run-fail"));
  startAndWait(id);
  // The fake exits with 125 after an `echo`, so the stored text is "exit status 125: " followed by
  // the output with its newline.
  EXPECT_EQ(status(id), "error||exit status 125: Unable to find image\n");

  // Docker away: 503 before anything else.
  touch(flag("docker-down"));
  // The "run-fail" flag is still set, but the check for docker comes before any start, so the
  // caller gets 503 instead of a 200 with a later error.
  auto r = call("POST", "/api/gameservers/" + id + "/start");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(errorText(r), "game servers are not enabled or Docker is not available");
}

TEST_F(GameServerTest, OneStartPerGameServer) {
  const std::string id = create();
  // Makes the fake `docker run` take a second, so the first start is still in progress when the
  // other requests arrive.
  touch(flag("run-sleep"), "1");
  std::vector<std::future<HttpResponse>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async,
                               [&] { return call("POST", "/api/gameservers/" + id + "/start"); }));
  int ok = 0, conflict = 0;
  for (auto& f : calls) {
    // `get()` waits for the request to finish. Of the four, one is accepted and the other three
    // must meet the start in progress, whichever thread comes first.
    auto r = f.get();
    if (r.status == 200) ++ok;
    if (r.status == 409) {
      ++conflict;
      EXPECT_EQ(errorText(r), "server is already starting");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, 3);
  ASSERT_TRUE(eventually([&] { return status(id).rfind("running", 0) == 0; }));
  // The recorded calls are the real proof: four requests led to a single container.
  EXPECT_EQ(countPrefix(fakes_->lines("docker"), "run "), 1u);

  // Restarts are serialised the same way: one `docker run` per accepted one.
  std::vector<std::future<HttpResponse>> restarts;
  // The "run-sleep" flag still applies, so these restarts overlap as well. How many are accepted
  // depends on timing, so the test counts them and checks the number of runs against that count.
  for (int i = 0; i < 3; ++i)
    restarts.push_back(std::async(
        std::launch::async, [&] { return call("POST", "/api/gameservers/" + id + "/restart"); }));
  int accepted = 0;
  for (auto& f : restarts) {
    auto r = f.get();
    if (r.status == 200) {
      ++accepted;
      EXPECT_EQ(r.body, "{\"status\":\"restarting\"}\n");
    } else {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(errorText(r), "server is already starting");
    }
  }
  EXPECT_GE(accepted, 1);
  ASSERT_TRUE(eventually([&] { return status(id).rfind("running", 0) == 0; }));
  // One run came from the first start and one from each accepted restart: with one accepted the
  // total is 2, with three it is 4.
  EXPECT_EQ(countPrefix(fakes_->lines("docker"), "run "), 1u + accepted);
}

// A firewall rule may serve several game servers, so a stop may close just the ports that no other
// running one publishes. Closing 27015/tcp with the first stop would cut off the second game
// server.
TEST_F(GameServerTest, StoppingOneGameServerKeepsPortsOthersPublish) {
  const std::string a = create("a", "cs2");
  const std::string b = create("b", "factorio");
  startAndWait(a);
  startAndWait(b);
  ASSERT_EQ(call("POST", "/api/gameservers/" + a + "/stop").status, 200);
  // cs2 publishes 27015/tcp, 27015/udp, 27020/udp; factorio still needs 27015/tcp.
  const auto ufw = fakes_->lines("ufw");
  EXPECT_EQ(countPrefix(ufw, "delete allow 27015/tcp"), 0u);
  EXPECT_EQ(countPrefix(ufw, "delete allow 27015/udp"), 1u);
  EXPECT_EQ(countPrefix(ufw, "delete allow 27020/udp"), 1u);
  ASSERT_EQ(call("POST", "/api/gameservers/" + b + "/stop").status, 200);
  // With the second game server stopped too, nobody needs 27015/tcp any more. The count of 1
  // covers both stops, so the rule is removed exactly once.
  EXPECT_EQ(countPrefix(fakes_->lines("ufw"), "delete allow 27015/tcp"), 1u);
}

TEST_F(GameServerTest, ListingMarksVanishedContainersStopped) {
  const std::string id = create();
  startAndWait(id);
  auto ws = listen(*srv_, owner_);
  // From here on the fake `docker inspect` answers "false", as if the container had ended by
  // itself. The row still says "running" until a listing compares it with docker.
  touch(flag("not-running"));
  auto r = call("GET", "/api/gameservers", "", &member_);
  ASSERT_EQ(r.status, 200);
  auto g = json::parse(r.body).as_array().at(0);
  EXPECT_EQ(g.at("status"), "stopped");
  // The listing corrects the status alone. The container id stays in the answer and in the row.
  EXPECT_EQ(g.at("container_id"), kContainerID);
  EXPECT_EQ(status(id), std::string("stopped|") + kContainerID + "|");
  // The correction is silent: a GET that changes a row must not send a status event to the
  // connected clients.
  EXPECT_TRUE(ws->quiet(std::chrono::milliseconds(300), "gameserver.status"));
}

TEST_F(GameServerTest, FileManagerStaysInsideTheDirectory) {
  const std::string id = create();
  const fs::path dir = dataDir() / id;
  fs::create_directories(dir / "data");
  // The link lies inside the directory but leads to the root of the host. A path such as
  // "data/escape/etc" contains no "..", so a check of the text alone would let it through; links
  // have to be resolved.
  fs::create_directory_symlink("/", dir / "data" / "escape");
  const std::string base = "/api/gameservers/" + id + "/files";
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // error text, or the body for 200
  };
  // The cases run in this order on one directory, so "maps/.." is deleted after mkdir has made
  // "maps". A ".." is not refused as such: "data/../server.toml" ends inside and is served, while
  // "maps/.." ends at the root of the directory and may not be deleted.
  const Case cases[] = {
      {"GET", base + "?path=..", "", 400, "path traversal denied"},
      {"GET", base + "?path=../../etc", "", 400, "path traversal denied"},
      {"GET", base + "?path=data/escape/etc", "", 400, "path traversal denied"},
      {"GET", base + "/content?path=data/escape/etc/hostname", "", 400, "path traversal denied"},
      {"GET", base + "/content?path=data/../server.toml", "", 200, ""},
      {"GET", base + "/content?path=", "", 400, "path required"},
      {"GET", base + "/content?path=data", "", 400, "cannot read directory"},
      {"PUT", base + "/content", R"({"path":"/etc/passwd","content":"x"})", 200, ""},
      {"PUT", base + "/content", R"({"path":"data/escape/tmp/x","content":"x"})", 400,
       "path traversal denied"},
      {"PUT", base + "/content", R"({"path":"","content":"x"})", 400, "path required"},
      {"PUT", base + "/content", R"({"path":"a","content":1})", 400, "invalid request body"},
      {"POST", base + "/mkdir", R"({"path":"data/escape/zerv-test"})", 400,
       "path traversal denied"},
      {"POST", base + "/mkdir", R"({"path":"maps/new"})", 200, ""},
      {"DELETE", base + "?path=.", "", 400, "cannot delete root directory"},
      {"DELETE", base + "?path=/", "", 400, "cannot delete root directory"},
      {"DELETE", base + "?path=maps/..", "", 400, "cannot delete root directory"},
      {"DELETE", base + "?path=", "", 400, "path required"},
      {"DELETE", base + "?path=../x", "", 400, "path traversal denied"},
      {"DELETE", base + "?path=data/escape/tmp", "", 400, "path traversal denied"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    // `answer` is compared for refusals only. The effects of the accepted calls are checked on
    // disk after the loop.
    if (c.status != 200) {
      EXPECT_EQ(errorText(r), c.answer) << c.target;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "etc" / "passwd"));  // a leading "/" stays inside
  EXPECT_TRUE(fs::is_directory(dir / "maps" / "new"));
  // Following the link in the mkdir case would have created this directory on the host itself.
  EXPECT_FALSE(fs::exists("/zerv-test"));

  // Member and switch checks come first.
  EXPECT_EQ(call("GET", base, "", &member_).status, 403);
  EXPECT_EQ(call("GET", "/api/gameservers/nope/files").status, 404);
}

TEST_F(GameServerTest, FileContentsAndListings) {
  const std::string id = create();
  const fs::path dir = dataDir() / id;
  const std::string base = "/api/gameservers/" + id + "/files";
  // The two sizes lie on both sides of the limit: 1048576 bytes is exactly 1 MiB and is served,
  // one byte more is refused.
  touch(dir / "exact.bin", std::string(1048576, 'a'));
  touch(dir / "over.bin", std::string(1048577, 'a'));
  touch(dir / "latin1.txt", "caf\xE9 <ok>");
  fs::create_directories(dir / "empty");

  auto exact = call("GET", base + "/content?path=exact.bin");
  EXPECT_EQ(exact.status, 200);
  // The 15 extra bytes are the JSON around the text: 12 for {"content":" before it, 2 for the
  // closing quote and brace, and 1 for the newline.
  EXPECT_EQ(exact.body.size(), 1048576u + 15);
  auto over = call("GET", base + "/content?path=over.bin");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(errorText(over), "file too large (max 1MB)");
  auto latin = call("GET", base + "/content?path=latin1.txt");
  ASSERT_EQ(latin.status, 200);
  EXPECT_EQ(latin.body, "{\"content\":\"caf\xEF\xBF\xBD \\u003cok\\u003e\"}\n");
  EXPECT_EQ(json::parse(latin.body).at("content"), "caf\xEF\xBF\xBD <ok>");

  // An empty directory is answered with null, not with an empty array, so a client has to accept
  // both.
  EXPECT_EQ(call("GET", base + "?path=empty").body, "null\n");
  auto list = call("GET", base);
  ASSERT_EQ(list.status, 200);
  auto arr = json::parse(list.body).as_array();
  std::vector<std::string> names;
  for (const auto& e : arr) names.emplace_back(e.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "exact.bin", "latin1.txt", "over.bin",
                                             "server.toml"}));
  EXPECT_EQ(arr[0].at("is_dir"), true);
  EXPECT_EQ(arr[1].at("size"), 1048576);
  EXPECT_TRUE(arr[1].as_object().contains("mod_time"));

  // The directory "cfg" does not exist yet, so writing a file also creates the missing parents.
  ASSERT_EQ(call("PUT", base + "/content", R"({"path":"cfg/ops.json","content":"[1]"})").status,
            200);
  EXPECT_EQ(call("GET", base + "/content?path=cfg/ops.json").body, "{\"content\":\"[1]\"}\n");
  // "cfg" still holds ops.json at this point, so the deletion has to take the contents along.
  ASSERT_EQ(call("DELETE", base + "?path=cfg").status, 200);
  EXPECT_FALSE(fs::exists(dir / "cfg"));
}

// Builds a form with one file part. The boundary "XyZb" must equal the one in the caller's
// Content-Type header. The line break before the closing boundary belongs to the delimiter, so it
// does not become part of the file.
std::string multipartBody(const std::string& field, const std::string& filename,
                          const std::string& content) {
  return "--XyZb\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
         "\r\n--XyZb--\r\n";
}

TEST_F(GameServerTest, UploadsGoBelowTheDirectory) {
  const std::string id = create();
  const fs::path dir = dataDir() / id;
  const std::string base = "/api/gameservers/" + id + "/files/upload";
  // The lambda is called on the spot, which lets the headers be filled in step by step and still
  // be const.
  const Headers form = [&] {
    auto h = bearer(admin_);
    h["Content-Type"] = "multipart/form-data; boundary=XyZb";
    return h;
  }();
  struct Case {
    std::string query, field, filename;
    int status;
    std::string answer;  // error text
    std::string landed;  // where the file is, relative to the directory
  };
  // The target directory comes from the query, and of the file name sent by the client just the
  // last part counts: "../../b.txt" with path "plugins/new" lands as "plugins/new/b.txt". That
  // directory did not exist before, so the upload creates it.
  const Case cases[] = {
      {"", "file", "plugin.jar", 200, "", "plugin.jar"},
      {"?path=.", "file", "a.txt", 200, "", "a.txt"},
      {"?path=plugins/new", "file", "../../b.txt", 200, "", "plugins/new/b.txt"},
      {"?path=..", "file", "c.txt", 400, "path traversal denied", ""},
      {"", "other", "d.txt", 400, "missing file", ""},
  };
  for (const auto& c : cases) {
    auto r =
        srv_->request("POST", base + c.query, multipartBody(c.field, c.filename, "bytes"), form);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 200) {
      std::ifstream in(dir / c.landed);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes") << c.landed;
    } else {
      EXPECT_EQ(errorText(r), c.answer) << c.query;
    }
  }
  // With path ".." the file would have landed here, beside the directories of the game servers.
  EXPECT_FALSE(fs::exists(dataDir() / "c.txt"));

  // A body that is not a form gets the same text as one that is too large, so this message does
  // not prove that a size was exceeded.
  auto notForm = srv_->request("POST", base, "plain", bearer(admin_));
  EXPECT_EQ(notForm.status, 400);
  EXPECT_EQ(errorText(notForm), "file too large (max 50MB)");
  EXPECT_EQ(srv_->request("POST", base, multipartBody("file", "x", "y"),
                          [&] {
                            auto h = bearer(member_);
                            h["Content-Type"] = "multipart/form-data; boundary=XyZb";
                            return h;
                          }())
                .status,
            403);

  // A form just under 50 MiB is written whole; one over it is refused and leaves nothing.
  const std::string big(52428800 - 300, 'z');
  // The cap counts the whole form. The text around the file takes 129 bytes here, so with 300
  // bytes left free the body ends 171 bytes below 52428800. The next upload adds 400 bytes and
  // goes over.
  auto ok = srv_->request("POST", base, multipartBody("file", "world.zip", big), form);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(fs::file_size(dir / "world.zip"), big.size());
  // Over the cap: refused while the client may still be sending, so the answer
  // can be cut off by the closing connection; it is never a success.
  const std::string body = multipartBody("file", "huge.zip", big + std::string(400, 'z'));
  // Sent as raw text over a socket, so that an answer cut off in the middle, or none, can be
  // examined as a string.
  const std::string answer = rawExchange(
      srv_->port(),
      "POST " + base + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + admin_.accessToken +
          "\r\nContent-Type: multipart/form-data; boundary=XyZb\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
      std::chrono::seconds(20));
  EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
  if (!answer.empty()) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("file too large (max 50MB)"), std::string::npos) << answer;
  }
  EXPECT_FALSE(fs::exists(dir / "huge.zip"));
}

// The errors read like those of the system but show the path relative to the game server's
// directory, in its normalized form: "./maps//../maps/gone.txt" is reported as "maps/gone.txt".
TEST_F(GameServerTest, FileErrorsNameThePathInsideTheDirectory) {
  const std::string id = create();
  const fs::path dir = dataDir() / id;
  fs::create_directories(dir / "maps");
  touch(dir / "maps" / "world.dat", "w");
  const std::string base = "/api/gameservers/" + id + "/files";
  struct Case {
    std::string method, target, body, error;
  };
  const Case cases[] = {
      {"GET", base + "?path=nope", "", "open nope: no such file or directory"},
      {"GET", base + "?path=maps/world.dat", "", "open maps/world.dat: not a directory"},
      {"GET", base + "/content?path=maps/gone.txt", "",
       "open maps/gone.txt: no such file or directory"},
      {"GET", base + "/content?path=./maps//../maps/gone.txt", "",
       "open maps/gone.txt: no such file or directory"},
      {"PUT", base + "/content", R"({"path":"maps","content":"x"})", "open maps: is a directory"},
      {"POST", base + "/mkdir", R"({"path":"maps/world.dat/sub"})",
       "mkdir maps/world.dat/sub: not a directory"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << " " << r.body;
    EXPECT_EQ(errorText(r), c.error) << c.target;
    // Beyond the exact text, the answer must not reveal where the data directory lies on the host.
    EXPECT_EQ(r.body.find(dataDir().string()), std::string::npos) << r.body;
  }
  // The same routes still work on what exists.
  EXPECT_EQ(call("GET", base + "/content?path=maps/world.dat").body, "{\"content\":\"w\"}\n");
}

TEST_F(GameServerTest, AFailedUploadKeepsTheFileItWouldReplace) {
  const std::string id = create();
  const fs::path dir = dataDir() / id;
  touch(dir / "plugins.cfg", "old settings");
  // Mode 0640 is set explicitly so that the check after the replacement can tell kept permissions
  // from default ones.
  fs::permissions(dir / "plugins.cfg", fs::perms(0640));
  const std::string base = "/api/gameservers/" + id + "/files/upload";
  Headers form = bearer(admin_);
  form["Content-Type"] = "multipart/form-data; boundary=XyZb";
  const std::string whole = multipartBody("file", "plugins.cfg", std::string(200000, 'n'));
  // Takes the names of everything in the directory, so a temporary file left by an upload shows up
  // as an extra entry whatever it is called.
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  const auto before = names();

  // A form cut short, and a connection that breaks in the middle of the file.
  auto cut = srv_->request("POST", base, whole.substr(0, whole.size() - 100), form);
  // The last 100 bytes hold the closing boundary, so the form arrives without its end. That is
  // refused with the text also used for a form that is too large.
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(errorText(cut), "file too large (max 50MB)");
  // The header announces the full length but 150000 bytes follow, so the server has already
  // received much of the file when the connection ends. Writing straight into plugins.cfg would
  // have destroyed the old contents by then.
  rawExchange(srv_->port(),
              "POST " + base + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                  admin_.accessToken +
                  "\r\nContent-Type: multipart/form-data; boundary=XyZb\r\nContent-Length: " +
                  std::to_string(whole.size()) + "\r\n\r\n" + whole.substr(0, 150000),
              std::chrono::milliseconds(300));
  // The broken request ends when the server notices the closed connection.
  for (int i = 0; i < 250 && names() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(readFile(dir / "plugins.cfg"), "old settings");
  EXPECT_EQ(names(), before) << "no temporary file is left behind";

  // A complete upload replaces it and keeps its permissions.
  auto ok = srv_->request("POST", base, whole, form);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(readFile(dir / "plugins.cfg"), std::string(200000, 'n'));
  // The mask keeps the nine permission bits and leaves out special bits such as set-user-id.
  EXPECT_EQ(fs::status(dir / "plugins.cfg").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(names(), before);
  // So does a written file.
  ASSERT_EQ(call("PUT", "/api/gameservers/" + id + "/files/content",
                 R"({"path":"plugins.cfg","content":"edited"})")
                .status,
            200);
  EXPECT_EQ(readFile(dir / "plugins.cfg"), "edited");
  EXPECT_EQ(names(), before);
}

// Refusals of this socket are plain text with a newline, not the JSON errors of the other routes.
// They come as ordinary HTTP answers before any upgrade.
TEST_F(GameServerTest, LogSocketRefusesInPlainText) {
  const std::string id = create();
  const std::string path = "/api/gameservers/" + id + "/logs";
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  };
  // The cases also show the order of the checks: the token first, then whether the game server
  // exists, then whether it runs.
  const Case cases[] = {
      {path, {}, 401, "missing token\n"},
      {path + "?token=garbage", {}, 401, "invalid token\n"},
      {"/api/gameservers/nope/logs", bearer(admin_), 404, "game server not found\n"},
      {path, bearer(admin_), 400, "server is not running\n"},
  };
  for (const auto& c : cases) {
    auto [st, body] = tryUpgrade(srv_->port(), c.target, c.headers);
    EXPECT_EQ(st, c.status) << c.target;
    EXPECT_EQ(body, c.body) << c.target;
  }
  ASSERT_EQ(srv_->request("PATCH", "/api/server/settings", R"({"game_servers_enabled":false})",
                          bearer(owner_))
                .status,
            200);
  // The game server is still stopped, so a 503 in place of the earlier 400 shows that the switch
  // is checked before the running state.
  auto [st, body] = tryUpgrade(srv_->port(), path, bearer(admin_));
  EXPECT_EQ(st, 503);
  EXPECT_EQ(body, "game servers not enabled\n");
}

TEST_F(GameServerTest, LogSocketStreamsLinesAndRunsAdministratorCommands) {
  const std::string id = create();
  startAndWait(id);
  const std::string path = "/api/gameservers/" + id + "/logs";
  {
    WsClient::Options o;
    o.token = admin_.accessToken;
    o.inQuery = true;
    o.path = path;
    WsClient ws(srv_->port(), o);
    EXPECT_EQ(ws.readText(), "first line");
    EXPECT_EQ(ws.readText(), "second line");
    EXPECT_EQ(lastLine(fakes_->lines("docker"), "logs "),
              std::string("logs -f --tail 100 ") + kContainerID);
    ws.send("say hello world");
    // An empty message must not become a command. If it did, the count of `exec` calls, here and
    // in the second half of the test, would be higher than 1.
    ws.send("");
    ASSERT_TRUE(eventually([&] { return countPrefix(fakes_->lines("docker"), "exec ") == 1; }));
    // The minecraft preset's console program.
    EXPECT_EQ(fakes_->calls("docker").back(),
              (std::vector<std::string>{"exec", kContainerID, "rcon-cli", "say hello world"}));
    // The fake writes its own pid and then turns into `sleep` through exec, which keeps the pid.
    // The number therefore names the process that follows the log and has to end with the socket.
    const int pid = readPid(flag("logs.pid"));
    ASSERT_GT(pid, 0);
    ws.close();
    EXPECT_TRUE(eventually([&] { return processGone(pid); })) << "log process left running";
  }
  {
    // Removes the pid of the first connection, so that the value read below can come only from the
    // second one.
    fs::remove(flag("logs.pid"));
    WsClient::Options o;
    o.token = member_.accessToken;
    o.path = path;
    WsClient ws(srv_->port(), o);
    EXPECT_EQ(ws.readText(), "first line");
    EXPECT_EQ(ws.readText(), "second line");
    ws.send("op member");
    ws.send("stop");
    // Reading for 300 ms gives the server time to act on the two messages before the count is
    // taken. A plain member can follow the log, but nothing typed there is run or answered.
    EXPECT_FALSE(ws.readText(std::chrono::milliseconds(300)));
    EXPECT_EQ(countPrefix(fakes_->lines("docker"), "exec "), 1u);  // still only the admin's
    const int pid = readPid(flag("logs.pid"));
    ws.abort();  // gone without a close frame
    EXPECT_TRUE(eventually([&] { return processGone(pid); })) << "log process left running";
  }
}

// An upgrade the library refuses is logged with the refusal it sent, not 101.
TEST_F(GameServerTest, ARefusedLogSocketUpgradeIsLoggedWithItsStatus) {
  const std::string id = create();
  startAndWait(id);
  const std::string path = "/api/gameservers/" + id + "/logs";
  Headers headers = bearer(admin_);
  // The standard protocol version is 13, so the handshake is refused although the token is valid
  // and the game server runs.
  headers["Sec-WebSocket-Version"] = "8";
  EXPECT_EQ(tryUpgrade(srv_->port(), path, headers).first, 426);
  EXPECT_TRUE(srv_->waitForLog("GET " + path + " 426 "));
  EXPECT_TRUE(srv_->waitForLog("gameserver logs ws: upgrade failed: "));
  // This has to be checked before the proper upgrade below, which does write a 101 line for the
  // same path.
  EXPECT_EQ(srv_->log().find("GET " + path + " 101 "), std::string::npos);
  // A proper upgrade still streams, and is logged as switched.
  WsClient::Options o;
  o.token = admin_.accessToken;
  o.path = path;
  WsClient ws(srv_->port(), o);
  EXPECT_EQ(ws.readText(), "first line");
  EXPECT_TRUE(srv_->waitForLog("GET " + path + " 101 "));
}

TEST_F(GameServerTest, AnOverlongLogLineEndsTheStream) {
  const std::string id = create();
  startAndWait(id);
  // The fake looks for the flag when `docker logs` is called, so setting it after the start is
  // early enough for the socket opened next.
  touch(flag("logs-long"));
  WsClient::Options o;
  o.token = admin_.accessToken;
  o.path = "/api/gameservers/" + id + "/logs";
  WsClient ws(srv_->port(), o);
  EXPECT_EQ(ws.readText(), "before");
  // The line of 70000 bytes is not passed on; the server closes the socket instead. The fake would
  // go on to sleep for 300 seconds, so its process has to be ended by the server, which the last
  // check confirms.
  EXPECT_TRUE(ws.closedByServer());
  const int pid = readPid(flag("logs.pid"));
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

TEST_F(GameServerTest, ShutdownLeavesNoLogProcess) {
  const std::string id = create();
  startAndWait(id);
  WsClient::Options o;
  o.token = admin_.accessToken;
  o.path = "/api/gameservers/" + id + "/logs";
  WsClient ws(srv_->port(), o);
  EXPECT_EQ(ws.readText(), "first line");
  // Read while the stream is open: having received a line proves that the fake has already written
  // its pid.
  const int pid = readPid(flag("logs.pid"));
  ASSERT_GT(pid, 0);
  // Stopping with a socket still open must end in a normal exit with code 0, and the process
  // behind the log must go as well instead of sleeping on.
  EXPECT_EQ(srv_->stop(), 0);
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

TEST_F(GameServerTest, DockerStatusAndInstallation) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/gameservers/docker-status"},
           {"POST", "/api/gameservers/install-docker"}}) {
    auto r = call(method, target);  // an administrator, not the owner
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errorText(r), "owner only");
  }
  // The fake docker still works, so the request ends at once and, as the empty list of `apt-get`
  // calls shows, installs nothing.
  auto present = srv_->request("POST", "/api/gameservers/install-docker", "", bearer(owner_));
  EXPECT_EQ(present.body, "{\"status\":\"already_installed\"}\n");
  EXPECT_EQ(srv_->get("/api/gameservers/docker-status", bearer(owner_)).body,
            "{\"available\":true,\"installing\":false}\n");
  EXPECT_TRUE(fakes_->lines("apt-get").empty());

  touch(flag("docker-down"));
  // Replaces the fake from SetUp. The pause of one second in "update" keeps the installation
  // running long enough for the second request to find it in progress.
  fakes_->add("apt-get", "echo \"apt-get $*\"; [ \"$1\" = update ] && sleep 1; exit 0");
  auto started = srv_->request("POST", "/api/gameservers/install-docker", "", bearer(owner_));
  EXPECT_EQ(started.body, "{\"status\":\"started\"}\n");
  auto running = srv_->request("POST", "/api/gameservers/install-docker", "", bearer(owner_));
  EXPECT_EQ(running.body, "{\"status\":\"already_running\"}\n");
  std::string last;
  ASSERT_TRUE(eventually([&] {
    last = srv_->get("/api/gameservers/docker-status", bearer(owner_)).body;
    return last.find("install_done") != std::string::npos;
  })) << last;
  // `available` stays false because the "docker-down" flag is still set: it reports what docker
  // answers, not how the installation went. The log joins the output of both `apt-get` commands in
  // the order they ran.
  EXPECT_EQ(
      last,
      "{\"available\":false,\"installing\":false,\"install_done\":true,\"install_error\":\"\","
      "\"install_log\":\"apt-get update\\napt-get install -y docker.io\\n\"}\n");
  EXPECT_EQ(fakes_->lines("systemctl"), std::vector<std::string>{"enable --now docker"});
  EXPECT_TRUE(srv_->waitForLog("Docker installed successfully"));

  fakes_->add("apt-get", "echo broken; exit 100");
  srv_->request("POST", "/api/gameservers/install-docker", "", bearer(owner_));
  // Waits for the new error text, not for "install_done", since the first installation has already
  // put that key into the status.
  ASSERT_TRUE(eventually([&] {
    last = srv_->get("/api/gameservers/docker-status", bearer(owner_)).body;
    return last.find("exit status 100") != std::string::npos;
  })) << last;
  // The log starts afresh with each installation. "broken" appears once because the failed first
  // command ends the run before the second.
  EXPECT_NE(last.find("\"install_log\":\"broken\\n\""), std::string::npos) << last;
  EXPECT_TRUE(srv_->waitForLog("Docker install failed: exit status 100"));
}

// The runner alone: a docker that hangs past the stop timeout is killed.
TEST_F(GameServerTest, HungDockerStopIsKilledAtTheLimit) {
  zerv::gameserver::CommandLimits limits;
  // Together with `stop_timeout = 1` below, the short grace lets the limit strike soon, although
  // the fake would sleep for 300 seconds.
  limits.stopGrace = std::chrono::milliseconds(300);
  const fs::path root = srv_->dir().path() / "runner";
  // This manager runs in the test process itself and not in a server. Its docker is still the
  // fake, because FakePrograms changed the PATH of this very process.
  zerv::gameserver::Manager m((root / "data").string(), (root / "presets").string(), limits);
  ASSERT_TRUE(m.CreateServerDir("g", "minecraft").ok());
  std::ofstream(root / "data" / "g" / "server.toml") << "image = \"x\"\nstop_timeout = 1\n";
  touch(flag("stop-hang"));
  auto st = m.Stop("cid", "g");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("timed out"), std::string::npos) << st.message();
  // The fake writes its pid before it hangs, and exec keeps that pid, so the check below looks at
  // the hanging process itself and not at a shell that started it.
  const int pid = readPid(flag("stop.pid"));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  EXPECT_EQ(lastLine(fakes_->lines("docker"), "stop "), "stop -t 1 cid");
}

}  // namespace

namespace {

// Every server of this test binary asks `docker info` at start-up. A host may
// have a real docker on PATH, which no test may run: a fake that reports a
// working daemon and does nothing else comes first on PATH for the whole
// binary. A test's own FakePrograms still goes in front of it.
class DefaultFakeDocker : public ::testing::Environment {
 public:
  // Runs once, before the first test. The script succeeds for `info` and exits with 1 for all
  // else, so a test that needs more from docker has to install its own fake.
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    const fs::path docker = dir_.path() / "bin" / "docker";
    std::ofstream(docker) << "#!/bin/sh\n[ \"$1\" = info ] && exit 0\nexit 1\n";
    // A file written through a stream is not executable. Without these bits the search along PATH
    // would pass over it and could reach a real docker.
    fs::permissions(docker, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const char* old = std::getenv("PATH");
    // The old PATH stays behind the new directory, so the shell and its tools are still found. If
    // PATH was not set, the new directory stands alone, without a colon at the end, which would
    // add the current directory to the search.
    const std::string path = (dir_.path() / "bin").string() + (old ? ":" + std::string(old) : "");
    ::setenv("PATH", path.c_str(), 1);
  }

 private:
  // Lives as long as the environment object, which GoogleTest deletes at the end of the program,
  // so the script is there for every test.
  TempDir dir_;
};

// Initializing this variable registers the environment before `main` runs, so no test has to ask
// for it. GoogleTest takes ownership of the object; deleting it here as well would free it twice.
[[maybe_unused]] ::testing::Environment* const kDefaultFakeDocker =
    ::testing::AddGlobalTestEnvironment(new DefaultFakeDocker);

}  // namespace
