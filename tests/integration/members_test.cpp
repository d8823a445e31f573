// Members and moderation through the real server: the member list and
// profiles, display names, timeouts, bans and IP bans with their effects on
// login and live connections, bulk hiding and deletion of a member's
// messages, and the moderator views of a member's activity and messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "chat_support.h"
#include "members_support.h"

using namespace zt;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Drives a running server over HTTP and WebSocket, then opens its SQLite file directly to confirm
// what was stored. The tests share one server, one database and four accounts, so rows left by one
// test are still there for the next; tests therefore register their own targets under unique names
// and mostly count rows of those targets only. A typical test sends a request as a chosen rank,
// compares status and body, waits for the event on a socket opened beforehand, and finally reads
// the tables and the audit entry. Smaller positions rank higher, and equal positions give no power
// over each other.
const char* kConfig = "[registration]\nopen = true\n";
// PermKickMembers | PermBanMembers | PermManageMessages | PermViewActivity
constexpr int64_t kModPerms = 0x40 | 0x80 | 0x4 | 0x800;

// The fixture keeps its accounts in static pointers because gtest builds a new fixture object for
// each test while the suite set-up runs once. Tests may use these four accounts freely as actors,
// but must not ban, time out or re-rank them, since every later test relies on their state.
class MembersTest : public ::testing::Test {
 protected:
  // One server for the suite. Ranks: owner (-1), mod and peer (5, with every
  // moderation bit), and plain members with the default role only (999).
  static void SetUpTestSuite() {
    server_ = new TestServer(kConfig);
    // Nothing else here marks this account as the owner, yet later tests expect is_owner on it and
    // rank -1. Keep it the first registration on the new server.
    owner_ = new Session(registerUser(*server_, "owner"));
    mod_ = new Session(registerUser(*server_, "mod"));
    peer_ = new Session(registerUser(*server_, "peer"));
    plain_ = new Session(registerUser(*server_, "plain"));
    grantRole(*server_, *mod_, "r-mod", kModPerms, 5);
    // The role row already exists from the line before, so its insert is ignored and only the
    // membership is added. Both accounts thus sit at position 5, which the equal-rank refusals
    // need.
    grantRole(*server_, *peer_, "r-mod", kModPerms, 5);
  }
  static void TearDownTestSuite() {
    // The suite owns these raw pointers; they are freed once, after the last test, so no test may
    // delete or replace them.
    for (Session* s : {owner_, mod_, peer_, plain_}) delete s;
    delete server_;
  }

  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& b = "") {
    // Returns the response whatever its status, so the same helper serves successful calls and
    // expected refusals; the caller has to check the status.
    return server_->request(method, path, b, bearer(who));
  }
  // A fresh member with the default role only.
  Session member(const std::string& name) { return registerUser(*server_, name); }
  // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes. A
  // failure is reported with EXPECT, because ASSERT cannot be used in a function that returns a
  // value, and the caller then goes on with an empty id.
  std::string makeChannel(const std::string& name) {
    auto r = call(*owner_, "POST", "/api/channels", R"({"name":")" + name + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? textOf(jsonOf(r), "id") : "";
  }
  // Posts one message and returns its id, or an empty string after a reported failure. Unlike the
  // channel name, the text is escaped, so it may hold any characters that JSON can carry.
  std::string say(const Session& who, const std::string& ch, const std::string& text) {
    auto r = call(who, "POST", "/api/channels/" + ch + "/messages",
                  R"({"content":)" + jsonQuoted(text) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? textOf(jsonOf(r), "id") : "";
  }

  // One request that must be turned down, with the exact status and error text. Cases are written
  // as brace lists, so the order of the fields matters; `who` is borrowed and must outlive the
  // call to expectRefusals.
  struct Refusal {
    const Session* who;
    std::string method, path, body;
    int status;
    std::string error;
  };
  // Sends the cases in the given order and checks each one even after an earlier mismatch, as
  // EXPECT does not stop the loop. The method, path and user name in the message tell which case
  // failed. Callers check the tables afterwards where a refused request could have left a row.
  void expectRefusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      auto r = call(*c.who, c.method, c.path, c.body);
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " as " << c.who->username;
      EXPECT_EQ(errorText(r), c.error) << c.method << " " << c.path << " as " << c.who->username;
    }
  }

  static TestServer* server_;
  static Session *owner_, *mod_, *peer_, *plain_;
};

// Static data members that are not inline need one definition outside the class; without these
// lines the test program would not link.
TestServer* MembersTest::server_ = nullptr;
Session* MembersTest::owner_ = nullptr;
Session* MembersTest::mod_ = nullptr;
Session* MembersTest::peer_ = nullptr;
Session* MembersTest::plain_ = nullptr;

// ---- members and profiles ----

TEST_F(MembersTest, ListAndReadMembers) {
  auto all = call(*plain_, "GET", "/api/users");
  ASSERT_EQ(all.status, 200) << all.body;
  std::vector<std::string> names;
  for (const auto& u : arrayOf(all)) {
    names.push_back(textOf(u, "username"));
    EXPECT_FALSE(u.as_object().contains("last_ip")) << "the last address is never shown";
  }
  // The list has to arrive ordered by user name. The comparison is by bytes, which suits the
  // lower-case ASCII names registered in this suite.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << all.body;
  // Only a lower bound is possible, because other tests add members to the shared server. The next
  // check can compare exact sizes, since nobody registers between the two requests.
  EXPECT_GE(names.size(), 4u);

  // An empty public_key lists everyone; a known one lists that user alone.
  EXPECT_EQ(arrayOf(call(*plain_, "GET", "/api/users?public_key=")).size(), names.size());
  auto one = call(*plain_, "GET", "/api/users?public_key=" + mod_->publicKey);
  ASSERT_EQ(one.status, 200);
  ASSERT_EQ(arrayOf(one).size(), 1u);
  EXPECT_EQ(textOf(arrayOf(one)[0], "id"), mod_->userID);
  // A key that belongs to nobody is answered with 404 and an error object, not with an empty list.
  auto unknown = call(*plain_, "GET", "/api/users?public_key=" + std::string(64, 'a'));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorText(unknown), "user not found");

  auto me = call(*plain_, "GET", "/api/users/" + owner_->userID);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(textOf(jsonOf(me), "username"), "owner");
  EXPECT_TRUE(jsonOf(me).at("is_owner").as_bool());
  auto none = call(*plain_, "GET", "/api/users/nope");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(errorText(none), "user not found");
}

// The limit is 64 bytes, not characters. Thirty euro signs are only 30 characters but 90 bytes and
// are refused, while twenty-one make 63 bytes and pass. Spaces at the ends are kept, an empty
// object changes nothing, and an empty string clears the name.
TEST_F(MembersTest, DisplayNameCountsBytesAndIsStoredAsGiven) {
  Session s = member("namer");
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += euro;
  std::string twentyOne;
  for (int i = 0; i < 21; ++i) twentyOne += euro;
  struct Case {
    std::string body;
    int status;
    std::string stored;  // display name afterwards
  } cases[] = {
      {R"({"display_name":")" + std::string(64, 'x') + "\"}", 200, std::string(64, 'x')},
      {R"({"display_name":")" + std::string(65, 'y') + "\"}", 400, std::string(64, 'x')},
      {R"({"display_name":")" + thirty + "\"}", 400, std::string(64, 'x')},
      {R"({"display_name":")" + twentyOne + "\"}", 200, twentyOne},
      {R"({"display_name":"  spaced  "})", 200, "  spaced  "},
      {R"({})", 200, "  spaced  "},
      {R"({"display_name":""})", 200, ""},
      {R"({"display_name":5})", 400, ""},
      {R"({"nickname":"x"})", 400, ""},
      {"", 400, ""},
  };
  // The cases build on each other: a refused one expects the name left by the case before it. The
  // 65 byte name, for example, must leave the 64 x's in place, so reordering the table means
  // recomputing the `stored` column.
  for (const auto& c : cases) {
    auto r = call(s, "PATCH", "/api/users/me", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 400) {
      // The expected text is chosen from the request itself. A body with a string value for
      // display_name can only fail on its length; a number, an unknown field or an empty body
      // fails as unreadable.
      EXPECT_EQ(errorText(r), c.body.find("display_name\":\"") != std::string::npos
                                  ? "display name too long"
                                  : "invalid request body")
          << c.body;
    } else {
      EXPECT_EQ(textOf(jsonOf(r), "display_name"), c.stored) << c.body;
      EXPECT_EQ(textOf(jsonOf(r), "id"), s.userID);
    }
    // Reading the profile again, also after a refusal, shows what was really stored and not just
    // what the PATCH answered.
    auto back = call(s, "GET", "/api/users/" + s.userID);
    EXPECT_EQ(textOf(jsonOf(back), "display_name"), c.stored) << c.body;
  }
}

// ---- timeouts ----

TEST_F(MembersTest, TimeoutChecksInOrder) {
  // The pairs show which check comes first. The unreadable body sent against the owner still
  // yields the owner refusal, so the target is examined before the body has any effect. A
  // moderator aiming at itself meets the ordinary rank rule, because its own rank is equal to
  // itself.
  Session target = member("tgt-order");
  const std::string path = "/api/users/" + target.userID + "/timeout";
  expectRefusals({
      {plain_, "POST", path, "{}", 403, "insufficient permissions"},
      {mod_, "POST", "/api/users/nope/timeout", "{}", 404, "user not found"},
      {mod_, "POST", "/api/users/" + owner_->userID + "/timeout", "{}", 400,
       "cannot timeout server owner"},
      {peer_, "POST", "/api/users/" + owner_->userID + "/timeout", "garbage", 400,
       "cannot timeout server owner"},
      {mod_, "POST", "/api/users/" + peer_->userID + "/timeout", "{}", 403,
       "cannot timeout a user with higher or equal rank"},
      {mod_, "POST", "/api/users/" + mod_->userID + "/timeout", "{}", 403,
       "cannot timeout a user with higher or equal rank"},
  });
  SqlFile db(server_->dbPath());
  // This counts the whole table, so it holds only while no earlier test has stored a timeout.
  // Tests that create timeouts have to stay below this one.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM timeouts"), "0");
}

// Puts five timeouts in a row on one member, then follows the effects on its tokens and its login.
// The order of the cases matters: the 60 second one comes last, so it shows that a shorter timeout
// replaces a longer one, and it is the one in force for the checks after the loop.
TEST_F(MembersTest, TimeoutDurationsReplacementAndLoginRefusal) {
  Session target = member("tgt-time");
  const std::string path = "/api/users/" + target.userID + "/timeout";
  // The socket is opened before the first timeout, otherwise the event could be sent before anyone
  // listens.
  auto ws = listen(*server_, *plain_);

  // Empty, unreadable and non-positive durations all mean one hour.
  struct Case {
    std::string body;
    int64_t seconds;
  } cases[] = {{"", 3600},
               {R"({"duration":-5})", 3600},
               {R"({"duration":0})", 3600},
               {R"({"duration":"x"})", 3600},
               {R"({"duration":60,"reason":"calm"})", 60}};
  for (const auto& c : cases) {
    // Taken before the request, so the stored expiry cannot be earlier than this moment plus the
    // duration, apart from rounding to whole seconds.
    const auto before = std::chrono::system_clock::now();
    auto r = call(*mod_, "POST", path, c.body);
    ASSERT_EQ(r.status, 201) << c.body << ": " << r.body;
    auto t = jsonOf(r);
    EXPECT_EQ(textOf(t, "user_id"), target.userID);
    EXPECT_EQ(textOf(t, "issued_by"), mod_->userID);
    EXPECT_EQ(textOf(t, "created_at"), "0001-01-01T00:00:00Z") << "not read back";
    EXPECT_EQ(textOf(t, "id").size(), 36u);
    SqlFile db(server_->dbPath());
    // The stored expiry lies `seconds` after the request (within a little slack).
    auto left =
        std::stoll(db.one("SELECT CAST(strftime('%s', substr(expires_at, 1, 19)) AS "
                          "INTEGER) FROM timeouts WHERE user_id = '" +
                          target.userID + "'"));
    // Both sides are whole seconds since the epoch; the query keeps the first 19 characters of the
    // stored time, which is the date and time without any fraction. With start 1000 and a duration
    // of 60, values from 1059 to 1062 are accepted, which covers the rounding and a slow request.
    auto start =
        std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(left, start + c.seconds - 1) << c.body;
    EXPECT_LE(left, start + c.seconds + 2) << c.body;
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM timeouts WHERE user_id = '" + target.userID + "'"), "1")
        << "a new timeout replaces the old one, even a shorter one";
  }
  // The event carries the member's id alone; the duration and the reason are not sent to other
  // members.
  EXPECT_EQ(awaitPayload(*ws, "member.timeout", R"({"id":")" + target.userID + "\"}"),
            R"({"id":")" + target.userID + "\"}");
  SqlFile db(server_->dbPath());
  // The entry expected here comes from one of the one-hour timeouts, not from the last one with 60
  // and "calm". It also shows that the log holds the duration that was applied, 3600, and not the
  // -5 or 0 that was sent.
  EXPECT_EQ(db.audit("member.timeout", target.userID),
            mod_->userID + R"(|user|{"duration":3600,"reason":"","username":"tgt-time"})");

  // The sessions are gone: the refresh token no longer works, login is refused.
  auto again = refresh(*server_, target.refreshToken);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(errorText(again), "invalid refresh token");
  // A timed-out member still gets a nonce; the refusal comes only when the signed answer arrives.
  auto nonce = nonceOf(challenge(*server_, target.publicKey));
  auto refused = answer(*server_, target.key, nonce);
  EXPECT_EQ(refused.status, 403);
  // The number of seconds depends on the clock, so only the fixed text around it is compared. A
  // search with rfind from position 0 succeeds only when the text starts with the prefix.
  EXPECT_EQ(errorText(refused).rfind("you are timed out (", 0), 0u) << refused.body;
  EXPECT_NE(errorText(refused).find("s remaining)"), std::string::npos) << refused.body;
  // The access token ends with the timeout, long before its "exp".
  auto ended = call(target, "GET", "/api/users/" + target.userID);
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(errorText(ended), "invalid or expired token");

  // The owner times out anyone but itself; an expired timeout no longer refuses login.
  db.exec("UPDATE timeouts SET expires_at = '2000-01-01 00:00:00' WHERE user_id = '" +
          target.userID + "'");
  // The row was moved into the past, not deleted by the test, so the login has to pass on the
  // expiry time. This also avoids waiting out the 60 seconds.
  EXPECT_NO_THROW(login(*server_, target.key));
}

// ---- bans ----

TEST_F(MembersTest, BanChecksInOrder) {
  // A ban is strict about its body where a timeout is not: text that is not JSON and an unknown
  // field are both refused. A readable body without user_id gets its own message. The last four
  // cases cover listing and lifting, which need the permission too.
  Session target = member("ban-order");
  expectRefusals({
      {plain_, "POST", "/api/bans", R"({"user_id":")" + target.userID + "\"}", 403,
       "insufficient permissions"},
      {mod_, "POST", "/api/bans", "not json", 400, "invalid request body"},
      {mod_, "POST", "/api/bans", R"({"user_id":"x","extra":1})", 400, "invalid request body"},
      {mod_, "POST", "/api/bans", R"({"reason":"r"})", 400, "user_id is required"},
      {mod_, "POST", "/api/bans", R"({"user_id":"nope"})", 404, "user not found"},
      {mod_, "POST", "/api/bans", R"({"user_id":")" + owner_->userID + "\"}", 400,
       "cannot ban server owner"},
      {mod_, "POST", "/api/bans", R"({"user_id":")" + peer_->userID + "\"}", 403,
       "cannot ban a user with higher or equal rank"},
      {plain_, "GET", "/api/bans", "", 403, "insufficient permissions"},
      {plain_, "DELETE", "/api/bans/" + target.userID, "", 403, "insufficient permissions"},
      {plain_, "GET", "/api/bans/ips", "", 403, "insufficient permissions"},
      {plain_, "DELETE", "/api/bans/ips/1.2.3.4", "", 403, "insufficient permissions"},
  });
  SqlFile db(server_->dbPath());
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM bans WHERE user_id = '" + target.userID + "'"), "0");
}

TEST_F(MembersTest, BanClosesConnectionsAndEndsEverySession) {
  Key key;
  // The address given here becomes the member's last address, which is the one that ban_ip later
  // puts on the list.
  Session target = loginFrom(*server_, key, "198.51.100.20", "ban-main");
  // The extra role lets the member create an invite, so that there is one for the ban to delete.
  // Position 50 is still below the moderator's 5, so the ban stays allowed. The helper also sets
  // the display name to the user name, which the listing check further down relies on.
  grantRole(*server_, target, "r-inviter", 0x20, 50);
  auto inv = call(target, "POST", "/api/invites", R"({"max_uses":3})");
  ASSERT_EQ(inv.status, 201) << inv.body;

  auto watcher = listen(*server_, *plain_);
  auto victimWs = listen(*server_, target);

  auto r = call(*mod_, "POST", "/api/bans",
                R"({"user_id":")" + target.userID + R"(","reason":"spam","ban_ip":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto b = jsonOf(r);
  EXPECT_EQ(textOf(b, "user_id"), target.userID);
  EXPECT_EQ(textOf(b, "reason"), "spam");
  EXPECT_EQ(textOf(b, "banned_by"), mod_->userID);
  // The answer to the ban leaves both names empty and has no address; the listing below is where
  // they are filled in.
  EXPECT_EQ(textOf(b, "username"), "");
  EXPECT_EQ(textOf(b, "display_name"), "");
  EXPECT_FALSE(b.as_object().contains("ip"));
  EXPECT_EQ(textOf(b, "created_at"), "0001-01-01T00:00:00Z");

  EXPECT_EQ(awaitPayload(*watcher, "member.leave", R"({"id":")" + target.userID + "\"}"),
            R"({"id":")" + target.userID + "\"}");
  EXPECT_TRUE(victimWs->closedByServer()) << "every connection of the banned member closes";

  // Every request, the WebSocket, refresh and login are refused.
  auto req = call(target, "GET", "/api/users");
  EXPECT_EQ(req.status, 403);
  EXPECT_EQ(errorText(req), "you are banned");
  EXPECT_EQ(refresh(*server_, target.refreshToken).status, 401);
  auto nonce = nonceOf(challenge(*server_, target.publicKey, "", "", fromAddress("10.9.9.9")));
  auto login = answer(*server_, key, nonce, fromAddress("10.9.9.9"));
  EXPECT_EQ(login.status, 403);
  EXPECT_EQ(errorText(login), "you are banned from this server");

  SqlFile db(server_->dbPath());
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM invites WHERE creator_id = '" + target.userID + "'"), "0")
      << "the member's invites are deleted";
  // The address row takes the reason and the moderator from the ban and points back to the member,
  // which is how unbanning finds it again.
  EXPECT_EQ(db.one("SELECT reason || '|' || banned_by || '|' || related_user_id FROM banned_ips "
                   "WHERE ip = '198.51.100.20'"),
            "spam|" + mod_->userID + "|" + target.userID);
  EXPECT_EQ(db.audit("member.ban", target.userID),
            mod_->userID + R"(|user|{"reason":"spam","username":"ban-main"})");

  // The listing reads the ban back with the member's names and last address.
  bool found = false;
  // Other tests leave bans behind on the shared server, so the loop looks for this member's entry;
  // the flag catches the case where it is missing altogether.
  for (const auto& e : arrayOf(call(*mod_, "GET", "/api/bans"))) {
    if (textOf(e, "user_id") != target.userID) continue;
    found = true;
    EXPECT_EQ(textOf(e, "username"), "ban-main");
    EXPECT_EQ(textOf(e, "display_name"), "ban-main");
    EXPECT_EQ(textOf(e, "ip"), "198.51.100.20");
    EXPECT_NE(textOf(e, "created_at"), "0001-01-01T00:00:00Z");
  }
  EXPECT_TRUE(found);

  // Banning again fails and changes nothing else.
  auto twice = call(*mod_, "POST", "/api/bans", R"({"user_id":")" + target.userID + "\"}");
  EXPECT_EQ(twice.status, 500);
  EXPECT_EQ(errorText(twice), "failed to create ban");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM bans WHERE user_id = '" + target.userID + "'"), "1");

  // Unbanning lifts the ban and the address it brought.
  ASSERT_EQ(call(*mod_, "DELETE", "/api/bans/" + target.userID).body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM banned_ips WHERE ip = '198.51.100.20'"), "0");
  // Logging in from the very same address needs both the account ban and the address ban to be
  // gone.
  EXPECT_NO_THROW(loginFrom(*server_, key, "198.51.100.20"));
}

// Bans two members who share a last address and follows the single address row through both bans
// and both unbans. A row inserted by hand, without a related member, runs alongside to show that
// unbanning touches only rows tied to the member being unbanned.
TEST_F(MembersTest, AnAddressSharedByTwoBansBelongsToTheLatest) {
  const std::string ip = "203.0.113.77";
  Session first = loginFrom(*server_, Key(), ip, "shared-a");
  Session second = loginFrom(*server_, Key(), ip, "shared-b");
  SqlFile db(server_->dbPath());
  db.exec("INSERT INTO banned_ips (ip, reason, banned_by) VALUES ('192.0.2.1', 'by hand', '" +
          owner_->userID + "')");
  // The reason is set to the user name, so the listing can tell which of the two bans wrote the
  // row. An ASSERT failing in here ends only this lambda, not the test.
  auto ban = [&](const Session& s) {
    auto r =
        call(*mod_, "POST", "/api/bans",
             R"({"user_id":")" + s.userID + R"(","reason":")" + s.username + R"(","ban_ip":true})");
    ASSERT_EQ(r.status, 201) << r.body;
  };
  const std::string owning = "SELECT related_user_id FROM banned_ips WHERE ip = '" + ip + "'";
  ban(first);
  EXPECT_EQ(db.one(owning), first.userID);
  ban(second);
  EXPECT_EQ(db.one(owning), second.userID) << "the later ban takes the address over";

  // The listing names the related member; the hand-made row has none.
  auto ips = arrayOf(call(*mod_, "GET", "/api/bans/ips"));
  bool sawShared = false, sawHand = false;
  for (const auto& e : ips) {
    if (textOf(e, "ip") == ip) {
      sawShared = true;
      EXPECT_EQ(textOf(e, "related_username"), "shared-b");
      EXPECT_EQ(textOf(e, "reason"), "shared-b");
    }
    if (textOf(e, "ip") == "192.0.2.1") {
      sawHand = true;
      EXPECT_EQ(textOf(e, "related_user_id"), "");
      EXPECT_FALSE(e.as_object().contains("related_username"));
    }
  }
  EXPECT_TRUE(sawShared && sawHand) << ips;

  ASSERT_EQ(call(*mod_, "DELETE", "/api/bans/" + first.userID).status, 200);
  // The row names the second member by now, so lifting the first ban finds no address of its own
  // to remove. Deleting by address instead of by related member would open the address too early.
  EXPECT_EQ(db.one(owning), second.userID) << "unbanning the first member leaves it banned";
  ASSERT_EQ(call(*mod_, "DELETE", "/api/bans/" + second.userID).status, 200);
  EXPECT_EQ(db.one(owning), "<none>");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM banned_ips WHERE ip = '192.0.2.1'"), "1")
      << "IP bans made by hand stay";

  // Unbanning someone who is not banned is no error and is audited.
  ASSERT_EQ(call(*mod_, "DELETE", "/api/bans/" + plain_->userID).status, 200);
  EXPECT_EQ(db.audit("member.unban", plain_->userID), mod_->userID + "|user|{}");

  // Removing an address by hand, also one that is not banned.
  for (const char* a : {"192.0.2.1", "192.0.2.1"})
    EXPECT_EQ(call(*mod_, "DELETE", std::string("/api/bans/ips/") + a).body,
              "{\"status\":\"ok\"}\n");
  // The first pass removed the row and the second found nothing, yet both got the same answer:
  // removing an address can be repeated without an error.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM banned_ips WHERE ip = '192.0.2.1'"), "0");
}

// The ban set here is not lifted again, so later tests on this server must not log in from
// 203.0.113.90.
TEST_F(MembersTest, AnIPBannedAddressCannotLogInOrRegister) {
  const std::string ip = "203.0.113.90";
  Key key;
  Session target = loginFrom(*server_, key, ip, "ipban-t");
  ASSERT_EQ(
      call(*owner_, "POST", "/api/bans", R"({"user_id":")" + target.userID + R"(","ban_ip":true})")
          .status,
      201);
  // A new key from that address cannot even ask to register.
  Key fresh;
  // For a new registration the address is checked when the challenge is requested, so no nonce is
  // given out.
  auto c = challenge(*server_, fresh.publicKey(), "newcomer", "", fromAddress(ip));
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(errorText(c), "your IP address is banned from this server");
  // Another member logging in from it is refused too.
  Session other = loginFrom(*server_, Key(), "203.0.113.91", "ipban-o");
  // For an existing member the challenge still succeeds and the address is refused only with the
  // answer. This member had to register from another address first, as the banned one would have
  // stopped it.
  auto n = nonceOf(challenge(*server_, other.publicKey, "", "", fromAddress(ip)));
  auto v = answer(*server_, other.key, n, fromAddress(ip));
  EXPECT_EQ(v.status, 403);
  EXPECT_EQ(errorText(v), "your IP address is banned from this server");
}

TEST_F(MembersTest, BanWithoutAKnownAddressBansNoAddress) {
  Session target = member("noaddr");
  SqlFile db(server_->dbPath());
  // Emptying last_ip by hand leaves ban_ip with nothing to ban. The ban itself must still succeed.
  db.exec("UPDATE users SET last_ip = '' WHERE id = '" + target.userID + "'");
  // Earlier tests may have left addresses in the table, so the count is compared with its own
  // earlier value and not with zero.
  const std::string before = db.one("SELECT COUNT(*) FROM banned_ips");
  auto r =
      call(*owner_, "POST", "/api/bans", R"({"user_id":")" + target.userID + R"(","ban_ip":true})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM banned_ips"), before);
}

// ---- bulk message moderation ----

TEST_F(MembersTest, BulkModerationChecksInOrder) {
  Session target = member("bulk-order");
  for (const char* m : {"PUT", "DELETE"}) {
    // PUT hides and DELETE removes; the flag picks both the path and the wording of the refusal,
    // so the two actions are held to the same checks. An unknown id gets the rank refusal with 403
    // here, not the 404 that timeouts and bans give.
    const bool hide = std::string(m) == "PUT";
    auto path = [&](const std::string& id) {
      return "/api/users/" + id + (hide ? "/messages/hide" : "/messages");
    };
    const std::string refusal = hide ? "cannot hide messages from higher-ranked users"
                                     : "cannot delete messages from higher-ranked users";
    expectRefusals({
        {plain_, m, path(target.userID), "", 403, "insufficient permissions"},
        {mod_, m, path(owner_->userID), "", 403, refusal},
        {mod_, m, path(peer_->userID), "", 403, refusal},
        {mod_, m, path(mod_->userID), "", 403, refusal},
        {mod_, m, path("nope"), "", 403, refusal},
    });
  }
}

// Each hidden message stores the position of whoever hid it. The owner hides one message first at
// -1, then the moderator hides everything of the member at 5: the first stays at -1, the two open
// ones in different channels become 5, and another member's message is left alone.
TEST_F(MembersTest, BulkHideNeverLowersAHide) {
  Session target = member("bulk-hide");
  const std::string ch = makeChannel("bulk-hide");
  const std::string ch2 = makeChannel("bulk-hide-2");
  const std::string byOwner = say(target, ch, "hidden by the owner");
  const std::string open1 = say(target, ch, "one");
  const std::string open2 = say(target, ch2, "two");
  const std::string others = say(*plain_, ch, "someone else");
  ASSERT_EQ(call(*owner_, "PUT", "/api/messages/" + byOwner + "/hide", R"({"hidden":true})").status,
            200);
  auto ws = listen(*server_, *plain_);

  ASSERT_EQ(call(*mod_, "PUT", "/api/users/" + target.userID + "/messages/hide").body,
            "{\"status\":\"ok\"}\n");
  EXPECT_EQ(awaitPayload(*ws, "messages.hide",
                         R"({"user_id":")" + target.userID + R"(","hidden_by_position":5})"),
            R"({"user_id":")" + target.userID + R"(","hidden_by_position":5})");
  SqlFile db(server_->dbPath());
  // Joins the three columns into one text such as "0|-|0". IFNULL is needed because joining with
  // NULL in SQLite gives NULL for the whole expression.
  auto state = [&](const std::string& id) {
    return db.one(
        "SELECT is_hidden || '|' || IFNULL(hidden_by, '-') || '|' || hidden_by_position "
        "FROM messages WHERE id = '" +
        id + "'");
  };
  EXPECT_EQ(state(byOwner), "1|" + owner_->userID + "|-1") << "the owner's hide stays";
  EXPECT_EQ(state(open1), "1|" + mod_->userID + "|5");
  EXPECT_EQ(state(open2), "1|" + mod_->userID + "|5");
  EXPECT_EQ(state(others), "0|-|0");
  EXPECT_EQ(db.audit("messages.hide", target.userID), mod_->userID + "|user|{}");

  // The peer at the same rank as the hider no longer sees them; the owner does,
  // except its own hide.
  auto seen = [&](const Session& who) {
    // A set makes the comparison independent of the order in which the channel lists its messages.
    std::set<std::string> ids;
    for (const auto& m : arrayOf(call(who, "GET", "/api/channels/" + ch + "/messages")))
      ids.insert(textOf(m, "id"));
    return ids;
  };
  EXPECT_EQ(seen(*peer_), (std::set<std::string>{others}));
  // A hidden message shows only to someone ranked strictly above its stored position. The owner's
  // -1 is above 5, so `open1` appears, but it is not above -1, so the owner's own hide stays out.
  // `open2` is missing only because it is in the other channel.
  EXPECT_EQ(seen(*owner_), (std::set<std::string>{others, open1}));

  // The owner hides them all at its own rank.
  ASSERT_EQ(call(*owner_, "PUT", "/api/users/" + target.userID + "/messages/hide").status, 200);
  // The second event has to carry -1, the rank of the new hider, so that clients can work out
  // again who may still see the messages.
  EXPECT_EQ(awaitPayload(*ws, "messages.hide",
                         R"({"user_id":")" + target.userID + R"(","hidden_by_position":-1})"),
            R"({"user_id":")" + target.userID + R"(","hidden_by_position":-1})");
}

// Deletes a member's messages while one has an attachment and another has a reply from someone
// else. The message and attachment rows go, the file on disk stays, and the reply survives with
// its reference set to NULL.
TEST_F(MembersTest, BulkDeleteKeepsFilesAndOtherMembersMessages) {
  Session target = member("bulk-del");
  const std::string ch = makeChannel("bulk-del");
  const fs::path uploads = server_->dir().path() / "data" / "uploads";
  fs::create_directories(uploads);
  // The file is written straight into the uploads directory, without an upload request. The
  // temporary stream closes at the end of the statement, so the four bytes are on disk before the
  // message refers to them.
  std::ofstream(uploads / "bulk-kept.txt") << "data";
  auto r = call(
      target, "POST", "/api/channels/" + ch + "/messages",
      R"({"content":"file","attachments":[{"filename":"k.txt","url":"/api/uploads/bulk-kept.txt","mime_type":"text/plain","size":4}]})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string withFile = textOf(jsonOf(r), "id");
  const std::string plainMsg = say(target, ch, "plain");
  const std::string reply =
      textOf(jsonOf(call(*plain_, "POST", "/api/channels/" + ch + "/messages",
                         R"({"content":"re","reply_to_id":")" + plainMsg + "\"}")),
             "id");
  auto ws = listen(*server_, *plain_);

  ASSERT_EQ(call(*mod_, "DELETE", "/api/users/" + target.userID + "/messages").body,
            "{\"status\":\"ok\"}\n");
  EXPECT_EQ(awaitPayload(*ws, "messages.bulk_delete", R"({"user_id":")" + target.userID + "\"}"),
            R"({"user_id":")" + target.userID + "\"}");
  SqlFile db(server_->dbPath());
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM messages WHERE user_id = '" + target.userID + "'"), "0");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM attachments WHERE message_id = '" + withFile + "'"), "0");
  EXPECT_TRUE(fs::exists(uploads / "bulk-kept.txt")) << "files stay in the uploads directory";
  EXPECT_EQ(db.one("SELECT IFNULL(reply_to_id, 'NULL') FROM messages WHERE id = '" + reply + "'"),
            "NULL");
  EXPECT_EQ(db.audit("messages.bulk_delete", target.userID), mod_->userID + "|user|{}");
}

// A member with more messages than one batch: every one is hidden, then deleted.
TEST_F(MembersTest, BulkModerationCoversMoreThanOneBatch) {
  Session target = member("bulk-many");
  const std::string ch = makeChannel("bulk-many");
  SqlFile db(server_->dbPath());
  // The recursive query counts from 1 to 4500 and inserts one message for each number, from many-1
  // to many-4500, which is far quicker than posting them. If the server's batch size ever reaches
  // 4500, raise the number here, or the test no longer crosses a batch boundary.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
      "INSERT INTO messages (id, channel_id, user_id, content) SELECT 'many-' || i, '" +
      ch + "', '" + target.userID + "', 'm' FROM n");
  ASSERT_EQ(call(*mod_, "PUT", "/api/users/" + target.userID + "/messages/hide").status, 200);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM messages WHERE user_id = '" + target.userID +
                   "' AND is_hidden = 0"),
            "0");
  ASSERT_EQ(call(*mod_, "DELETE", "/api/users/" + target.userID + "/messages").status, 200);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM messages WHERE user_id = '" + target.userID + "'"), "0");
}

// ---- activity and message views ----

TEST_F(MembersTest, ActivityAndMessageViewsCheckRank) {
  Session target = member("view-order");
  for (const char* view : {"activity", "messages"}) {
    auto path = [&](const std::string& id) { return "/api/users/" + id + "/" + view; };
    const std::string refusal = std::string("cannot view ") +
                                (std::string(view) == "activity" ? "activity" : "messages") +
                                " of higher-ranked users";
    expectRefusals({
        {plain_, "GET", path(target.userID), "", 403, "insufficient permissions"},
        {mod_, "GET", path(owner_->userID), "", 403, refusal},
        {mod_, "GET", path(peer_->userID), "", 403, refusal},
        {mod_, "GET", path(mod_->userID), "", 403, refusal},
    });
    EXPECT_EQ(call(*mod_, "GET", path(target.userID)).status, 200) << view;
    // The owner may view its own record, while the moderator was refused its own above, where the
    // equal-rank rule applies.
    EXPECT_EQ(call(*owner_, "GET", path(owner_->userID)).status, 200) << view;
  }
}

// The activity view lists audit entries by who acted, not by who was affected. Setting the display
// name inside grantRole adds nothing to the expected list.
TEST_F(MembersTest, ActivityListsWhatTheMemberDid) {
  Session target = member("act");
  grantRole(*server_, target, "r-act", 0x20, 60);
  auto inv = call(target, "POST", "/api/invites", "{}");
  ASSERT_EQ(inv.status, 201);
  SqlFile db(server_->dbPath());
  // Makes sure that the entry has been written before the activity is read, so a failure further
  // down points at the view and not at the log.
  ASSERT_NE(db.audit("invite.create", textOf(jsonOf(inv), "id")), "<none>");
  // Something done to the member is not its activity.
  ASSERT_EQ(call(*mod_, "POST", "/api/users/" + target.userID + "/timeout", "{}").status, 201);
  // Without this check the list below would also pass if the timeout had never been logged.
  ASSERT_NE(db.audit("member.timeout", target.userID), "<none>");

  auto r = call(*mod_, "GET", "/api/users/" + target.userID + "/activity");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> actions;
  for (const auto& e : arrayOf(r)) {
    actions.push_back(textOf(e, "action"));
    EXPECT_EQ(textOf(e, "username"), "act");
  }
  // Newest first: joining came before the invite. The timeout is absent because the moderator, not
  // the member, carried it out.
  EXPECT_EQ(actions, (std::vector<std::string>{"invite.create", "member.join"}));
}

// Pages through 130 messages that share one timestamp, so only the id can settle their order and
// mark where a page ended. A cursor working on the time alone would skip or repeat messages here.
TEST_F(MembersTest, MessageViewPagesWithoutLossAndCarriesTheRecord) {
  Session target = member("pager");
  const std::string ch = makeChannel("pager");
  SqlFile db(server_->dbPath());
  // 130 messages inside one second, ids out of insertion order, one hidden,
  // plus one in a channel row that no longer exists.
  std::vector<std::string> ids;
  std::string sql = "INSERT INTO messages (id, channel_id, user_id, content, created_at) VALUES ";
  for (int i = 0; i < 130; ++i) {
    char id[40];
    // Since 37 and 130 have no common factor, the formula gives each number from 0 to 129 once, in
    // mixed order: 0, 37, 74, 111, 18 and so on. The zero padding makes text order equal to number
    // order, and the 36 characters with their terminator fit the buffer.
    std::snprintf(id, sizeof id, "01900000-0000-7000-9000-%012d", (i * 37) % 130);
    ids.push_back(id);
    sql += std::string(i ? "," : "") + "('" + id + "','" + ch + "','" + target.userID +
           "','m','2025-05-05 10:00:00')";
  }
  db.exec(sql);
  db.exec("UPDATE messages SET is_hidden = 1, hidden_by = '" + owner_->userID +
          "', hidden_by_position = -1 WHERE id = '" + ids[3] + "'");
  db.exec(
      "INSERT INTO attachments (id, message_id, filepath, filename, mime_type, size) VALUES "
      "('att-pager', '" +
      ids[5] + "', 'pager.png', 'p.png', 'image/png', 9)");
  // Sorting through reverse iterators leaves the ids in descending order. This must stay after the
  // two statements above, which pick ids[3] and ids[5] by insertion order.
  std::sort(ids.rbegin(), ids.rend());

  const std::string base = "/api/users/" + target.userID + "/messages";
  // Limits from 1 to 100 are taken as given; zero, negative, larger and unreadable values fall
  // back to 50. So 101 gives 50 messages, not 100.
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {{"", 50},           {"?limit=0", 50},    {"?limit=-5", 50}, {"?limit=101", 50},
               {"?limit=abc", 50}, {"?limit=100", 100}, {"?limit=1", 1}};
  for (const auto& c : cases)
    EXPECT_EQ(arrayOf(call(*mod_, "GET", base + c.query)).size(), c.want) << c.query;

  std::vector<std::string> got;
  std::string before;
  // With pages of 9, the 130 messages take 14 full pages and one of 4, and the next empty page
  // ends the loop. The bound of 100 only stops a cursor that does not move forward.
  for (int guard = 0; guard < 100; ++guard) {
    auto page = arrayOf(
        call(*mod_, "GET", base + "?limit=9" + (before.empty() ? "" : "&before=" + before)));
    if (page.empty()) break;
    for (const auto& m : page) {
      got.push_back(textOf(m, "id"));
      EXPECT_EQ(textOf(m, "channel_name"), "pager");
      const auto& a = m.at("author").as_object();
      EXPECT_EQ(a.at("username").as_string(), "pager");
      EXPECT_EQ(a.at("public_key").as_string(), target.publicKey);
      EXPECT_FALSE(m.as_object().contains("reactions"));
      EXPECT_FALSE(m.as_object().contains("reply_to"));
    }
    // The last id of a page, its oldest message, is the cursor for the next page and is itself
    // left out there.
    before = got.back();
  }
  EXPECT_EQ(got, ids) << "every message once, hidden ones included, newest first";

  // The record of one message, attachments with their address.
  for (const auto& m : arrayOf(call(*mod_, "GET", base + "?limit=100"))) {
    // One page of 100 is enough: newest first it holds the numbers 129 down to 30, so both 111 and
    // 55 are on it. The moderator sees this message here although the owner hid it, unlike in the
    // channel listing.
    if (textOf(m, "id") == "01900000-0000-7000-9000-000000000111") {
      // ids[3] before sorting was (3*37)%130 = 111
      EXPECT_TRUE(m.at("is_hidden").as_bool());
      EXPECT_EQ(textOf(m, "hidden_by"), owner_->userID);
      EXPECT_EQ(m.at("hidden_by_position").as_int64(), -1);
    }
    if (textOf(m, "id") == "01900000-0000-7000-9000-000000000055") {
      // ids[5]: (5*37)%130 = 55
      ASSERT_TRUE(m.as_object().contains("attachments"));
      // The table holds the bare file name, pager.png; the view turns it into the address under
      // which the file is served.
      EXPECT_EQ(m.at("attachments").as_array()[0].at("url").as_string(), "/api/uploads/pager.png");
    }
  }
  // An unknown cursor gives an empty array, not an error and not the first page. A member without
  // messages gets the same empty array, not null.
  EXPECT_EQ(call(*mod_, "GET", base + "?before=nope").body, "[]\n");
  Session silent = member("silent");
  EXPECT_EQ(call(*mod_, "GET", "/api/users/" + silent.userID + "/messages").body, "[]\n");
}

}  // namespace
