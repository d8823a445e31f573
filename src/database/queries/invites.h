// Server invites.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
