// Roles through the real server: each route's checks in order, the rank
// rules, and the audit entries left behind.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "harness.h"
#include "sql_file.h"

using namespace zt;
namespace json = boost::json;

namespace {

// Throws when the body is not JSON, which fails the test; a JSON body without an "error" member
// gives the marker, so the mismatch is readable.
std::string errorOf(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string())
                                                          : "<no error>";
}

// Audit entries are written in the background: polls until `n` rows match.
void waitForRows(SqlFile& db, const std::string& sql, size_t n) {
  // At most 250 pauses of 20 ms, about 5 s. Running out of time is not reported here; the
  // comparison after the call shows the rows that are there.
  for (int i = 0; i < 250 && db.rows(sql).size() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// "id@position" for each role of a list answer.
std::vector<std::string> ranks(const HttpResponse& r) {
  // The order of the answer is kept, so comparing the result checks the sorting as well as the
  // positions: {"id":"r-7","position":7} becomes "r-7@7".
  std::vector<std::string> out;
  const json::value list = json::parse(r.body);
  for (const auto& v : list.as_array())
    out.push_back(std::string(v.at("id").as_string()) + "@" +
                  std::to_string(v.at("position").as_int64()));
  return out;
}

// One fresh server per test: the routes change the very rows other cases read.
//   plain:  only "everyone" (259)
//   mod:    "r-mod" at 5 with PermManageRoles, so 0x113 with "everyone"
//   admin:  "r-admin" at 4 with PermAdministrator
// and roles at 3 ("r-high"), 7 ("r-7"), 8 ("r-8") and 9 ("r-9").
class RolesTest : public ::testing::Test {
 protected:
  // A smaller position is a higher rank: r-high at 3 outranks r-admin at 4, and "everyone" sits at
  // 999. The accounts come first because the user_roles rows need their ids. The rows go straight
  // into the database, which fixes ids and positions that the API would choose itself.
  void SetUp() override {
    srv_ = std::make_unique<TestServer>("[registration]\nopen = true\n");
    owner_ = registerUser(*srv_, "owner");
    plain_ = registerUser(*srv_, "plain");
    mod_ = registerUser(*srv_, "mod");
    admin_ = registerUser(*srv_, "admin");
    SqlFile db(srv_->dbPath());
    // Masks combine by OR: 16 with everyone's 259 (256 + 2 + 1) gives 275, or 0x113. The 512 of
    // r-admin is the administrator bit, which passes the grant test also for bits its holder
    // lacks.
    db.exec(
        "INSERT INTO roles (id, name, permissions, position) VALUES "
        "('r-high', 'high', 0, 3), ('r-admin', 'admin', 512, 4), ('r-mod', 'mod', 16, 5), "
        "('r-7', 'seven', 0, 7), ('r-8', 'eight', 0, 8), ('r-9', 'nine', 0, 9);"
        "INSERT INTO user_roles (user_id, role_id) VALUES ('" +
        mod_.userID + "', 'r-mod'), ('" + admin_.userID + "', 'r-admin')");
  }

  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return srv_->request(method, path, body, bearer(who));
  }

  struct Step {
    const Session* who;
    std::string method, path, body;
    int status;
    std::string error;  // empty: no error expected
  };
  // Steps share one server and run in order, so a step sees what earlier ones changed. EXPECT lets
  // the rest go on after a mismatch.
  void run(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      auto r = call(*s.who, s.method, s.path, s.body);
      EXPECT_EQ(r.status, s.status) << s.method << " " << s.path << " " << s.body << ": " << r.body;
      if (!s.error.empty()) {
        EXPECT_EQ(errorOf(r), s.error) << s.method << " " << s.path;
      }
    }
  }

  std::unique_ptr<TestServer> srv_;
  Session owner_, plain_, mod_, admin_;
};

TEST_F(RolesTest, CreateChecksInOrder) {
  // Each request breaks one check and often a later one too, so the error shows which comes first:
  // "{" from a caller without the right gives 403, not 400, and a missing name with the
  // ungrantable 8 complains of the name. The order is permission, body, name, grant, then the
  // write, which fails with 500 for "seven", a name r-7 already has.
  run({
      {&plain_, "POST", "/api/roles", "{", 403, "insufficient permissions"},
      {&mod_, "POST", "/api/roles", "{", 400, "invalid request body"},
      {&mod_, "POST", "/api/roles", "", 400, "invalid request body"},
      {&mod_, "POST", "/api/roles", R"({"name":"x","permissions":1,"color":"red"})", 400,
       "invalid request body"},
      {&mod_, "POST", "/api/roles", R"({"name":"x","permissions":"1"})", 400,
       "invalid request body"},
      {&mod_, "POST", "/api/roles", R"({"permissions":8})", 400, "name is required"},
      {&mod_, "POST", "/api/roles", R"({"name":"","permissions":8})", 400, "name is required"},
      // 0x8 is not in the caller's 0x113.
      {&mod_, "POST", "/api/roles", R"({"name":"x","permissions":8})", 403,
       "cannot grant permissions you don't have"},
      {&mod_, "POST", "/api/roles", R"({"name":"x","permissions":512})", 403,
       "cannot grant permissions you don't have"},
      {&owner_, "POST", "/api/roles", R"({"name":"seven","permissions":0})", 500,
       "failed to create role"},
  });

  // Bits the caller holds may be granted; administrators and the owner grant anything.
  auto sub = call(mod_, "POST", "/api/roles", R"({"name":"  spaced  ","permissions":272})");
  // 272 is 256 + 16, both within the caller's 275.
  ASSERT_EQ(sub.status, 201) << sub.body;
  // 8 was refused to the role manager above; the administrator bit lets it through, though this
  // caller's own mask, 512 | 259, lacks it.
  auto granted = call(admin_, "POST", "/api/roles", R"({"name":"granted","permissions":8})");
  ASSERT_EQ(granted.status, 201) << granted.body;
  auto top = call(owner_, "POST", "/api/roles", R"({"name":"all","permissions":4095})");
  ASSERT_EQ(top.status, 201) << top.body;

  auto v = json::parse(sub.body);
  EXPECT_EQ(v.at("name").as_string(), "  spaced  ") << "names are stored as sent";
  EXPECT_EQ(v.at("permissions").as_int64(), 272);
  EXPECT_EQ(v.at("position").as_int64(), 10) << "directly above everyone, below r-9";
  // New roles go below the lowest one other than everyone: r-9 is at 9, so the first gets 10 and
  // the next 11. The refused requests above took no position.
  EXPECT_EQ(json::parse(granted.body).at("position").as_int64(), 11);
  EXPECT_NE(std::string(v.at("created_at").as_string()).find('T'), std::string::npos);
  const std::string id(v.at("id").as_string());
  EXPECT_EQ(id.size(), 36u);

  SqlFile db(srv_->dbPath());
  EXPECT_EQ(db.audit("role.create", id), mod_.userID + R"(|role|{"name":"  spaced  "})");
}

TEST_F(RolesTest, UpdateChecksInOrder) {
  // A body of "{" shows that right, role lookup and rank are all judged before the body is read.
  // In the mask 24 = 16 + 8 the 16 is held and the 8 is not; position 1 is out of reach too, yet
  // the grant error wins. Position 5 is refused because it equals the caller's own rank, 2 because
  // it is above. "nine" is taken by r-9, so that write fails. The owner may set even a negative
  // position.
  run({
      {&plain_, "PATCH", "/api/roles/r-7", "{", 403, "insufficient permissions"},
      {&mod_, "PATCH", "/api/roles/nope", "{", 404, "role not found"},
      {&mod_, "PATCH", "/api/roles/r-high", "{", 403,
       "cannot modify a role with higher or equal rank"},
      {&mod_, "PATCH", "/api/roles/r-mod", "{", 403,
       "cannot modify a role with higher or equal rank"},
      {&mod_, "PATCH", "/api/roles/r-7", "{", 400, "invalid request body"},
      {&mod_, "PATCH", "/api/roles/r-7", R"({"color":"x"})", 400, "invalid request body"},
      // The whole new mask is judged, before the position.
      {&mod_, "PATCH", "/api/roles/r-7", R"({"permissions":24,"position":1})", 403,
       "cannot grant permissions you don't have"},
      {&mod_, "PATCH", "/api/roles/r-7", R"({"position":5})", 403,
       "cannot move roles above your own rank"},
      {&mod_, "PATCH", "/api/roles/r-7", R"({"position":2})", 403,
       "cannot move roles above your own rank"},
      {&mod_, "PATCH", "/api/roles/r-7", R"({"name":"nine"})", 500, "failed to update role"},
      {&owner_, "PATCH", "/api/roles/r-high", R"({"position":-4})", 200, ""},
  });

  // 6 is the highest place open to a caller at 5, and 3 = 2 + 1 lies within its mask. The null
  // name counts as absent.
  auto r = call(mod_, "PATCH", "/api/roles/r-7", R"({"position":6,"permissions":3,"name":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse(r.body);
  EXPECT_EQ(v.at("name").as_string(), "seven") << "absent or null members stay";
  EXPECT_EQ(v.at("permissions").as_int64(), 3);
  EXPECT_EQ(v.at("position").as_int64(), 6);

  // Administrators pass the grant test whatever the mask.
  EXPECT_EQ(
      call(admin_, "PATCH", "/api/roles/r-7", R"({"name":"renamed","permissions":2048})").status,
      200);
  SqlFile db(srv_->dbPath());
  EXPECT_EQ(db.rows("SELECT name, permissions, position FROM roles WHERE id = 'r-7'"),
            std::vector<std::string>{"renamed|2048|6"});
  // Each update leaves an entry with the name after its change.
  waitForRows(db, "SELECT 1 FROM audit_log WHERE action = 'role.update' AND target_id = 'r-7'", 2);
  // Sorted by details and not by time: "renamed" comes before "seven", which puts the
  // administrator's later update first.
  EXPECT_EQ(db.rows("SELECT user_id, details FROM audit_log WHERE action = 'role.update' AND "
                    "target_id = 'r-7' ORDER BY details"),
            (std::vector<std::string>{admin_.userID + R"(|{"name":"renamed"})",
                                      mod_.userID + R"(|{"name":"seven"})"}));
}

TEST_F(RolesTest, DeleteChecksInOrder) {
  SqlFile db(srv_->dbPath());
  // Gives r-8 a holder, so that deleting it also has a membership to take away.
  db.exec("INSERT INTO user_roles (user_id, role_id) VALUES ('" + plain_.userID + "', 'r-8')");
  // At 999 everyone ranks below the role manager, so rank alone would let it go; a check of its
  // own refuses the owner as well. r-mod at 5 equals the caller's rank and counts as too high. The
  // second delete of r-8 answers 404 because the first removed it.
  run({
      {&plain_, "DELETE", "/api/roles/everyone", "", 403, "insufficient permissions"},
      {&owner_, "DELETE", "/api/roles/everyone", "", 400, "cannot delete everyone role"},
      {&mod_, "DELETE", "/api/roles/everyone", "", 400, "cannot delete everyone role"},
      {&mod_, "DELETE", "/api/roles/nope", "", 404, "role not found"},
      {&mod_, "DELETE", "/api/roles/r-high", "", 403,
       "cannot delete a role with higher or equal rank"},
      {&mod_, "DELETE", "/api/roles/r-mod", "", 403,
       "cannot delete a role with higher or equal rank"},
      {&mod_, "DELETE", "/api/roles/r-8", "", 200, ""},
      {&mod_, "DELETE", "/api/roles/r-8", "", 404, "role not found"},
  });
  EXPECT_EQ(db.audit("role.delete", "r-8"), mod_.userID + R"(|role|{"name":"eight"})");
  EXPECT_EQ(db.rows("SELECT role_id FROM user_roles WHERE user_id = '" + plain_.userID + "'"),
            std::vector<std::string>{"everyone"})
      << "holders lose the role";
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM roles WHERE id = 'everyone'"), "1");
}

TEST_F(RolesTest, SwapChecksInOrder) {
  // An empty id counts as missing, like an absent one. In the last two steps one role of each pair
  // is within reach and the other is not, first as role_id_1 (r-admin at 4), then as role_id_2
  // (r-mod at 5), so both places are tested.
  run({
      {&plain_, "POST", "/api/roles/swap", "{", 403, "insufficient permissions"},
      {&mod_, "POST", "/api/roles/swap", "{", 400, "invalid request body"},
      {&mod_, "POST", "/api/roles/swap", "{}", 400, "role_id_1 and role_id_2 are required"},
      {&mod_, "POST", "/api/roles/swap", R"({"role_id_1":"r-7","role_id_2":""})", 400,
       "role_id_1 and role_id_2 are required"},
      {&mod_, "POST", "/api/roles/swap", R"({"role_id_1":"r-7","role_id_2":"nope"})", 404,
       "role not found"},
      {&mod_, "POST", "/api/roles/swap", R"({"role_id_1":"nope","role_id_2":"r-7"})", 404,
       "role not found"},
      // The caller at 5 must outrank both.
      {&mod_, "POST", "/api/roles/swap", R"({"role_id_1":"r-admin","role_id_2":"r-9"})", 403,
       "cannot move roles above your own rank"},
      {&mod_, "POST", "/api/roles/swap", R"({"role_id_1":"r-9","role_id_2":"r-mod"})", 403,
       "cannot move roles above your own rank"},
  });

  // 7 and 9 change hands while r-8 between them keeps 8; the refused swaps above moved nothing.
  auto r = call(mod_, "POST", "/api/roles/swap", R"({"role_id_1":"r-7","role_id_2":"r-9"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ranks(r), (std::vector<std::string>{"r-high@3", "r-admin@4", "r-mod@5", "r-9@7",
                                                "r-8@8", "r-7@9", "everyone@999"}))
      << r.body;
}

TEST_F(RolesTest, SwapWithEveryoneCrossesIt) {
  SqlFile db(srv_->dbPath());
  db.exec(
      "DELETE FROM roles WHERE id NOT IN ('everyone', 'r-high');"
      "INSERT INTO roles (id, name, position) VALUES ('a1', 'a1', 1), ('a2', 'a2', 2), "
      "('b1', 'b1', 1000), ('b2', 'b2', 1001);"
      "UPDATE roles SET position = 3 WHERE id = 'r-high'");
  auto r =
      call(owner_, "POST", "/api/roles/swap", R"({"role_id_1":"r-high","role_id_2":"everyone"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // everyone stays at 999 and does not trade places. r-high leaves the upper side and lands behind
  // the last role of the lower one, 1001 + 1 = 1002.
  EXPECT_EQ(ranks(r), (std::vector<std::string>{"a1@1", "a2@2", "everyone@999", "b1@1000",
                                                "b2@1001", "r-high@1002"}));
  // The ids come in the other order and give the way back: from 1002 r-high goes to the end of the
  // upper side, 2 + 1 = 3, directly above everyone.
  r = call(owner_, "POST", "/api/roles/swap", R"({"role_id_1":"everyone","role_id_2":"r-high"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ranks(r), (std::vector<std::string>{"a1@1", "a2@2", "r-high@3", "everyone@999",
                                                "b1@1000", "b2@1001"}));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'role.%'"), "0")
      << "reordering leaves no audit entry";
}

TEST_F(RolesTest, AssignAndRemoveCheckInOrder) {
  const std::string plainRoles = "/api/users/" + plain_.userID + "/roles";
  // The order is permission, role lookup, rank of the role, rank of the member, then the write.
  // r-7 at 7 is below the caller at 5, so the refusal for the administrator comes from the
  // member's rank of 4. Giving the same role twice and taking one not held both answer 200.
  run({
      {&plain_, "PUT", plainRoles + "/r-7", "", 403, "insufficient permissions"},
      {&plain_, "DELETE", plainRoles + "/r-7", "", 403, "insufficient permissions"},
      {&mod_, "PUT", plainRoles + "/nope", "", 404, "role not found"},
      {&mod_, "DELETE", plainRoles + "/nope", "", 404, "role not found"},
      {&mod_, "PUT", plainRoles + "/r-high", "", 403,
       "cannot assign a role with higher or equal rank"},
      {&mod_, "PUT", plainRoles + "/r-mod", "", 403,
       "cannot assign a role with higher or equal rank"},
      {&mod_, "DELETE", plainRoles + "/r-mod", "", 403,
       "cannot remove a role with higher or equal rank"},
      // The member must rank below the caller as well (the role's rank alone is not enough).
      // An unknown member is not refused by rank: the write answers for it.
      {&mod_, "PUT", "/api/users/ghost/roles/r-7", "", 500, "failed to assign role"},
      {&owner_, "PUT", "/api/users/ghost/roles/r-7", "", 500, "failed to assign role"},
      {&mod_, "PUT", "/api/users/" + admin_.userID + "/roles/r-7", "", 403,
       "insufficient role hierarchy"},
      {&mod_, "PUT", plainRoles + "/r-7", "", 200, ""},
      {&mod_, "PUT", plainRoles + "/r-7", "", 200, ""},
      {&mod_, "DELETE", plainRoles + "/r-9", "", 200, ""},  // not held: still fine
  });
  auto held = call(plain_, "GET", plainRoles);
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(ranks(held), (std::vector<std::string>{"r-7@7", "everyone@999"}));

  EXPECT_EQ(call(mod_, "DELETE", plainRoles + "/r-7").status, 200);
  EXPECT_EQ(ranks(call(plain_, "GET", plainRoles)), std::vector<std::string>{"everyone@999"});

  SqlFile db(srv_->dbPath());
  // The raw string ends right after the opening quote of the id, which the last piece closes
  // together with the object.
  const std::string details =
      R"(|role|{"role_name":"seven","target_user_id":")" + plain_.userID + "\"}";
  EXPECT_EQ(db.audit("role.remove", "r-7"), mod_.userID + details);
  EXPECT_NE(db.audit("role.assign", "r-7"), "<none>");
  // The owner may hand out any role.
  EXPECT_EQ(call(owner_, "PUT", plainRoles + "/r-high").status, 200);
  // Removing a role from an unknown member holds nothing to remove.
  EXPECT_EQ(call(mod_, "DELETE", "/api/users/ghost/roles/r-7").status, 200);
}

// A role manager changes the roles of members below them only: a role under
// the manager's own rank is not enough when the member outranks the manager.
TEST_F(RolesTest, MembershipChangesNeedTheMemberBelowTheCaller) {
  SqlFile db(srv_->dbPath());
  // A restricting role: below "everyone", with no permissions.
  db.exec("INSERT INTO roles (id, name, permissions, position) VALUES ('r-mute', 'mute', 0, 1000)");
  // Gives the administrator a role the caller outranks, 7 against 5. In the refusals below the
  // role's own rank then passes, and the member's best rank, 4, decides.
  ASSERT_EQ(call(owner_, "PUT", "/api/users/" + admin_.userID + "/roles/r-7").status, 200);
  const std::string adminRoles = "/api/users/" + admin_.userID + "/roles";
  const std::string plainRoles = "/api/users/" + plain_.userID + "/roles";
  // A member's rank is that of its best role. The role manager acting on itself compares 5 with 5,
  // which is not below, and is refused. r-mute at 1000 is below everyone, so its rank is no
  // obstacle. The last step works because 4 outranks 5.
  run({
      // mod (5) may not strip or silence the administrator (4), touch the
      // owner, or change its own roles.
      {&mod_, "DELETE", adminRoles + "/r-7", "", 403, "insufficient role hierarchy"},
      {&mod_, "DELETE", adminRoles + "/everyone", "", 403, "insufficient role hierarchy"},
      {&mod_, "PUT", adminRoles + "/r-mute", "", 403, "insufficient role hierarchy"},
      {&mod_, "PUT", "/api/users/" + owner_.userID + "/roles/r-7", "", 403,
       "cannot act on server owner"},
      {&mod_, "PUT", "/api/users/" + mod_.userID + "/roles/r-7", "", 403,
       "insufficient role hierarchy"},
      // The role's own rank is still checked first.
      {&mod_, "PUT", plainRoles + "/r-mod", "", 403,
       "cannot assign a role with higher or equal rank"},
      // Members below are still managed, and may be muted with a restricting role.
      {&mod_, "PUT", plainRoles + "/r-mute", "", 200, ""},
      {&mod_, "DELETE", plainRoles + "/everyone", "", 200, ""},
      {&admin_, "PUT", "/api/users/" + mod_.userID + "/roles/r-9", "", 200, ""},
  });
  EXPECT_EQ(ranks(call(admin_, "GET", adminRoles)),
            (std::vector<std::string>{"r-admin@4", "r-7@7", "everyone@999"}));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM audit_log WHERE action IN ('role.assign', "
                   "'role.remove') AND details LIKE '%" +
                   admin_.userID + "%' AND user_id = '" + mod_.userID + "'"),
            "0")
      << "refused changes leave no entry";

  // The muted member cannot post until the mute is lifted.
  const std::string channel = std::string(
      json::parse(call(plain_, "GET", "/api/channels").body).at(0).at("id").as_string());
  const std::string messages = "/api/channels/" + channel + "/messages";
  // The member now holds r-mute alone, whose mask is 0. Masks are combined, so a role of 0 takes
  // nothing away by itself; it is the loss of everyone's 259 that stops the post, and putting
  // everyone back is what returns the right.
  auto muted = call(plain_, "POST", messages, R"({"content":"hi"})");
  EXPECT_EQ(muted.status, 403);
  EXPECT_EQ(errorOf(muted), "insufficient permissions");
  run({
      {&mod_, "DELETE", plainRoles + "/r-mute", "", 200, ""},
      {&mod_, "PUT", plainRoles + "/everyone", "", 200, ""},
  });
  EXPECT_EQ(call(plain_, "POST", messages, R"({"content":"hi"})").status, 201);
}

TEST_F(RolesTest, ListsAreOpenToEveryMember) {
  auto all = call(plain_, "GET", "/api/roles");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(ranks(all), (std::vector<std::string>{"r-high@3", "r-admin@4", "r-mod@5", "r-7@7",
                                                  "r-8@8", "r-9@9", "everyone@999"}));
  // The copy outlives the parsed document, a temporary. Boost.JSON objects keep the order of the
  // text, so the comparison below fixes the order of the members as well as their names.
  auto first = json::parse(all.body).as_array().at(0);
  std::vector<std::string> keys;
  for (const auto& kv : first.as_object()) keys.push_back(std::string(kv.key()));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "permissions", "position", "created_at"}));

  auto none = call(plain_, "GET", "/api/users/no-such-user/roles");
  EXPECT_EQ(none.status, 200);
  // An unknown user gets an empty array with 200, not a 404 or null; the raw body is compared,
  // with its closing newline.
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_EQ(ranks(call(plain_, "GET", "/api/users/" + mod_.userID + "/roles")),
            (std::vector<std::string>{"r-mod@5", "everyone@999"}));
}

}  // namespace
