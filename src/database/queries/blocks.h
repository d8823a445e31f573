// One-sided blocks between members.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

class BlockQueries {
 public:
  explicit BlockQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts the row, keeping an existing one.
  Status Add(const std::string& blocker, const std::string& blocked) const;
  // No error when absent.
  Status Remove(const std::string& blocker, const std::string& blocked) const;
  // The users the blocker blocks, most recent block first (without invited_by).
  Result<std::vector<User>> List(const std::string& blocker) const;
  // Whether a blocks b or b blocks a.
  Result<bool> EitherBlocked(const std::string& a, const std::string& b) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
