// User bans, at most one per user.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "database/database.h"
#include "database/memo.h"
#include "util/result.h"

namespace zerv {

class BanQueries {
 public:
  explicit BanQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // True when a ban row exists for the user; a failed lookup counts as not banned.
  // Asked on every authenticated request, so answers are remembered until the
  // next write to the database.
  bool IsBanned(const std::string& userID) const;

 private:
  std::optional<bool> lookup(const std::string& userID) const;  // nullopt: the lookup failed

  std::shared_ptr<db::DB> db_;
  db::WriteMemo<bool> memo_{db_, 4096};
};

}  // namespace zerv
