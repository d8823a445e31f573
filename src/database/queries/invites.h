// Server invites.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv {

struct Invite {
  std::string ID;
  std::string Code;
  std::string CreatorID;
  std::string CreatorUsername;  // filled by listings only
  int64_t MaxUses = 0;          // 0 or less: unlimited
  int64_t Uses = 0;
  std::optional<Time> ExpiresAt;  // none: no expiry
  Time CreatedAt;
};

class InviteQueries {
 public:
  explicit InviteQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // The invite whose code equals the text exactly; NotFound when there is none.
  Result<Invite> GetByCode(const std::string& code) const;
  // Adds 1 to the invite's use count.
  Status IncrementUses(const std::string& id) const;
  // Inserts id, code, creator_id, max_uses and expires_at (null when none);
  // fails on a duplicate code.
  Status Create(const Invite& inv) const;
  // Create with a code from `draw`, drawing again (up to `attempts` codes in
  // all) while the code is already taken. Sets inv.Code to the stored code.
  // A failed draw (empty code) or any other failure stops at once.
  Status CreateWithFreshCode(Invite& inv, const std::function<std::string()>& draw,
                             int attempts = 5) const;
  // Every invite, newest first, with its creator's username (empty when the
  // creator row is gone).
  Result<std::vector<Invite>> List() const;
  // No error when absent.
  Status Delete(const std::string& id) const;
  Status DeleteByCreatorID(const std::string& userID) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
