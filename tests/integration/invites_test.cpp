// Invites through the real server: the three management routes with their
// checks, records and audit, and redemption at registration while
// registration is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "members_support.h"

using namespace zt;
namespace json = boost::json;

namespace {

// The single permission bit given to the manager's role. The plain member goes without it, so the
// two sessions differ in just what these routes check.
constexpr int64_t kManageInvites = 0x20;

// The server and its three users are shared by all tests here, and so are the invites they leave
// behind. Tests therefore look for their own codes or at the newest entries and do not assume an
// empty list.
class InvitesTest : public ::testing::Test {
 protected:
  // Registration is closed: after the owner, members come in by invite only.
  static void SetUpTestSuite() {
    server_ = new TestServer();
    // The owner has to register first, while no invite is needed; the other two then use codes the
    // owner creates. createAs reads server_, so that must be set before it is called.
    owner_ = new Session(registerUser(*server_, "owner"));
    auto code = createAs(*owner_, "{}");
    manager_ = new Session(registerUser(*server_, "manager", code));
    plain_ = new Session(registerUser(*server_, "plain", createAs(*owner_, "{}")));
    // The role can be granted only after registration, since it is tied to the new user's session.
    grantRole(*server_, *manager_, "r-inv", kManageInvites, 20);
  }
  static void TearDownTestSuite() {
    for (Session* s : {owner_, manager_, plain_}) delete s;
    delete server_;
  }
  // Returns the new code, or an empty string after reporting a failure. EXPECT is used because
  // ASSERT cannot return from a function that has a value to give.
  static std::string createAs(const Session& who, const std::string& body) {
    auto r = server_->request("POST", "/api/invites", body, bearer(who));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? textOf(jsonOf(r), "code") : "";
  }
  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& b = "", Headers extra = {}) {
    Headers h = bearer(who);
    // insert keeps keys that are already there, so `extra` can add a Host header but cannot
    // replace the authorization.
    h.insert(extra.begin(), extra.end());
    return server_->request(method, path, b, h);
  }

  static TestServer* server_;
  static Session *owner_, *manager_, *plain_;
};

TestServer* InvitesTest::server_ = nullptr;
Session* InvitesTest::owner_ = nullptr;
Session* InvitesTest::manager_ = nullptr;
Session* InvitesTest::plain_ = nullptr;

TEST_F(InvitesTest, EveryRouteNeedsThePermission) {
  // The garbage body and the unknown id also get 403, which shows that permission is checked
  // before the body is parsed or the invite looked up.
  struct Case {
    std::string method, path, body;
  } cases[] = {{"GET", "/api/invites", ""},
               {"POST", "/api/invites", "{}"},
               {"POST", "/api/invites", "garbage"},
               {"DELETE", "/api/invites/whatever", ""}};
  for (const auto& c : cases) {
    auto r = call(*plain_, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(errorText(r), "insufficient permissions");
  }
  // The manager has the permission, so here the body decides: empty, not JSON, a string where a
  // number belongs, and a member the route does not accept.
  for (const char* bad : {"", "garbage", R"({"max_uses":"3"})", R"({"uses":1})"}) {
    auto r = call(*manager_, "POST", "/api/invites", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(errorText(r), "invalid request body") << bad;
  }
}

TEST_F(InvitesTest, CreatedInviteRecordLinkAndAudit) {
  // Taken before the request, in whole seconds, as the lower anchor for the expiry check further
  // down.
  const auto start = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  auto r = call(*manager_, "POST", "/api/invites", R"({"max_uses":3,"expires_in":3600})",
                {{"Host", "chat.example:8443"}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto inv = jsonOf(r);
  const std::string code = textOf(inv, "code");
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{8}"))) << code;
  // The link is the Host header, port included, then a slash and the code; there is no scheme in
  // front.
  EXPECT_EQ(textOf(inv, "link"), "chat.example:8443/" + code);
  EXPECT_EQ(textOf(inv, "creator_id"), manager_->userID);
  // The creator's name appears in the listing only, not in the answer to a creation.
  EXPECT_FALSE(inv.as_object().contains("creator_username"));
  EXPECT_EQ(inv.at("max_uses").as_int64(), 3);
  EXPECT_EQ(inv.at("uses").as_int64(), 0);
  // Member order of the invite object.
  std::vector<std::string> keys;
  // The JSON object keeps its members in the order they were parsed, so comparing the key lists
  // checks the order the server wrote.
  for (const auto& kv : inv.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "code", "link", "creator_id", "max_uses", "uses",
                                            "expires_at", "created_at"}));
  // expires_at one hour on.
  SqlFile db(server_->dbPath());
  // The first 19 characters hold date and time down to the second; whatever follows is cut off
  // before SQLite converts the text to Unix seconds.
  auto exp =
      std::stoll(db.one("SELECT CAST(strftime('%s', substr(expires_at, 1, 19)) AS INTEGER) "
                        "FROM invites WHERE code = '" +
                        code + "'"));
  // The target is start + 3600. One second less allows for rounding down, and two more allow for a
  // request that runs into the following seconds.
  EXPECT_GE(exp, start + 3599);
  EXPECT_LE(exp, start + 3602);
  // The audit entry is compared as one string: the acting user, the kind of target, and the
  // details as JSON with the code and the limit.
  EXPECT_EQ(db.audit("invite.create", textOf(inv, "id")),
            manager_->userID + R"(|invite|{"code":")" + code + R"(","max_uses":3})");

  // No expiry for 0 or a negative value; uses unlimited for 0 or less.
  for (const char* body : {R"({"expires_in":0})", R"({"expires_in":-5,"max_uses":-1})", "{}"}) {
    auto x = call(*manager_, "POST", "/api/invites", body);
    ASSERT_EQ(x.status, 201) << body;
    EXPECT_TRUE(jsonOf(x).at("expires_at").is_null()) << x.body;
  }

  // The link follows each request's Host header.
  bool seen = false;
  // The same invite is listed under two host names, so its link must be built for each request and
  // not stored at creation.
  for (const auto& host : {std::string("a.example"), std::string("b.example:1")}) {
    for (const auto& e : arrayOf(call(*manager_, "GET", "/api/invites", "", {{"Host", host}}))) {
      if (textOf(e, "code") != code) continue;
      seen = true;
      EXPECT_EQ(textOf(e, "link"), host + "/" + code);
    }
  }
  // Without this the loop would pass even if the invite were never listed.
  EXPECT_TRUE(seen);
}

TEST_F(InvitesTest, ListingShowsEveryCreatorNewestFirst) {
  const std::string a = createAs(*owner_, "{}");
  const std::string b = createAs(*manager_, "{}");
  auto list = arrayOf(call(*manager_, "GET", "/api/invites"));
  // Stops the test here if entries are missing, as the lines below index the first two. Other
  // tests may have added more, so only a minimum is required.
  ASSERT_GE(list.size(), 2u);
  // b was created after a, so it comes first.
  EXPECT_EQ(textOf(list[0], "code"), b);
  EXPECT_EQ(textOf(list[0], "creator_username"), "manager");
  EXPECT_EQ(textOf(list[1], "code"), a);
  EXPECT_EQ(textOf(list[1], "creator_username"), "owner");
  // Rank does not matter: the manager deletes the owner's invite.
  const std::string id = textOf(list[1], "id");
  EXPECT_EQ(call(*manager_, "DELETE", "/api/invites/" + id).body, "{\"status\":\"ok\"}\n");
  for (const auto& e : arrayOf(call(*manager_, "GET", "/api/invites")))
    EXPECT_NE(textOf(e, "id"), id);
  SqlFile db(server_->dbPath());
  EXPECT_EQ(db.audit("invite.delete", id), manager_->userID + "|invite|{}");
  // Deleting an unknown id also succeeds, so repeating a deletion is no error.
  EXPECT_EQ(call(*manager_, "DELETE", "/api/invites/unknown").status, 200);
}

TEST_F(InvitesTest, RedemptionCountsUsesAndHonoursLimits) {
  const std::string once = createAs(*manager_, R"({"max_uses":1})");
  // The first challenge spends the only use; the new member is the creator's invitee.
  Session joined = registerUser(*server_, "joiner", once);
  auto me = call(joined, "GET", "/api/users/" + joined.userID);
  EXPECT_EQ(textOf(jsonOf(me), "invited_by"), manager_->userID);
  SqlFile db(server_->dbPath());
  // The use is counted in the database itself, where it has to match the limit of 1 for the later
  // "fully used" case.
  EXPECT_EQ(db.one("SELECT uses FROM invites WHERE code = '" + once + "'"), "1");

  const std::string expired = createAs(*manager_, R"({"expires_in":60})");
  // Moving the stored expiry into the past avoids waiting out the 60 seconds, and works because
  // redemption goes by the database row.
  db.exec("UPDATE invites SET expires_at = '2000-01-01 00:00:00' WHERE code = '" + expired + "'");
  // Each way a code can fail has its own message: none given, a well-formed code that was not
  // issued, one whose only use is spent, and one past its expiry.
  struct Case {
    std::string code;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "invite code required"},
      {"ffffffff", 400, "invalid invite code"},
      {once, 400, "invite code fully used"},
      {expired, 400, "invite code expired"},
  };
  for (const auto& c : cases) {
    // A new key each time makes the caller an unknown user, for whom the invite matters. The
    // refusal comes at the challenge, before any registration is completed.
    auto r = challenge(*server_, Key().publicKey(), "hopeful", c.code);
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(errorText(r), c.error) << c.code;
  }
  // An unlimited invite keeps working and counts every use.
  const std::string open = createAs(*manager_, R"({"max_uses":0})");
  for (const char* name : {"many-1", "many-2", "many-3"}) registerUser(*server_, name, open);
  // Three registrations must give 3: a missing limit does not switch the counting off.
  EXPECT_EQ(db.one("SELECT uses FROM invites WHERE code = '" + open + "'"), "3");
}

}  // namespace
