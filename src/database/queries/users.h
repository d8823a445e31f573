// Registered users.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

// Every column of users, in the order scanUser reads them. Prefix each name
// with a table alias when joining.
inline constexpr std::string_view kUserColumns =
    "id, username, display_name, public_key, avatar_url, is_owner, last_ip, invited_by, "
    "created_at";

// Reads the nine columns of kUserColumns starting at column `first` of the
// current row. Fails when created_at is not a time.
Result<User> scanUser(const db::Stmt& q, int first = 0);

class UserQueries {
 public:
  explicit UserQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, username, display name, public key, owner flag, avatar
  // address, last address and inviter; created_at comes from the column default.
  Status Create(const User& u) const;
  // Exact text match on the stored key.
  Result<User> GetByPublicKey(const std::string& publicKey) const;
  Result<User> GetByID(const std::string& id) const;
  Result<int64_t> Count() const;
  Status UpdateLastIP(const std::string& id, const std::string& ip) const;
  // Whether a bans row exists for the user.
  Result<bool> IsBanned(const std::string& id) const;
  // [files] Sets avatar_url; a missing user is not an error.
  Status UpdateAvatarURL(const std::string& userID, const std::string& url) const;

 private:
  Result<User> getBy(std::string_view column, const std::string& value) const;

  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
