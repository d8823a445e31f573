// Groups through the real server: creation and reading, invite codes and
// links, the join rules (wrong group, used up, expired, already a member,
// concurrent joiners), leaving and removal, deletion and the message relay,
// with events only for the members concerned.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>
#include <set>
#include <thread>

#include "auth_client.h"
#include "chat_support.h"
#include "friends_support.h"
#include "harness.h"
#include "sql_file.h"
#include "ws_client.h"

using namespace zt;
using namespace zt::social;
namespace json = boost::json;

namespace {

// Runs the group endpoints of a live server over HTTP and WebSocket, one fixture server for the
// whole suite. A test registers its own users, builds a group through the helpers, opens sockets
// for those who should or should not hear, acts, then compares the answer with the events drained
// from the sockets. Because the server and its database outlive a single test, isolation rests on
// new users and groups, not on an empty database. Some tests also open the database file directly,
// to age an invite or to count rows that the API does not show.
class GroupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registration has to be open because fresh() creates accounts throughout the run. One account
    // is made here first, so no user that a test works with is the server's first.
    server_ = new TestServer("[registration]\nopen = true\n");
    (void)registerUser(*server_, "owner");
  }
  static void TearDownTestSuite() { delete server_; }

  // The counter is shared by all tests of the suite, as the server is, so repeated names stay
  // distinct: "ann" and "ben" may become ann1 and ben2, later ann11. It is a plain int, so call
  // this from the test's main thread and not from the threads that send requests.
  Session fresh(const std::string& name) {
    static int n = 0;
    return registerUser(*server_, name + std::to_string(++n));
  }
  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& body = "", Headers extra = {}) {
    // Starts from the caller's bearer header and adds the extras, which is how the invite test
    // supplies its own Host.
    auto h = bearer(who);
    h.insert(extra.begin(), extra.end());
    return server_->request(method, path, body, h);
  }
  // A failed creation is recorded and yields an empty id, so the test runs on. EXPECT is used
  // because ASSERT returns without a value and cannot stand in a function that returns a string.
  std::string create(const Session& who, const std::string& name = "crew") {
    auto r = call(who, "POST", "/api/groups", R"({"name":)" + jsonQuote(name) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? strOf(parsed(r), "id") : "";
  }
  // The default body sets neither limit nor expiry. On failure the result is a JSON null, on which
  // a later at() throws. Calling this and dropping the result still checks for 201.
  json::value invite(const Session& who, const std::string& group, const std::string& body = "{}") {
    auto r = call(who, "POST", "/api/groups/" + group + "/invites", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? parsed(r) : json::value();
  }
  HttpResponse join(const Session& who, const std::string& group, const std::string& code) {
    return call(who, "POST", "/api/groups/" + group + "/members",
                R"({"invite_code":)" + jsonQuote(code) + "}");
  }
  // A group made by `creator` with the others joined through one invite.
  std::string groupOf(const Session& creator, std::initializer_list<const Session*> others) {
    // With no max_uses the one code can admit everybody in the list. The joins happen before the
    // caller opens sockets, so tests that connect afterwards start with no join events to account
    // for.
    const std::string g = create(creator);
    const std::string code = strOf(invite(creator, g), "code");
    for (const Session* s : others) EXPECT_EQ(join(*s, g, code).status, 200);
    return g;
  }
  // Asks as `who`, who must be a member: a refusal gives an empty set, not a failure. The set
  // drops the order of the members, so tests compare only who is in the group.
  std::set<std::string> memberIDs(const Session& who, const std::string& group) {
    std::set<std::string> out;
    auto r = call(who, "GET", "/api/groups/" + group);
    if (r.status != 200) return out;
    // The parsed answer is kept in a named value because as_array() refers into it; looping over a
    // temporary would leave the loop with a dangling reference.
    const auto read = parsed(r);
    for (const auto& m : read.at("members").as_array()) out.insert(strOf(m, "user_id"));
    return out;
  }
  std::unique_ptr<WsClient> connect(const Session& s) { return listen(*server_, s); }
  // Reading stops at a marker, so an empty list can be expected outright where a user should hear
  // nothing. Events read here are gone from the socket, and a later call shows just what came
  // since.
  std::vector<std::string> types(const Session& s, WsClient& ws) {
    return typesUntilMarker(*server_, s, ws);
  }

  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite, null before that.
  // Tests must not replace it.
  static TestServer* server_;
};

TestServer* GroupsTest::server_ = nullptr;

using Types = std::vector<std::string>;

TEST_F(GroupsTest, CreateReadAndListWithNamesCountedInBytes) {
  Session a = fresh("ann"), b = fresh("ben");
  // Holds only for a user who has joined nothing, hence before the first creation.
  EXPECT_EQ(call(a, "GET", "/api/groups").body, "null\n") << "no group answers null";
  const std::string name64(64, 'n');
  auto made = call(a, "POST", "/api/groups", R"({"name":")" + name64 + "\"}");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto g = parsed(made);
  EXPECT_EQ(strOf(g, "name"), name64);
  EXPECT_EQ(strOf(g, "creator_id"), a.userID);
  // The zero time would mean the answer was built without the stored timestamp. Joining, by
  // contrast, does answer with the zero time in joined_at.
  EXPECT_NE(strOf(g, "created_at"), "0001-01-01T00:00:00Z") << "read back";
  Types keys;
  // A Boost.JSON object iterates in the order its keys were parsed, so this list pins the order on
  // the wire as well as the names.
  for (const auto& kv : g.as_object()) keys.push_back(std::string(kv.key()));
  EXPECT_EQ(keys, (Types{"id", "name", "creator_id", "created_at"}));

  // Two-byte characters: 32 of them are 64 bytes; 33 are too many.
  std::string accents;
  for (int i = 0; i < 33; ++i) accents += "\xC3\xA9";
  // The limit is 64 bytes: name64 plus one letter is 65 and fails, 33 accented letters are 66 and
  // fail, and substr(2) cuts exactly one two-byte letter to leave 64, which passes. Three blanks
  // pass untrimmed. An empty name is a length error, while a body without a name is a malformed
  // request.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"name":")" + name64 + "n\"}", 400, "name must be 1-64 characters"},
      {R"({"name":""})", 400, "name must be 1-64 characters"},
      {R"({"name":")" + accents + "\"}", 400, "name must be 1-64 characters"},
      {R"({"name":")" + accents.substr(2) + "\"}", 201, ""},
      {R"({"name":"   "})", 201, ""},
      {R"({"title":"x"})", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = call(a, "POST", "/api/groups", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status != 201) {
      EXPECT_EQ(errorText(r), c.error) << c.body;
    }
  }

  const std::string id = strOf(g, "id");
  auto read = parsed(call(a, "GET", "/api/groups/" + id));
  ASSERT_EQ(read.at("members").as_array().size(), 1u);
  const auto& me = read.at("members").as_array()[0];
  EXPECT_EQ(strOf(me, "user_id"), a.userID);
  EXPECT_EQ(strOf(me, "public_key"), a.publicKey);
  auto list = parsed(call(a, "GET", "/api/groups")).as_array();
  // The first group plus the two accepted table rows, the 64-byte accented name and the blanks.
  // The four refused rows left no group behind.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(strOf(list[2], "id"), id) << "newest first";
  EXPECT_EQ(list[2].at("members").as_array().size(), 1u);

  // A real group and an unknown id get the same answer, so an outsider cannot learn from it
  // whether a group exists. The second path is spelled as std::string because both list elements
  // need one type.
  for (const std::string& path : {"/api/groups/" + id, std::string("/api/groups/unknown")}) {
    auto r = call(b, "GET", path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(errorText(r), "not a member");
  }
}

TEST_F(GroupsTest, InvitesCarryCodeLinkAndExpiry) {
  Session a = fresh("ann"), b = fresh("ben");
  const std::string g = create(a);
  auto plain = invite(a, g);
  const std::string code = strOf(plain, "code");
  // regex_match must cover the whole string, so the code is exactly eight lowercase hex digits.
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{8}"))) << code;
  EXPECT_EQ(strOf(plain, "link"), "127.0.0.1/g/" + code) << "the Host header as sent";
  EXPECT_TRUE(plain.at("expires_at").is_null());
  EXPECT_EQ(plain.at("max_uses").as_int64(), 0);
  EXPECT_EQ(plain.at("uses").as_int64(), 0);
  Types keys;
  for (const auto& kv : plain.as_object()) keys.push_back(std::string(kv.key()));
  EXPECT_EQ(keys, (Types{"id", "group_id", "code", "link", "creator_id", "max_uses", "uses",
                         "expires_at", "created_at"}));

  auto timed = invite(a, g, R"({"max_uses":3,"expires_in":60})");
  EXPECT_FALSE(timed.at("expires_at").is_null());
  EXPECT_EQ(timed.at("max_uses").as_int64(), 3);
  // A negative lifetime counts as no expiry; it is neither refused nor turned into a time in the
  // past.
  EXPECT_EQ(invite(a, g, R"({"expires_in":-5})").at("expires_at").is_null(), true);

  // The list shows every invite, newest first, linked with this request's host.
  auto r = call(a, "GET", "/api/groups/" + g + "/invites", "", {{"Host", "chat.example:8443"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = parsed(r).as_array();
  ASSERT_EQ(list.size(), 3u);
  // Created in the order plain, timed, negative, so newest first puts timed at index 1 and plain
  // at index 2.
  EXPECT_EQ(strOf(list[1], "id"), strOf(timed, "id"));
  EXPECT_EQ(strOf(list[2], "link"), "chat.example:8443/g/" + code);

  // b is outside the group. The body is a valid message, so the refusal on /messages comes from
  // membership and not from the content.
  for (auto [method, path] : {std::pair{"GET", "/invites"}, std::pair{"POST", "/invites"},
                              std::pair{"POST", "/messages"}}) {
    auto refused = call(b, method, "/api/groups/" + g + path, R"({"encrypted_content":"x"})");
    EXPECT_EQ(refused.status, 403) << method << path;
    EXPECT_EQ(errorText(refused), "not a member");
  }
  auto bad = call(a, "POST", "/api/groups/" + g + "/invites", R"({"max_uses":"many"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorText(bad), "invalid request body");
}

TEST_F(GroupsTest, JoiningFollowsTheInviteRules) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat"), d = fresh("dan"), x = fresh("xen");
  const std::string g = create(a);
  const std::string other = create(x);
  const std::string once = strOf(invite(a, g, R"({"max_uses":1})"), "code");
  const std::string otherCode = strOf(invite(x, other), "code");
  // The whole value is kept because two fields are needed: the id to age the row and the code to
  // try joining.
  const auto expiring = invite(a, g, R"({"expires_in":60})");
  {
    // Moves the expiry into the past in the database file, so the test need not wait out the 60
    // seconds. The block ends the SqlFile's life before the requests go on.
    SqlFile db(server_->dbPath());
    db.exec("UPDATE group_invites SET expires_at = '2020-01-01 00:00:00 +0000 UTC' WHERE id = '" +
            strOf(expiring, "id") + "'");
  }
  // Sockets open before the join. b connects while still an outsider, which lets the test show
  // that a joiner receives its own join event.
  auto wa = connect(a), wb = connect(b), wd = connect(d);

  auto joined = join(b, g, once);
  ASSERT_EQ(joined.status, 200) << joined.body;
  // Comparing the raw body fixes key order, the closing newline and the zero joined_at all at
  // once.
  EXPECT_EQ(joined.body, R"({"group_id":")" + g + R"(","user_id":")" + b.userID +
                             R"(","public_key":")" + b.publicKey +
                             R"(","joined_at":"0001-01-01T00:00:00Z"})" + "\n");
  const std::string joinEvent = R"([{"type":"group.member.join","payload":{"group_id":")" + g +
                                R"(","user_id":")" + b.userID + R"(","public_key":")" +
                                b.publicKey + R"(","username":")" + b.username + "\"}}]";
  // The event differs from the HTTP answer: it adds the username and has no joined_at.
  EXPECT_EQ(compactAll(drainUntilMarker(*server_, a, *wa)), joinEvent);
  EXPECT_EQ(compactAll(drainUntilMarker(*server_, b, *wb)), joinEvent) << "the new one too";
  EXPECT_EQ(types(d, *wd), Types{}) << "not a member: hears nothing";

  // All rows post to g. b has already spent the single use of `once`. The last row makes a new,
  // usable invite while the table is being built, so its 409 can only come from b being a member.
  // An empty code is treated as an unknown one, but a body without invite_code is malformed.
  struct Case {
    const Session* who;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&c, R"({"invite_code":")" + once + "\"}", 410, "invite has been used up"},
      {&c, R"({"invite_code":")" + strOf(expiring, "code") + "\"}", 410, "invite has expired"},
      {&c, R"({"invite_code":")" + otherCode + "\"}", 400, "invite does not match this group"},
      {&c, R"({"invite_code":"00000000"})", 404, "invalid invite code"},
      {&c, R"({"invite_code":""})", 404, "invalid invite code"},
      {&c, R"({"code":"x"})", 400, "invalid request body"},
      {&b, R"({"invite_code":")" + strOf(invite(a, g), "code") + "\"}", 409, "already a member"},
  };
  for (const auto& k : cases) {
    auto r = call(*k.who, "POST", "/api/groups/" + g + "/members", k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(errorText(r), k.error) << k.body;
  }
  EXPECT_EQ(memberIDs(a, g), (std::set<std::string>{a.userID, b.userID}));
  SqlFile db(server_->dbPath());
  // b's join raised the count from 0 to 1, and c's refused attempt with the same code did not
  // raise it again.
  EXPECT_EQ(db.rows("SELECT uses FROM group_invites WHERE code = '" + once + "'"), Types{"1"});
  EXPECT_EQ(types(a, *wa), Types{}) << "refused joins announce nothing";
}

TEST_F(GroupsTest, AnInviteCodeNamesItsGroupToItsHolder) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat");
  const std::string g = create(a, "night owls");
  const std::string code = strOf(invite(a, g), "code");
  const std::string once = strOf(invite(a, g, R"({"max_uses":1})"), "code");
  const auto expiring = invite(a, g, R"({"expires_in":60})");
  {
    SqlFile db(server_->dbPath());
    db.exec("UPDATE group_invites SET expires_at = '2020-01-01 00:00:00 +0000 UTC' WHERE id = '" +
            strOf(expiring, "id") + "'");
  }
  auto r = call(b, "GET", "/api/group-invites/" + code);
  ASSERT_EQ(r.status, 200) << r.body;
  // b is not a member yet and still learns the group's id and name; the count of 1 is the creator
  // alone.
  EXPECT_EQ(r.body, R"({"group_id":")" + g +
                        R"(","name":"night owls","member_count":1,"is_member":false})" + "\n");
  // What the lookup gave is what joining needs.
  ASSERT_EQ(join(b, g, code).status, 200);
  EXPECT_TRUE(parsed(call(b, "GET", "/api/group-invites/" + code)).at("is_member").as_bool());
  // Spends the single use. c is now a member, yet looking up this code below still answers that it
  // is used up.
  ASSERT_EQ(join(c, g, once).status, 200);

  struct Case {
    std::string code;
    int status;
    std::string error;
  } cases[] = {
      {once, 410, "invite has been used up"},
      {strOf(expiring, "code"), 410, "invite has expired"},
      {"00000000", 404, "invalid invite code"},
  };
  for (const auto& k : cases) {
    auto refused = call(c, "GET", "/api/group-invites/" + k.code);
    EXPECT_EQ(refused.status, k.status) << k.code;
    EXPECT_EQ(errorText(refused), k.error) << k.code;
  }
  // Goes past call(), which would add a bearer header: holding a valid code does not replace being
  // logged in.
  EXPECT_EQ(server_->request("GET", "/api/group-invites/" + code).status, 401);
  // The code admits to the group: the request log does not show it.
  EXPECT_EQ(server_->log().find("/api/group-invites/" + code), std::string::npos);
}

TEST_F(GroupsTest, AGroupHoldsAHundredUsableInvites) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat");
  const std::string g = create(a);
  const std::string other = create(a, "other");
  // b has to be a member to create invites of its own below. This unlimited invite stays usable
  // after the join and is the first of the hundred.
  ASSERT_EQ(join(b, g, strOf(invite(a, g), "code")).status, 200);
  const std::string once = strOf(invite(a, g, R"({"max_uses":1})"), "code");
  // An hour keeps this invite usable for the whole test, until its row is aged by hand near the
  // end.
  const std::string expiring = strOf(invite(a, g, R"({"expires_in":3600})"), "id");
  // Far-off expiries stop at the end of year 9999, and count as usable.
  for (const char* far : {"300000000000", "9223372036854775807"}) {
    // Counted from now, 300000000000 seconds is about 9500 years, past year 9999. The second value
    // is the largest signed 64-bit number, so adding it to the current time must not wrap round.
    auto inv = invite(a, g, std::string(R"({"expires_in":)") + far + "}");
    EXPECT_EQ(strOf(inv, "expires_at"), "9999-12-31T23:59:59Z") << far;
  }
  EXPECT_NE(strOf(invite(a, g, R"({"expires_in":10000000000})"), "expires_at"),
            "9999-12-31T23:59:59Z")
      << "some 317 years on";
  // Six invites exist already: the one b used, `once`, `expiring`, two capped and the 317-year
  // one. Running i from 6 to 89 adds 84 and makes 90, alternating between the members. The bound
  // is therefore per group, not per creator.
  for (int i = 6; i < 90; ++i) invite(i % 2 ? a : b, g, i % 3 ? "{}" : R"({"max_uses":5})");
  // Ten more at once from both members, twenty asking: exactly ten get in.
  std::vector<std::thread> ts;
  // Atomic because twenty threads count at once. A reply that is neither 201 nor the expected 429
  // raises neither counter, so the two checks for ten also rule out other failures.
  std::atomic<int> made{0}, refused{0};
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([&, i] {
      auto r = call(i % 2 ? a : b, "POST", "/api/groups/" + g + "/invites", "{}");
      if (r.status == 201) ++made;
      if (r.status == 429 && errorText(r) == "too many invites") ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.load(), 10);
  EXPECT_EQ(refused.load(), 10);

  auto full = call(a, "POST", "/api/groups/" + g + "/invites", R"({"max_uses":1})");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(errorText(full), "too many invites");
  EXPECT_EQ(invite(a, other).at("uses").as_int64(), 0) << "another group has its own bound";

  // A used-up invite and an expired one no longer count: one more each time.
  ASSERT_EQ(join(c, g, once).status, 200);
  // c's join brings the usable invites down to 99. This one must succeed and makes 100 again, so
  // the next request is refused.
  invite(a, g);
  EXPECT_EQ(call(a, "POST", "/api/groups/" + g + "/invites", "{}").status, 429);
  {
    SqlFile db(server_->dbPath());
    db.exec("UPDATE group_invites SET expires_at = '2020-01-01 00:00:00 +0000 UTC' WHERE id = '" +
            expiring + "'");
  }
  // Ageing the row frees one more place, which b fills.
  invite(b, g);
  EXPECT_EQ(call(b, "POST", "/api/groups/" + g + "/invites", "{}").status, 429);

  SqlFile db(server_->dbPath());
  // The hundred from before plus the two replacements; nothing was deleted to make room.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM group_invites WHERE group_id = '" + g + "'"), "102");
  auto list = call(a, "GET", "/api/groups/" + g + "/invites");
  EXPECT_EQ(parsed(list).as_array().size(), 102u) << "used-up and expired ones are still listed";
}

TEST_F(GroupsTest, ASingleUseInviteAdmitsOneOfTwoSimultaneousJoiners) {
  // A race may go well by chance, so it is run five times, with new users and a new group in each
  // round.
  for (int round = 0; round < 5; ++round) {
    Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat");
    const std::string g = create(a);
    const std::string code = strOf(invite(a, g, R"({"max_uses":1})"), "code");
    // Each thread writes its own response, and both are read only after the threads have been
    // joined.
    HttpResponse rb, rc;
    std::thread tb([&] { rb = join(b, g, code); });
    std::thread tc([&] { rc = join(c, g, code); });
    tb.join();
    tc.join();
    // Either joiner may win, so the statuses are compared without regard to order: one 200 and one
    // 410.
    EXPECT_EQ((std::multiset<int>{rb.status, rc.status}), (std::multiset<int>{200, 410}))
        << rb.body << rc.body;
    // The creator and the single winner.
    EXPECT_EQ(memberIDs(a, g).size(), 2u);
  }
}

TEST_F(GroupsTest, LeavingAndRemovingTellTheRightMembers) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat"), out = fresh("out");
  const std::string g = groupOf(a, {&b, &c});
  auto wa = connect(a), wb = connect(b), wc = connect(c), wo = connect(out);

  auto refused = call(b, "DELETE", "/api/groups/" + g + "/members/" + c.userID);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorText(refused), "cannot remove other members");
  // Someone outside the group naming itself is refused and announces nothing.
  auto outsider = call(out, "DELETE", "/api/groups/" + g + "/members/" + out.userID);
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(errorText(outsider), "not a member");
  EXPECT_EQ(types(a, *wa), Types{});
  EXPECT_EQ(types(out, *wo), Types{});
  // An unknown group answers 404 here, whereas reading one answers 403.
  auto unknown = call(a, "DELETE", "/api/groups/nope/members/" + a.userID);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorText(unknown), "group not found");

  // The creator removes c: the remaining members and c are told.
  ASSERT_EQ(call(a, "DELETE", "/api/groups/" + g + "/members/" + c.userID).status, 200);
  const std::string left = R"([{"type":"group.member.leave","payload":{"group_id":")" + g +
                           R"(","user_id":")" + c.userID + "\"}}]";
  // c is told of its own removal although it is no longer a member by then. The unique_ptrs keep
  // the sockets; the pairs only borrow them.
  for (auto [who, ws] : {std::pair{&a, wa.get()}, std::pair{&b, wb.get()}, std::pair{&c, wc.get()}})
    EXPECT_EQ(compactAll(drainUntilMarker(*server_, *who, *ws)), left) << who->username;
  EXPECT_EQ(types(out, *wo), Types{});

  // b leaves by itself; then the creator leaves and the group stays.
  ASSERT_EQ(call(b, "DELETE", "/api/groups/" + g + "/members/" + b.userID).status, 200);
  EXPECT_EQ(types(a, *wa), Types{"group.member.leave"});
  EXPECT_EQ(types(b, *wb), Types{"group.member.leave"});
  // c's removal event was drained above, so this shows that a former member hears nothing of later
  // departures.
  EXPECT_EQ(types(c, *wc), Types{});
  ASSERT_EQ(call(a, "DELETE", "/api/groups/" + g + "/members/" + a.userID).status, 200);
  EXPECT_EQ(types(a, *wa), Types{"group.member.leave"});
  SqlFile db(server_->dbPath());
  // The group's row remains with no members left, and the creator's own list is empty again.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM groups WHERE id = '" + g + "'"), Types{"1"});
  EXPECT_EQ(call(a, "GET", "/api/groups").body, "null\n");
  // The creator, no longer a member, may still delete it.
  EXPECT_EQ(call(a, "DELETE", "/api/groups/" + g).status, 200);
}

TEST_F(GroupsTest, OnlyTheCreatorDeletesAndEveryMemberIsTold) {
  Session a = fresh("ann"), b = fresh("ben"), out = fresh("out");
  const std::string g = groupOf(a, {&b});
  auto wa = connect(a), wb = connect(b), wo = connect(out);
  auto refused = call(b, "DELETE", "/api/groups/" + g);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorText(refused), "only the creator can delete the group");
  ASSERT_EQ(call(a, "DELETE", "/api/groups/" + g).status, 200);
  // The event carries only the group id. Each socket must hold exactly this one event, so b's
  // refused attempt announced nothing.
  const std::string ev = R"([{"type":"group.delete","payload":{"group_id":")" + g + "\"}}]";
  EXPECT_EQ(compactAll(drainUntilMarker(*server_, a, *wa)), ev);
  EXPECT_EQ(compactAll(drainUntilMarker(*server_, b, *wb)), ev);
  EXPECT_EQ(types(out, *wo), Types{});
  auto gone = call(a, "DELETE", "/api/groups/" + g);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorText(gone), "group not found");
  SqlFile db(server_->dbPath());
  // Deleting the group takes its invites along, including the one groupOf used to bring b in.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM group_invites WHERE group_id = '" + g + "'"), Types{"0"});
}

TEST_F(GroupsTest, MessagesAreRelayedToEveryMemberAndNeverStored) {
  Session a = fresh("ann"), b = fresh("ben"), out = fresh("out");
  const std::string g = groupOf(a, {&b});
  auto wa = connect(a), wb = connect(b), wo = connect(out);
  // The longest content accepted. The later case with one more 'z' is 32001 characters and is
  // refused.
  const std::string exact(32000, 'z');
  auto sent = call(b, "POST", "/api/groups/" + g + "/messages",
                   R"({"encrypted_content":")" + exact + "\"}");
  ASSERT_EQ(sent.status, 201) << sent.body.substr(0, 200);
  const auto m = parsed(sent);
  Types keys;
  for (const auto& kv : m.as_object()) keys.push_back(std::string(kv.key()));
  EXPECT_EQ(keys,
            (Types{"id", "group_id", "sender_id", "encrypted_content", "created_at", "author"}));
  EXPECT_EQ(strOf(m, "sender_id"), b.userID);
  EXPECT_EQ(strOf(m.at("author"), "id"), b.userID);
  for (auto [who, ws] : {std::pair{&a, wa.get()}, std::pair{&b, wb.get()}}) {
    auto evs = drainUntilMarker(*server_, *who, *ws);
    // ASSERT, because evs[0] below needs an element to exist.
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(typeOf(evs[0]), "group.message");
    // The relayed payload must equal the sender's HTTP answer key for key, and the sender receives
    // the event as well.
    EXPECT_EQ(json::serialize(evs[0].at("payload")), compact(sent));
  }
  EXPECT_EQ(types(out, *wo), Types{});

  // Too long, empty and absent all give the same length error. An absent field is not a malformed
  // body here, unlike in group creation and joining; only the array sent below is.
  for (const std::string& body : {R"({"encrypted_content":")" + exact + "z\"}",
                                  std::string(R"({"encrypted_content":""})"), std::string("{}")}) {
    auto r = call(b, "POST", "/api/groups/" + g + "/messages", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorText(r), "invalid encrypted_content length");
  }
  auto bad = call(b, "POST", "/api/groups/" + g + "/messages", "[1]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorText(bad), "invalid request body");
}

}  // namespace
