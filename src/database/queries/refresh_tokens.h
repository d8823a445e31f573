// Refresh tokens, stored only as the hash of the token.
#pragma once

#include <memory>
#include <string>

#include "database/database.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv {

struct RefreshToken {
  std::string ID;
  std::string UserID;
  std::string TokenHash;  // never written to JSON
  Time ExpiresAt;
  Time CreatedAt;
};

class RefreshTokenQueries {
 public:
  explicit RefreshTokenQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, user, hash and expiry; created_at comes from the column default.
  Status Create(const RefreshToken& t) const;
  Result<RefreshToken> GetByHash(const std::string& hash) const;
  Status Delete(const std::string& id) const;
  Status DeleteByUserID(const std::string& userID) const;
  // Removes at most `limit` tokens that expired before the second of `now`
  // (one statement); returns how many went.
  Result<int64_t> DeleteExpired(Time now, int limit) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
