// Pending login challenges, one per public key.
#pragma once

#include <memory>
#include <string>

#include "database/database.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv {

struct AuthChallenge {
  std::string PublicKey;
  std::string Nonce;
  Time ExpiresAt;
  std::string Username;   // the name to register; empty for a known key
  std::string InvitedBy;  // creator of the accepted invite, or empty
};

class AuthChallengeQueries {
 public:
  explicit AuthChallengeQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts the challenge or replaces the one of the same key. The expiry is
  // stored in whole seconds.
  Status Create(const std::string& publicKey, const std::string& nonce, Time expiresAt,
                const std::string& username, const std::string& invitedBy) const;
  Result<AuthChallenge> GetByPublicKey(const std::string& publicKey) const;
  Status Delete(const std::string& publicKey) const;
  // Removes at most `limit` challenges that expired before `now` (one
  // statement); returns how many went.
  Result<int64_t> DeleteExpired(Time now, int limit) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
