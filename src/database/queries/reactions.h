// Emoji reactions: one row per message, member and emoji.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

class ReactionQueries {
 public:
  explicit ReactionQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // An identical existing row is left alone.
  Status Add(const std::string& messageID, const std::string& userID,
             const std::string& emoji) const;
  Status Remove(const std::string& messageID, const std::string& userID,
                const std::string& emoji) const;
  Result<bool> Exists(const std::string& messageID, const std::string& userID,
                      const std::string& emoji) const;
  // One Reaction per (message, emoji) with its count and members, keyed by
  // message id, in one query. An empty list returns an empty map without
  // touching the database.
  Result<std::map<std::string, std::vector<Reaction>>> ListByMessageIDs(
      const std::vector<std::string>& ids) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
