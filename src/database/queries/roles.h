// Roles and role membership.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/memo.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

class RoleQueries {
 public:
  explicit RoleQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Computes the new role's position and inserts id, name, permissions, position.
  Status Create(Role& role) const;
  Result<Role> GetByID(const std::string& id) const;
  Result<std::vector<Role>> List() const;
  Status Update(const Role& role) const;
  Status Delete(const std::string& id) const;
  // Inserts the pair, leaving an existing pair alone.
  Status AssignToUser(const std::string& userID, const std::string& roleID) const;
  Status RemoveFromUser(const std::string& userID, const std::string& roleID) const;
  // Effective mask; never fails (falls back as the permission rules say).
  int64_t GetUserPermissions(const std::string& userID) const;
  Result<std::vector<Role>> GetUserRoles(const std::string& userID) const;
  // -1 for the owner; lowest held position; 2147483647 without roles (and with the error on
  // failure). Remembered until the next database write (asked by most moderated routes).
  Result<int64_t> GetHighestPosition(const std::string& userID, bool isOwner) const;
  Status SwapPositions(const std::string& roleID1, const std::string& roleID2) const;

 private:
  Result<int64_t> highestPosition(const std::string& userID) const;
  std::shared_ptr<db::DB> db_;
  db::WriteMemo<int64_t> positions_{db_, 4096};
};

}  // namespace zerv
