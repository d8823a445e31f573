// User bans, at most one per user.
#pragma once

#include <memory>
#include <string>

#include "database/database.h"
#include "util/result.h"

namespace zerv {

class BanQueries {
 public:
  explicit BanQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // True when a ban row exists for the user; a failed lookup counts as not banned.
  bool IsBanned(const std::string& userID) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
