// Banned client addresses, keyed by the address text.
#pragma once

#include <memory>
#include <string>

#include "database/database.h"
#include "util/result.h"

namespace zerv {

class IPBanQueries {
 public:
  explicit IPBanQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // True when a row exists for exactly that text; a failed lookup counts as not banned.
  bool IsBanned(const std::string& ip) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
