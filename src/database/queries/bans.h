// User bans, at most one per user.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/memo.h"
#include "models/models.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv {

struct Ban {
  std::string ID;
  std::string UserID;
  std::string Username;     // filled by listings only
  std::string DisplayName;  // filled by listings only
  std::string Reason;
  std::string BannedBy;
  std::string IP;  // listings: the user's last login address
  Time CreatedAt;
};

// The JSON record of answers and events.
void writeJson(JsonWriter& w, const Ban& v);

class BanQueries {
 public:
  explicit BanQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, user_id, reason and banned_by; fails when the user is already banned.
  Status Create(const Ban& b) const;
  // Every ban, newest first, with the user's names and last address (empty
  // texts when the user row is gone).
  Result<std::vector<Ban>> List() const;
  // No error when the user is not banned.
  Status Delete(const std::string& userID) const;

  // True when a ban row exists for the user; a failed lookup counts as not banned.
  // Asked on every authenticated request, so answers are remembered until the
  // next write to the database.
  bool IsBanned(const std::string& userID) const;
  // The remembered answer of IsBanned, if any; never reads the database.
  std::optional<bool> IsBannedRemembered(const std::string& userID) const;

 private:
  std::optional<bool> lookup(const std::string& userID) const;  // nullopt: the lookup failed

  std::shared_ptr<db::DB> db_;
  db::WriteMemo<bool> memo_{db_, 4096};
};

}  // namespace zerv
