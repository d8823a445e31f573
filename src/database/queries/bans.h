// User bans, at most one per user.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "database/database.h"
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

  static constexpr size_t kMemoLimit = 4096;
  struct Memo {
    std::shared_mutex mu;
    uint64_t generation = 0;
    std::unordered_map<std::string, bool> answers;
  };
  std::shared_ptr<Memo> memo_ = std::make_shared<Memo>();
};

}  // namespace zerv
