// Server settings through the real server: owner only, members applied one
// after another, the announcement, the audit entry and persistence.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "auth_client.h"
#include "harness.h"
#include "sql_file.h"
#include "ws_client.h"

using namespace zt;
namespace json = boost::json;

namespace {

// Yields the marker "<no error>" when the answer is valid JSON without an "error" member, so a
// mismatch shows as a failed comparison. A body that is no JSON still throws from the parse.
std::string errorOf(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string())
                                                          : "<no error>";
}

// Counts copies, not bytes: 32 copies of the two-byte "\xC3\xA9" make a string of 64 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// GoogleTest builds this fixture anew for each test, so each one starts its own server and
// registers its own two users. Settings changed in one test therefore cannot show up in another,
// but cases looped over inside a single test do share state.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<TestServer>("[registration]\nopen = true\n");
    // Keep this registration first. Apart from the names, the order is all that sets the two users
    // apart here, and the tests expect this one to be the server's owner.
    owner_ = registerUser(*srv_, "owner");
    admin_ = registerUser(*srv_, "admin");
    SqlFile db(srv_->dbPath());
    // The role goes straight into the database of the running server, so the second user holds a
    // real role when OwnerOnlyEvenForAdministrators expects a refusal.
    db.exec(
        "INSERT INTO roles (id, name, permissions, position) VALUES ('r-admin', 'admin', 4095, 1);"
        "INSERT INTO user_roles (user_id, role_id) VALUES ('" +
        admin_.userID + "', 'r-admin')");
  }

  // Without `who` the request is sent as the owner. It is a pointer because a default argument
  // cannot name the non-static member owner_.
  HttpResponse patch(const std::string& body, const Session* who = nullptr) {
    return srv_->request("PATCH", "/api/server/settings", body, bearer(who ? *who : owner_));
  }
  HttpResponse get() { return srv_->get("/api/server/settings", bearer(owner_)); }
  std::string stored(const std::string& key) {
    SqlFile db(srv_->dbPath());
    return db.one("SELECT value FROM server_settings WHERE key = '" + key + "'");
  }
  std::string auditCount() {
    SqlFile db(srv_->dbPath());
    return db.one("SELECT COUNT(*) FROM audit_log WHERE action = 'server.update'");
  }

  std::unique_ptr<TestServer> srv_;
  Session owner_, admin_;
};

// Compared as text, so the order of the members and the closing newline count as well as the
// values.
const std::string kDefaults =
    R"({"server_name":"ZERV Server","server_description":"","icon_url":"",)"
    R"("max_upload_size_mb":10,"open_registration":true,"game_servers_enabled":true})"
    "\n";

TEST_F(SettingsTest, OwnerOnlyEvenForAdministrators) {
  auto r = srv_->get("/api/server/settings", bearer(admin_));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "owner only");
  // A good change, broken JSON and an empty body all get the same 403. A 400 for the last two
  // would mean the body was parsed before the sender's rights were checked.
  for (const char* body : {R"({"server_name":"taken"})", "{", ""}) {
    auto p = patch(body, &admin_);
    EXPECT_EQ(p.status, 403) << body;
    EXPECT_EQ(errorOf(p), "owner only") << body;
  }
  // No row exists at all, so the defaults expected below do not come from this table.
  EXPECT_EQ(stored("server_name"), "<none>");

  auto own = get();
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.header("content-type"), "application/json");
  EXPECT_EQ(own.body, kDefaults);
}

// The cases run in order against one server, and each expected name is what all the cases up to
// that point have left. The name64 case must stay last, because it changes the name the others
// expect.
TEST_F(SettingsTest, RefusedMembersAndWhatTheyLeave) {
  const std::string name64 = repeat("\xC3\xA9", 32);        // 64 bytes, 32 characters
  // One byte over the limit with just 33 characters. Its refusal shows that the limit counts
  // bytes, although the message speaks of characters.
  const std::string name65 = repeat("\xC3\xA9", 32) + "a";  // 65 bytes, 33 characters
  struct Case {
    std::string body;
    std::string error;
    std::string name;  // server name afterwards
  } cases[] = {
      {"{", "invalid request body", "ZERV Server"},
      {"", "invalid request body", "ZERV Server"},
      {R"({"server_name":"x","icon_url":"y"})", "invalid request body", "ZERV Server"},
      {R"({"max_upload_size_mb":"5"})", "invalid request body", "ZERV Server"},
      {R"({"open_registration":1})", "invalid request body", "ZERV Server"},
      {R"({"server_name":""})", "server_name must be 1-64 characters", "ZERV Server"},
      {R"({"server_name":")" + name65 + "\"}", "server_name must be 1-64 characters",
       "ZERV Server"},
      {R"({"server_description":")" + std::string(257, 'd') + "\"}",
       "server_description must be at most 256 characters", "ZERV Server"},
      {R"({"max_upload_size_mb":101})", "max_upload_size_mb must be 1-100", "ZERV Server"},
      {R"({"max_upload_size_mb":-1})", "max_upload_size_mb must be 1-100", "ZERV Server"},
      // Members before the failing one stay changed and stored.
      {R"({"server_name":")" + name64 + R"(","max_upload_size_mb":0})",
       "max_upload_size_mb must be 1-100", name64},
  };
  // The first five bodies fail to decode, so nothing in them is applied, not even the acceptable
  // server_name beside icon_url. The others decode and fail on a member's value.
  for (const auto& c : cases) {
    auto r = patch(c.body);
    EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
    EXPECT_EQ(json::parse(get().body).at("server_name").as_string(), c.name) << c.body;
  }
  EXPECT_EQ(stored("server_name"), name64);
  // The value 0 was refused, so no row was written and the answer still gives the default of 10.
  EXPECT_EQ(stored("max_upload_size_mb"), "<none>");
  EXPECT_EQ(json::parse(get().body).at("max_upload_size_mb").as_int64(), 10);
  // The half-applied name is also visible in the general server information, even though its
  // request was answered with 400.
  EXPECT_EQ(json::parse(srv_->get("/api/server").body).at("name").as_string(), name64);
  EXPECT_EQ(auditCount(), "0") << "a refused request leaves no audit entry";
}

TEST_F(SettingsTest, AcceptedChangeIsAnnouncedAuditedAndAnswered) {
  WsClient::Options opts;
  opts.token = owner_.accessToken;
  // The socket must be open before the first change, or the check that the refused request
  // announced nothing would prove nothing.
  WsClient ws(srv_->port(), opts);

  // Refused part-way: the name changes, but nothing is announced...
  ASSERT_EQ(patch(R"({"server_name":"Half","max_upload_size_mb":0})").status, 400);
  // ...so the first announcement is the one of the next, accepted request.
  auto r = patch(R"({"server_name":"<Den & Co>","server_description":")" + std::string(256, 'd') +
                 R"(","max_upload_size_mb":100,"open_registration":false,)"
                 R"("game_servers_enabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"server_name":"\u003cDen \u0026 Co\u003e","server_description":")" +
                        std::string(256, 'd') +
                        R"(","icon_url":"","max_upload_size_mb":100,"open_registration":false,)"
                        R"("game_servers_enabled":false})"
                        "\n");
  auto ev = ws.waitFor("server.update");
  ASSERT_TRUE(ev.has_value());
  // The event was parsed and is serialised again here, so any escapes it had are gone: Boost.JSON
  // writes < and & as they are. The payload leaves out the size and the two switches.
  EXPECT_EQ(json::serialize(ev->at("payload")), R"({"name":"<Den & Co>","description":")" +
                                                    std::string(256, 'd') + R"(","icon_url":""})");

  EXPECT_EQ(stored("max_upload_size_mb"), "100");
  EXPECT_EQ(stored("open_registration"), "false");
  EXPECT_EQ(stored("game_servers_enabled"), "false");
  SqlFile db(srv_->dbPath());
  // The request changed five settings, yet the entry's details hold just the new name.
  EXPECT_EQ(db.audit("server.update", ""),
            owner_.userID + R"(|server|{"name":"\u003cDen \u0026 Co\u003e"})");
  EXPECT_EQ(auditCount(), "1");

  // Registration is closed at once.
  Key k;
  // The stored value now overrules the "open = true" of the configuration file, without a restart.
  auto closed = challenge(*srv_, k.publicKey(), "latecomer");
  EXPECT_EQ(closed.status, 400);
  EXPECT_EQ(errorOf(closed), "invite code required");

  // No member, or only nulls: nothing changes, yet it is announced and audited.
  auto same = patch(R"({"server_name":null,"max_upload_size_mb":null})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body, r.body);
  ASSERT_TRUE(ws.waitFor("server.update").has_value());
  EXPECT_EQ(patch("{}").status, 200);
  ASSERT_TRUE(ws.waitFor("server.update").has_value());
  // Polls for at most 250 x 20 ms = 5 s until the two further requests bring the count from 1 to
  // 3, so the test does not rely on the rows being there as soon as the answers are.
  for (int i = 0; i < 250 && auditCount() != "3"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(auditCount(), "3");
}

TEST_F(SettingsTest, BoundsAndEmptyDescription) {
  struct Case {
    std::string body;
    std::string member;
    std::string want;  // serialised value in the answer
  } cases[] = {
      {R"({"server_name":")" + std::string(64, 'n') + "\"}", "server_name",
       "\"" + std::string(64, 'n') + "\""},
      {R"({"server_name":"  padded  "})", "server_name", R"("  padded  ")"},
      {R"({"server_description":"text"})", "server_description", R"("text")"},
      {R"({"server_description":""})", "server_description", R"("")"},
      {R"({"max_upload_size_mb":1})", "max_upload_size_mb", "1"},
      {R"({"max_upload_size_mb":100})", "max_upload_size_mb", "100"},
      {R"({"open_registration":false})", "open_registration", "false"},
      {R"({"game_servers_enabled":true})", "game_servers_enabled", "true"},
  };
  // Each value is checked in the answer to the change and again in a separate read, so an answer
  // that merely echoed the request would not pass. The padded name must come back untrimmed.
  for (const auto& c : cases) {
    auto r = patch(c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    EXPECT_EQ(json::serialize(json::parse(r.body).at(c.member)), c.want) << c.body;
    EXPECT_EQ(json::serialize(json::parse(get().body).at(c.member)), c.want) << c.body;
  }
  // The "text" case ran before the empty one, so this shows that an empty description replaces a
  // stored value and keeps its row.
  EXPECT_EQ(stored("server_description"), "");
}

TEST_F(SettingsTest, StoredValuesSurviveARestart) {
  auto r =
      patch(R"({"server_name":"Kept","server_description":"still here","max_upload_size_mb":42,)"
            R"("open_registration":false,"game_servers_enabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The restart reuses the same TestServer object, and the clean exit code is required before
  // going on.
  ASSERT_EQ(srv_->stop(), 0);
  srv_->start();

  auto again = get();
  ASSERT_EQ(again.status, 200) << again.body;
  // The configuration file still says "open = true", so the equal text also proves that the stored
  // "false" wins over it at start-up.
  EXPECT_EQ(again.body, r.body);
  auto info = json::parse(srv_->get("/api/server").body);
  EXPECT_EQ(info.at("name").as_string(), "Kept");
  EXPECT_EQ(info.at("description").as_string(), "still here");
  EXPECT_EQ(info.at("game_servers_enabled").as_bool(), false);
}

}  // namespace
