/*
 * Keeps roles and their assignment to members, and derives a member's permission mask and rank
 * from them. A smaller position means a higher rank, and the row with id everyone divides the
 * order: new roles go in just ahead of it, and SwapPositions can carry a role across it. Reading
 * then inserting or updating happens inside one write or tx callback, so the positions used are
 * still current. GetHighestPosition answers from a memo and falls back to highestPosition.
 */
#include "database/queries/roles.h"

namespace zerv {

namespace {

// Id of the default role. The SQL in Create and GetUserPermissions spells the same id out, so the
// two must stay equal.
constexpr std::string_view kEveryone = "everyone";
// Rank of a member who holds no role: below every role.
constexpr int64_t kNoRolePosition = 2147483647;

// scanRole reads by index, so this order is fixed; GetUserRoles repeats the list with a table
// prefix and must follow it.
constexpr std::string_view kRoleColumns = "id, name, permissions, position, created_at";

// An unreadable created_at does not fail the row: CreatedAt just keeps its initial value.
Role scanRole(const db::Stmt& q) {
  Role r;
  r.ID = q.text(0);
  r.Name = q.text(1);
  r.Permissions = q.i64(2);
  r.Position = q.i64(3);
  if (auto t = parseDBTime(q.textView(4))) r.CreatedAt = *t;
  return r;
}

// The loop also ends when a step fails, so the status is checked before the list is handed out; a
// partial list is never returned.
Result<std::vector<Role>> collectRoles(db::Stmt& q) {
  std::vector<Role> out;
  while (q.next()) out.push_back(scanRole(q));
  if (!q.status().ok()) return q.status().error();
  return out;
}

Result<int64_t> rolePosition(db::Conn& c, std::string_view id) {
  db::Stmt q = c.prepare("SELECT position FROM roles WHERE id = ?");
  q.bind(1, id);
  if (q.next()) return q.i64(0);
  if (!q.status().ok()) return q.status().error();
  return Error::NotFound("role not found");
}

Status setPosition(db::Conn& c, std::string_view id, int64_t position) {
  return c.prepare("UPDATE roles SET position = ? WHERE id = ?").bindAll(position, id).run();
}

// Highest position strictly above (less than) `e`, plus one; 1 when there is none.
Result<int64_t> slotAbove(db::Conn& c, int64_t e) {
  // MAX yields one row even when nothing matches, with NULL in it, so a missing row here means the
  // query failed. With roles at 1, 2 and 12 and e = 10, the result is 3.
  db::Stmt q = c.prepare("SELECT MAX(position) FROM roles WHERE position < ?");
  q.bind(1, e);
  if (!q.next()) return q.status().error();
  return q.isNull(0) ? int64_t{1} : q.i64(0) + 1;
}

// Highest position strictly below (greater than) `e`, plus one; e + 1 when there is none.
Result<int64_t> slotBelow(db::Conn& c, int64_t e) {
  // This goes to the very end of the order, not directly behind e: with e = 10 and roles at 11 and
  // 14 the result is 15, and with none behind it 11.
  db::Stmt q = c.prepare("SELECT MAX(position) FROM roles WHERE position > ?");
  q.bind(1, e);
  if (!q.next()) return q.status().error();
  return q.isNull(0) ? e + 1 : q.i64(0) + 1;
}

}  // namespace

Status RoleQueries::Create(Role& role) const {
  // Position and insert on the writer connection, so no other role creation
  // can slip in between the two statements.
  return db_->write([&](db::Conn& c) -> Status {
    // Stays 1 when no role ranks ahead of the default role, and also when the default role's row
    // is absent, because comparing with NULL matches nothing.
    int64_t position = 1;
    {
      db::Stmt q = c.prepare(
          "SELECT MAX(position) FROM roles "
          "WHERE position < (SELECT position FROM roles WHERE id = 'everyone')");
      if (!q.next()) return q.status();
      if (!q.isNull(0)) position = q.i64(0) + 1;
    }
    Status st = c.prepare("INSERT INTO roles (id, name, permissions, position) VALUES (?, ?, ?, ?)")
                    .bindAll(role.ID, role.Name, role.Permissions, position)
                    .run();
    // Set after the insert has succeeded, so a failed call leaves the caller's role unchanged.
    if (st.ok()) role.Position = position;
    return st;
  });
}

Result<Role> RoleQueries::GetByID(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<Role> {
    db::Stmt q =
        c.prepare(std::string("SELECT ").append(kRoleColumns).append(" FROM roles WHERE id = ?"));
    q.bind(1, id);
    if (q.next()) return scanRole(q);
    if (!q.status().ok()) return q.status().error();
    return Error::NotFound("role not found");
  });
}

Result<std::vector<Role>> RoleQueries::List() const {
  return db_->read([&](db::Conn& c) {
    db::Stmt q = c.prepare(
        std::string("SELECT ").append(kRoleColumns).append(" FROM roles ORDER BY position ASC"));
    return collectRoles(q);
  });
}

// The position is written as given; no other role is shifted to make room or to keep positions
// distinct.
Status RoleQueries::Update(const Role& role) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE roles SET name = ?, permissions = ?, position = ? WHERE id = ?")
        .bindAll(role.Name, role.Permissions, role.Position, role.ID)
        .run();
  });
}

Status RoleQueries::Delete(const std::string& id) const {
  return db_->write(
      [&](db::Conn& c) { return c.prepare("DELETE FROM roles WHERE id = ?").bindAll(id).run(); });
}

Status RoleQueries::AssignToUser(const std::string& userID, const std::string& roleID) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("INSERT OR IGNORE INTO user_roles (user_id, role_id) VALUES (?, ?)")
        .bindAll(userID, roleID)
        .run();
  });
}

Status RoleQueries::RemoveFromUser(const std::string& userID, const std::string& roleID) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM user_roles WHERE user_id = ? AND role_id = ?")
        .bindAll(userID, roleID)
        .run();
  });
}

// ORs the masks of the held roles and adds the default role's mask unless one of them ranks below
// it. With everyone at position 10 and mask 1, a role at 3 with mask 4 gives 5, while a role at 12
// with mask 4 gives 4. A member without roles gets 1.
int64_t RoleQueries::GetUserPermissions(const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> int64_t {
    int64_t everyonePerms = 0;
    int64_t everyonePos = 0;
    {
      db::Stmt q = c.prepare("SELECT permissions, position FROM roles WHERE id = 'everyone'");
      if (q.next()) {
        everyonePerms = q.i64(0);
        everyonePos = q.i64(1);
      }
    }

    db::Stmt q = c.prepare(
        "SELECT r.permissions, r.position FROM user_roles ur "
        "JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = ?");
    q.bind(1, userID);
    int64_t mask = 0;
    bool restricted = false;
    bool any = false;
    while (q.next()) {
      any = true;
      mask |= q.i64(0);
      if (q.i64(1) > everyonePos) restricted = true;
    }
    // A query that fails before yielding anything gives the default role's mask.
    if (!any && !q.status().ok()) return everyonePerms;
    if (!restricted) mask |= everyonePerms;
    return mask;
  });
}

Result<std::vector<Role>> RoleQueries::GetUserRoles(const std::string& userID) const {
  return db_->read([&](db::Conn& c) {
    db::Stmt q = c.prepare(
        "SELECT r.id, r.name, r.permissions, r.position, r.created_at FROM user_roles ur "
        "JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = ? ORDER BY r.position ASC");
    q.bind(1, userID);
    return collectRoles(q);
  });
}

Result<int64_t> RoleQueries::GetHighestPosition(const std::string& userID, bool isOwner) const {
  if (isOwner) return int64_t{-1};
  // The memo's callback can only return a value or nothing, so the error leaves through this
  // variable. Reading it at the end relies on get coming back empty only after the callback has
  // run and failed.
  std::optional<Error> failed;
  auto pos = positions_.get(userID, [&]() -> std::optional<int64_t> {
    auto r = highestPosition(userID);
    if (r) return *r;
    failed = r.error();
    return std::nullopt;
  });
  if (pos) return *pos;
  return *failed;
}

Result<int64_t> RoleQueries::highestPosition(const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<int64_t> {
    db::Stmt q = c.prepare(
        "SELECT MIN(r.position) FROM user_roles ur "
        "JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = ?");
    q.bind(1, userID);
    if (!q.next()) return q.status().error();
    // MIN over no rows is NULL, which is how a member without roles shows up here.
    return q.isNull(0) ? kNoRolePosition : q.i64(0);
  });
}

Status RoleQueries::SwapPositions(const std::string& roleID1, const std::string& roleID2) const {
  return db_->tx([&](db::Conn& c) -> Status {
    if (roleID1 != kEveryone && roleID2 != kEveryone) {
      // Both positions are read before either is written; otherwise the second role would get its
      // own value back. Roles at 2 and 5 end at 5 and 2.
      auto p1 = rolePosition(c, roleID1);
      if (!p1) return p1.status();
      auto p2 = rolePosition(c, roleID2);
      if (!p2) return p2.status();
      if (Status st = setPosition(c, roleID1, *p2); !st) return st;
      return setPosition(c, roleID2, *p1);
    }

    // Swapping with the default role moves the other role across it; the
    // default role itself never moves.
    const std::string& other = roleID1 == kEveryone ? roleID2 : roleID1;
    if (other == kEveryone) return {};
    auto p = rolePosition(c, other);
    if (!p) return p.status();
    auto e = rolePosition(c, kEveryone);
    if (!e) return e.status();
    // The role moves to the far side of the default role. With everyone at 10, a role at 3 goes
    // behind the last one, and a role at 12 goes after the last one ahead of 10. The role itself
    // is not counted in the MAX, as it still stands on the other side.
    auto slot = *p < *e ? slotBelow(c, *e) : slotAbove(c, *e);
    if (!slot) return slot.status();
    return setPosition(c, other, *slot);
  });
}

}  // namespace zerv
