// Permission and hierarchy checks shared by every gated handler. Nothing is
// cached: a role change takes effect on the next request.
#include "handlers/permissions.h"

#include "handlers/deps.h"

namespace zerv {

namespace {

// The target's owner flag. Read here rather than through the user queries so
// the check depends on nothing but the users table itself.
Result<bool> targetIsOwner(db::DB& database, const std::string& userID) {
  return database.read([&](db::Conn& c) -> Result<bool> {
    db::Stmt q = c.prepare("SELECT is_owner FROM users WHERE id = ?");
    q.bind(1, userID);
    if (q.next()) return q.boolean(0);
    if (!q.status().ok()) return q.status().error();
    return Error::NotFound("user not found");
  });
}

}  // namespace

Status Deps::requirePermission(const ContextUser& caller, int64_t perm) {
  if (caller.IsOwner) return {};
  const int64_t mask = Roles.GetUserPermissions(caller.ID);
  if ((mask & PermAdministrator) != 0 || (mask & perm) != 0) return {};
  return Error{"insufficient permissions"};
}

Status Deps::canActOn(const ContextUser& caller, const std::string& targetUserID) {
  if (caller.IsOwner) return {};
  auto owner = targetIsOwner(*DB, targetUserID);
  if (!owner)
    return owner.notFound() ? Error::NotFound("target user not found")
                            : Error{"target user not found"};
  if (*owner) return Error{"cannot act on server owner"};
  auto a = Roles.GetHighestPosition(caller.ID, false);
  if (!a) return a.status();
  auto t = Roles.GetHighestPosition(targetUserID, false);
  if (!t) return t.status();
  if (*a < *t) return {};
  return Error{"insufficient role hierarchy"};
}

Status Deps::canActOnRole(const ContextUser& caller, int64_t position) {
  if (caller.IsOwner) return {};
  auto a = Roles.GetHighestPosition(caller.ID, false);
  if (!a) return a.status();
  if (*a < position) return {};
  return Error{"insufficient role hierarchy"};
}

}  // namespace zerv
