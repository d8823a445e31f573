// Role routes: list, create, change, reorder, delete, assign and remove.
// Role changes leave audit entries but send no events; clients re-read the
// list when they need it.
#include <boost/describe.hpp>

#include "database/uuid.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "util/response.h"

namespace zerv {

namespace {

struct createRoleRequest {
  std::string name;
  int64_t permissions = 0;
};
// Code that goes through Boost.Describe sees only the members listed here, so a new field must be
// added to this list as well as to the struct.
BOOST_DESCRIBE_STRUCT(createRoleRequest, (), (name, permissions))

struct updateRoleRequest {
  // An optional tells a field left out from one sent as zero: permissions of 0 clears the mask,
  // while no permissions field keeps it.
  std::optional<std::string> name;
  std::optional<int64_t> permissions;
  std::optional<int64_t> position;
};
BOOST_DESCRIBE_STRUCT(updateRoleRequest, (), (name, permissions, position))

struct swapRolePositionsRequest {
  std::string role_id_1;
  std::string role_id_2;
};
BOOST_DESCRIBE_STRUCT(swapRolePositionsRequest, (), (role_id_1, role_id_2))

// Callers without PermAdministrator may only hand out bits they hold themselves.
bool mayGrant(int64_t callerMask, int64_t requested) {
  // The second test keeps the requested bits the caller lacks. With a caller mask of 0x13, a
  // request for 0x3 leaves 0 and passes; 0x7 leaves 0x4 and is refused. A request for 0 passes for
  // anyone.
  return (callerMask & PermAdministrator) != 0 || (requested & ~callerMask) == 0;
}

}  // namespace

// Asks for no permission of its own; being routed behind the auth middleware is the only gate.
// SwapRolePositions also ends here to build its answer.
Response Deps::ListRoles(Request&) {
  auto roles = Roles.List();
  if (!roles) return util::Error(500, "failed to list roles");
  return util::JSON(200, *roles);
}

Response Deps::CreateRole(Request& r) {
  // Must come before the dereference on the next line.
  if (!r.user) return util::Error(401, "unauthorized");
  const ContextUser& caller = *r.user;
  if (!requirePermission(caller, PermManageRoles))
    return util::Error(403, "insufficient permissions");
  createRoleRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.name.empty()) return util::Error(400, "name is required");
  // GetUserPermissions never fails, so "failed to check permissions" cannot occur here.
  if (!caller.IsOwner && !mayGrant(Roles.GetUserPermissions(caller.ID), req.permissions))
    return util::Error(403, "cannot grant permissions you don't have");

  Role role;
  role.ID = newUUID();
  role.Name = req.name;
  role.Permissions = req.permissions;
  if (!Roles.Create(role)) return util::Error(500, "failed to create role");
  // No position was set above, so the row is read back to answer with what was stored. If that
  // read fails, the role as built here is returned, since it was created all the same.
  if (auto stored = Roles.GetByID(role.ID)) role = std::move(*stored);

  logAudit(caller.ID, "role.create", "role", role.ID,
           AuditDetails{{"name", boost::json::value(role.Name)}});
  return util::JSON(201, role);
}

Response Deps::UpdateRole(Request& r) {
  if (!r.user) return util::Error(401, "unauthorized");
  const ContextUser& caller = *r.user;
  if (!requirePermission(caller, PermManageRoles))
    return util::Error(403, "insufficient permissions");
  // Loaded before the body is decoded because the rank check needs the present position. An
  // unknown ID is therefore a 404 even when the body is broken.
  auto found = Roles.GetByID(std::string(r.pathValue("id")));
  if (!found) return util::Error(404, "role not found");
  Role role = std::move(*found);
  // Lower numbers rank higher and equality is refused: a caller whose highest position is 2 may
  // change a role at 3, but not one at 2.
  if (!canActOnRole(caller, role.Position))
    return util::Error(403, "cannot modify a role with higher or equal rank");
  updateRoleRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  // The whole new mask is tested, so nobody keeps a bit on a role that they lack.
  if (req.permissions && !caller.IsOwner &&
      !mayGrant(Roles.GetUserPermissions(caller.ID), *req.permissions))
    return util::Error(403, "cannot grant permissions you don't have");
  // The destination is checked as well as the present place. A caller at position 2 may move a
  // role from 5 to 3, but not to 2 or 1.
  if (req.position && !caller.IsOwner && !canActOnRole(caller, *req.position))
    return util::Error(403, "cannot move roles above your own rank");

  // Merging starts only after every check has passed. Fields that were not sent keep the loaded
  // values, and the merged role is written back.
  if (req.name) role.Name = *req.name;
  if (req.permissions) role.Permissions = *req.permissions;
  if (req.position) role.Position = *req.position;
  if (!Roles.Update(role)) return util::Error(500, "failed to update role");

  logAudit(caller.ID, "role.update", "role", role.ID,
           AuditDetails{{"name", boost::json::value(role.Name)}});
  return util::JSON(200, role);
}

Response Deps::DeleteRole(Request& r) {
  if (!r.user) return util::Error(401, "unauthorized");
  const ContextUser& caller = *r.user;
  if (!requirePermission(caller, PermManageRoles))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  // Tested before the lookup and the rank check, so the owner gets this refusal too.
  if (id == "everyone") return util::Error(400, "cannot delete everyone role");
  // Kept in hand past the deletion, as the audit entry still needs its name.
  auto role = Roles.GetByID(id);
  if (!role) return util::Error(404, "role not found");
  if (!canActOnRole(caller, role->Position))
    return util::Error(403, "cannot delete a role with higher or equal rank");
  if (!Roles.Delete(id)) return util::Error(500, "failed to delete role");

  logAudit(caller.ID, "role.delete", "role", id,
           AuditDetails{{"name", boost::json::value(role->Name)}});
  return util::OK();
}

Response Deps::SwapRolePositions(Request& r) {
  if (!r.user) return util::Error(401, "unauthorized");
  const ContextUser& caller = *r.user;
  if (!requirePermission(caller, PermManageRoles))
    return util::Error(403, "insufficient permissions");
  swapRolePositionsRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.role_id_1.empty() || req.role_id_2.empty())
    return util::Error(400, "role_id_1 and role_id_2 are required");
  // Both rows are read for their positions. The smaller number belongs to the higher role, so
  // outranking it means outranking both: with roles at 3 and 6, a caller at 4 is refused because 4
  // is not below 3.
  auto first = Roles.GetByID(req.role_id_1);
  if (!first) return util::Error(404, "role not found");
  auto second = Roles.GetByID(req.role_id_2);
  if (!second) return util::Error(404, "role not found");
  // The caller must outrank both roles.
  if (!canActOnRole(caller, std::min(first->Position, second->Position)))
    return util::Error(403, "cannot move roles above your own rank");
  if (!Roles.SwapPositions(req.role_id_1, req.role_id_2))
    return util::Error(500, "failed to swap positions");
  // The answer is the whole list, so the client sees both new positions at once.
  return ListRoles(r);
}

Response Deps::GetUserRoles(Request& r) {
  auto roles = Roles.GetUserRoles(std::string(r.pathValue("userId")));
  if (!roles) return util::Error(500, "failed to get user roles");
  return util::JSON(200, *roles);
}

namespace {

// The shared steps of assigning and removing a role.
struct MembershipChange {
  // Takes the user ID first, then the role ID. Both are strings, so the compiler would not notice
  // them swapped.
  Status (RoleQueries::*apply)(const std::string&, const std::string&) const;
  // These views do not own their text. The two instances below point at string literals, which
  // last as long as the program.
  std::string_view rankRefusal;
  std::string_view failure;
  std::string_view action;
};

// Checks run from the general to the particular: signed in, allowed to manage roles, above the
// role, above the member. Only then does the write chosen by m.apply run.
Response changeMembership(Deps& d, Request& r, const MembershipChange& m) {
  if (!r.user) return util::Error(401, "unauthorized");
  const ContextUser& caller = *r.user;
  if (!d.requirePermission(caller, PermManageRoles))
    return util::Error(403, "insufficient permissions");
  const std::string userID(r.pathValue("userId"));
  const std::string roleID(r.pathValue("roleId"));
  auto role = d.Roles.GetByID(roleID);
  if (!role) return util::Error(404, "role not found");
  if (!d.canActOnRole(caller, role->Position)) return util::Error(403, m.rankRefusal);
  // The member must rank below the caller too: a role manager may otherwise
  // strip the roles of those above them, or silence them with a restricting role.
  // An unknown member is left to the write, as for the owner: assigning fails
  // on the foreign key, removing holds nothing to remove.
  if (Status s = d.canActOn(caller, userID); !s && !s.error().notFound)
    return util::Error(403, s.message());
  // The parentheses around the member access are required, because a call binds more tightly than
  // the pointer-to-member operator.
  if (!(d.Roles.*m.apply)(userID, roleID)) return util::Error(500, m.failure);

  // Written only after the change succeeded. The entry is filed under the role; the member it was
  // given to or taken from is in the details.
  d.logAudit(caller.ID, std::string(m.action), "role", roleID,
             AuditDetails{{"target_user_id", boost::json::value(userID)},
                          {"role_name", boost::json::value(role->Name)}});
  return util::OK();
}

}  // namespace

Response Deps::AssignRole(Request& r) {
  // Built once, on the first call, and only read afterwards, so concurrent requests can share it.
  static const MembershipChange m{&RoleQueries::AssignToUser,
                                  "cannot assign a role with higher or equal rank",
                                  "failed to assign role", "role.assign"};
  return changeMembership(*this, r, m);
}

Response Deps::RemoveRole(Request& r) {
  static const MembershipChange m{&RoleQueries::RemoveFromUser,
                                  "cannot remove a role with higher or equal rank",
                                  "failed to remove role", "role.remove"};
  return changeMembership(*this, r, m);
}

}  // namespace zerv
