// Permission bits and the rank rules of the permission helpers, against a
// real database.
#include "handlers/permissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "access_fixture.h"
#include "handlers/deps.h"

namespace zerv {
namespace {

// The order matters: entry i must be the bit 1 << i, as BitsAreTheDocumentedValues compares the
// two lists by index.
constexpr int64_t kAllBits[] = {PermSendMessages,   PermReadContent,  PermManageMessages,
                                PermManageChannels, PermManageRoles,  PermManageInvites,
                                PermKickMembers,    PermBanMembers,   PermUploadFiles,
                                PermAdministrator,  PermManageEmojis, PermViewActivity};

// Builds the permission helpers on the base fixture's database, so tests arrange users and roles
// as rows and then ask deps_ for a verdict.
class PermissionsTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    // Runs after the base SetUp, which has to provide db_ first.
    deps_ = std::make_unique<Deps>(db_);
  }
  void TearDown() override {
    // Released before the base tears down the database that deps_ was built on.
    deps_.reset();
    AccessDBTest::TearDown();
  }

  // The refusal text, or "" when the helper passes.
  static std::string refusal(const Status& st) { return st.ok() ? "" : st.message(); }

  // A caller without the owner flag. It creates no database row; addUser() does that.
  ContextUser member(const std::string& id) { return ContextUser{id, "name-" + id, false}; }

  std::unique_ptr<Deps> deps_;
};

TEST_F(PermissionsTest, BitsAreTheDocumentedValues) {
  const int64_t want[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(kAllBits[i], want[i]) << i;
  // The default mask of "everyone", which later tests write as plain 259: 1 + 2 + 256.
  EXPECT_EQ(PermSendMessages | PermReadContent | PermUploadFiles, 259);
}

TEST_F(PermissionsTest, RequirePermissionByMask) {
  struct Case {
    const char* name;
    std::optional<int64_t> roleMask;  // a role at position 5 with this mask, besides "everyone"
    bool holdsEveryone;
    bool owner;
    // 0xFFF covers the twelve bits of kAllBits. The last row gives 259 + 16 + 2048 = 2323, so
    // exactly five bits pass there.
    int64_t passing;  // bits that must pass; all others must refuse
  } cases[] = {
      {"everyone only", std::nullopt, true, false, 259},
      {"administrator passes everything", PermAdministrator, true, false, 0xFFF},
      {"administrator without everyone", PermAdministrator, false, false, 0xFFF},
      {"owner without any role", std::nullopt, false, true, 0xFFF},
      {"roles add up", PermManageRoles | PermViewActivity, true, false,
       259 | PermManageRoles | PermViewActivity},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one database, so each gets its own user (u1, u2 and so on) and its own role
    // id.
    const std::string id = "u" + std::to_string(++n);
    addUser(id, c.owner);
    if (c.holdsEveryone) grant(id, "everyone");
    if (c.roleMask) {
      addRole("r" + id, 5, *c.roleMask);
      grant(id, "r" + id);
    }
    ContextUser caller{id, "name-" + id, c.owner};
    for (int64_t bit : kAllBits) {
      // Each bit is tried alone, which catches a permission granted by mistake as well as one that
      // is missing.
      const bool want = (c.passing & bit) != 0;
      EXPECT_EQ(refusal(deps_->requirePermission(caller, bit)),
                want ? "" : "insufficient permissions")
          << c.name << ", bit 0x" << std::hex << bit;
    }
  }
}

TEST_F(PermissionsTest, RestrictingRoleDropsTheDefaultMask) {
  // The member's "everyone" assignment was removed.
  addUser("m");
  EXPECT_EQ(deps_->Roles.GetUserPermissions("m"), 259) << "fallback to the default role";
  EXPECT_TRUE(deps_->requirePermission(member("m"), PermSendMessages).ok());

  // A larger position means a lower rank. 1000 lies beyond the 999 of "everyone", so holding this
  // role switches off the fallback mask and leaves just its own 0.
  addRole("muted", 1000, 0);
  grant("m", "muted");
  EXPECT_EQ(deps_->Roles.GetUserPermissions("m"), 0);
  EXPECT_EQ(refusal(deps_->requirePermission(member("m"), PermSendMessages)),
            "insufficient permissions");

  // Holding "everyone" itself still gives its bits, restricting role or not.
  grant("m", "everyone");
  EXPECT_EQ(deps_->Roles.GetUserPermissions("m"), 259);

  // A role at exactly the default position does not restrict.
  addUser("n");
  // The comparison is strict: 999 is not beyond 999, so the fallback stays and the result is 259 +
  // 16 = 275.
  addRole("level", 999, PermManageRoles);
  grant("n", "level");
  EXPECT_EQ(deps_->Roles.GetUserPermissions("n"), 259 | PermManageRoles);
}

TEST_F(PermissionsTest, DefaultRoleChangesApplyAtOnce) {
  addUser("m");
  grant("m", "everyone");
  // Changed behind the back of deps_, which is not rebuilt: the next check must see the new mask,
  // so a cached copy would fail here.
  exec("UPDATE roles SET permissions = 0 WHERE id = 'everyone'");
  EXPECT_EQ(refusal(deps_->requirePermission(member("m"), PermSendMessages)),
            "insufficient permissions");
  // Without the default row both its mask and its position count as 0, so
  // every held role at a position above 0 restricts.
  exec("DELETE FROM roles WHERE id = 'everyone'");
  // Position 3 lies beyond the assumed 0, so the role restricts and its own bit is what remains.
  addRole("plain", 3, PermSendMessages);
  grant("m", "plain");
  EXPECT_EQ(deps_->Roles.GetUserPermissions("m"), PermSendMessages);
  // An unknown user gets an empty mask rather than an error.
  EXPECT_EQ(deps_->Roles.GetUserPermissions("nobody"), 0);
}

TEST_F(PermissionsTest, CanActOnFollowsRank) {
  // The lower number ranks higher. p5 and p5b share position 5 to show that equal rank is refused
  // even between different roles.
  addRole("p5", 5);
  addRole("p6", 6);
  addRole("p5b", 5);
  struct Person {
    const char* id;
    std::vector<std::string> roles;
    bool owner = false;
  } people[] = {
      {"a5", {"p5", "everyone"}}, {"b6", {"p6"}}, {"c5", {"p5b"}},   {"e1", {"everyone"}},
      {"e2", {"everyone"}},       {"none", {}},   {"own", {}, true},
  };
  for (const auto& p : people) {
    addUser(p.id, p.owner);
    for (const auto& r : p.roles) grant(p.id, r);
  }
  // The best role held decides: a5 counts as 5 despite also holding "everyone" at 999. A user
  // without roles ranks below "everyone", so e1 may act on none. The user own has no roles either
  // and would lose on rank alone, yet is refused with a text of its own.
  struct Case {
    const char* caller;
    const char* target;
    const char* want;
  } cases[] = {
      {"a5", "b6", ""},
      {"a5", "c5", "insufficient role hierarchy"},
      {"b6", "a5", "insufficient role hierarchy"},
      {"e1", "e2", "insufficient role hierarchy"},
      {"e2", "e1", "insufficient role hierarchy"},
      {"a5", "a5", "insufficient role hierarchy"},
      {"e1", "none", ""},
      {"none", "none", "insufficient role hierarchy"},
      {"a5", "own", "cannot act on server owner"},
      {"a5", "ghost", "target user not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(deps_->canActOn(member(c.caller), c.target)), c.want)
        << c.caller << " on " << c.target;

  // An owner passes before rank or existence matters, even against itself or an unknown id.
  ContextUser owner{"own", "name-own", true};
  for (const char* target : {"a5", "own", "none", "ghost"})
    EXPECT_TRUE(deps_->canActOn(owner, target).ok()) << target;
}

TEST_F(PermissionsTest, CanActOnRoleNeedsStrictlyHigherRank) {
  addRole("p5", 5);
  addUser("a5");
  grant("a5", "p5");
  grant("a5", "everyone");
  addUser("none");
  // Position is the rank of the role acted on. Caller a5 at 5 passes for 6, since 5 < 6, but not
  // for 5. A caller without roles counts as 2147483647, so even that position is not strictly
  // below it.
  struct Case {
    const char* caller;
    int64_t position;
    bool ok;
  } cases[] = {
      {"a5", 7, true},      {"a5", 6, true},   {"a5", 5, false},
      {"a5", 4, false},     {"a5", -1, false}, {"none", 2147483647, false},
      {"none", 999, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(deps_->canActOnRole(member(c.caller), c.position)),
              c.ok ? "" : "insufficient role hierarchy")
        << c.caller << " on " << c.position;
  // No user "x" exists in the database: the owner flag in ContextUser is enough.
  EXPECT_TRUE(deps_->canActOnRole(ContextUser{"x", "x", true}, -1).ok());
}

}  // namespace
}  // namespace zerv
