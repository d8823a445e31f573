// Role queries against a real database: where new roles land, how swaps
// move roles across the default role, and rank reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_fixture.h"
#include "database/queries/roles.h"

namespace zerv {
namespace {

class RoleQueriesTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    // Built after the base SetUp, which provides the database.
    roles_ = std::make_unique<RoleQueries>(db_);
  }

  // Creates a role through the query object and returns its position.
  int64_t create(const std::string& id) {
    Role r;
    r.ID = id;
    r.Name = "new-" + id;
    r.Permissions = 8;
    Status st = roles_->Create(r);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(positionOf(id), r.Position) << "the record carries the stored position";
    return r.Position;
  }

  std::vector<std::string> ids(const std::vector<Role>& roles) {
    std::vector<std::string> out;
    for (const auto& r : roles) out.push_back(r.ID);
    return out;
  }

  std::unique_ptr<RoleQueries> roles_;
};

TEST_F(RoleQueriesTest, NewRoleLandsDirectlyAboveEveryone) {
  // A new role takes the largest position smaller than that of "everyone", plus one, or 1 if there
  // is none. Smaller numbers rank higher, so this is the lowest rank still above the default role.
  EXPECT_EQ(create("first"), 1) << "nothing above everyone yet";
  EXPECT_EQ(create("second"), 2);
  addRole("below", 1500);
  EXPECT_EQ(create("third"), 3) << "roles below everyone do not count";
  // The largest position under 999 is now 998, so the next role gets 999.
  addRole("high", 998);
  EXPECT_EQ(create("fourth"), 999) << "no role is shifted, even onto everyone's own position";
  EXPECT_EQ(positionOf("everyone"), 999);

  auto stored = roles_->GetByID("first");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Name, "new-first");
  EXPECT_EQ(stored->Permissions, 8);
  EXPECT_FALSE(stored->CreatedAt.isZero()) << "created_at set by the database";
}

TEST_F(RoleQueriesTest, NewRolePositionWithoutDefaultRole) {
  exec("DELETE FROM roles");
  addRole("x", 7);
  // With no default role to measure against, the role at 7 is not counted; otherwise the result
  // would be 8.
  EXPECT_EQ(create("a"), 1);
}

TEST_F(RoleQueriesTest, CreateRefusesDuplicateName) {
  create("a");
  Role dup;
  // The id is new, so the refusal comes from the name alone, which create("a") stored as "new-a".
  dup.ID = "b";
  dup.Name = "new-a";
  EXPECT_FALSE(roles_->Create(dup).ok());
}

TEST_F(RoleQueriesTest, ReadsUpdateDeleteAndMembership) {
  EXPECT_TRUE(roles_->GetByID("missing").notFound());

  addRole("r7", 7);
  addRole("r3", 3);
  // Sorted by position and not by insertion: r7 was added before r3.
  EXPECT_EQ(ids(*roles_->List()), (std::vector<std::string>{"r3", "r7", "everyone"}));

  addUser("u");
  ASSERT_TRUE(roles_->AssignToUser("u", "r7").ok());
  ASSERT_TRUE(roles_->AssignToUser("u", "r7").ok()) << "assigning again is no error";
  ASSERT_TRUE(roles_->AssignToUser("u", "everyone").ok());
  ASSERT_TRUE(roles_->AssignToUser("u", "r3").ok());
  EXPECT_FALSE(roles_->AssignToUser("ghost", "r3").ok()) << "unknown user breaks the reference";
  EXPECT_EQ(ids(*roles_->GetUserRoles("u")), (std::vector<std::string>{"r3", "r7", "everyone"}));
  EXPECT_TRUE(roles_->GetUserRoles("ghost")->empty());

  // The highest rank is the smallest number, here 3 out of 3, 7 and 999.
  EXPECT_EQ(*roles_->GetHighestPosition("u", false), 3);
  // With the second argument true the roles are ignored and the answer is -1, ahead of the
  // positions that roles get here.
  EXPECT_EQ(*roles_->GetHighestPosition("u", true), -1);
  // Without roles the answer is the largest 32-bit value, so the user ranks behind any role with a
  // smaller position.
  EXPECT_EQ(*roles_->GetHighestPosition("ghost", false), 2147483647);

  ASSERT_TRUE(roles_->RemoveFromUser("u", "r3").ok());
  ASSERT_TRUE(roles_->RemoveFromUser("u", "r3").ok()) << "removing an absent pair is no error";
  EXPECT_EQ(*roles_->GetHighestPosition("u", false), 7);

  // Starts from the stored record, so the update carries the same id and changes just the three
  // members set below.
  Role r = *roles_->GetByID("r7");
  r.Name = "renamed";
  r.Permissions = 0x400;
  r.Position = 1;
  ASSERT_TRUE(roles_->Update(r).ok());
  auto back = roles_->GetByID("r7");
  EXPECT_EQ(back->Name, "renamed");
  EXPECT_EQ(back->Permissions, 0x400);
  EXPECT_EQ(back->Position, 1);

  ASSERT_TRUE(roles_->Delete("r7").ok());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM user_roles WHERE role_id = 'r7'"), 0)
      << "holders lose the role by cascade";
  EXPECT_EQ(ids(*roles_->GetUserRoles("u")), (std::vector<std::string>{"everyone"}));
}

TEST_F(RoleQueriesTest, SwapExchangesTwoOrdinaryRoles) {
  addRole("a", 4);
  addRole("b", 9);
  ASSERT_TRUE(roles_->SwapPositions("a", "b").ok());
  EXPECT_EQ(positionOf("a"), 9);
  EXPECT_EQ(positionOf("b"), 4);
  // An unknown role fails the swap, and the known one keeps its position.
  EXPECT_FALSE(roles_->SwapPositions("a", "missing").ok());
  EXPECT_EQ(positionOf("a"), 9);
}

TEST_F(RoleQueriesTest, SwapWithEveryoneMovesAcrossIt) {
  addRole("top1", 1);
  addRole("top2", 2);
  addRole("r", 3);
  addRole("low1", 1000);
  addRole("low2", 1001);

  // This is no exchange of numbers: "everyone" stays at 999 and the other role crosses to the far
  // side. It lands after the last role there, 1001 + 1 = 1002.
  ASSERT_TRUE(roles_->SwapPositions("r", "everyone").ok());
  EXPECT_EQ(positionOf("r"), 1002) << "from above everyone to the very bottom";
  // The arguments are reversed on purpose, as their order makes no difference. The largest
  // position above "everyone" is 2, so r returns to 3.
  ASSERT_TRUE(roles_->SwapPositions("everyone", "r").ok());
  EXPECT_EQ(positionOf("r"), 3) << "from below everyone to directly above it";
  EXPECT_EQ(positionOf("everyone"), 999);

  // Alone on its side: the bottom is everyone + 1, the top slot is 1.
  exec("DELETE FROM roles WHERE id IN ('top1', 'top2', 'low1', 'low2')");
  // No other role is left, so r goes from 3 to 999 + 1 = 1000, and the next swap brings it back to
  // 1.
  ASSERT_TRUE(roles_->SwapPositions("r", "everyone").ok());
  EXPECT_EQ(positionOf("r"), 1000);
  ASSERT_TRUE(roles_->SwapPositions("r", "everyone").ok());
  EXPECT_EQ(positionOf("r"), 1);

  // A role sharing everyone's position counts as below it and moves up.
  exec("UPDATE roles SET position = 999 WHERE id = 'r'");
  ASSERT_TRUE(roles_->SwapPositions("everyone", "r").ok());
  EXPECT_EQ(positionOf("r"), 1);

  // Swapping the default role with itself succeeds and changes nothing.
  ASSERT_TRUE(roles_->SwapPositions("everyone", "everyone").ok());
  EXPECT_EQ(positionOf("everyone"), 999) << "the default role never moves";
}

TEST_F(RoleQueriesTest, SwapIsAllOrNothing) {
  addRole("a", 4);
  addRole("b", 9);
  // The second write fails after the first succeeded inside the transaction.
  exec(
      "CREATE TRIGGER refuse_b BEFORE UPDATE OF position ON roles WHEN NEW.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The first write gives a position 9, then the trigger aborts the write to b. Without the
  // rollback both roles would be left at 9.
  Status st = roles_->SwapPositions("a", "b");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(positionOf("a"), 4) << "the first write was rolled back";
  EXPECT_EQ(positionOf("b"), 9);
  // The connection is usable afterwards (no transaction left open).
  exec("DROP TRIGGER refuse_b");
  ASSERT_TRUE(roles_->SwapPositions("a", "b").ok());
  EXPECT_EQ(positionOf("a"), 9);
}

}  // namespace
}  // namespace zerv
