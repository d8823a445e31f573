// The instants before which a user's access tokens are refused (logout,
// timeout), kept so that a restart does not bring ended tokens back.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/database.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv {

class TokenCutoffQueries {
 public:
  explicit TokenCutoffQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Stores the user's cutoff; an earlier one is replaced, a later one stays.
  Status Raise(const std::string& userID, Time notBefore) const;
  // Every stored cutoff, by user.
  Result<std::vector<std::pair<std::string, Time>>> All() const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
