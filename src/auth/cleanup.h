// Removal of expired login state: challenges nobody answered and refresh
// tokens nobody presented again. The challenge route is public, so without
// this the table grows with every unanswered request.
#pragma once

#include <cstdint>
#include <memory>

#include "database/database.h"
#include "util/time.h"

namespace zerv::auth {

struct ExpiredLogins {
  int64_t challenges = 0;
  int64_t refreshTokens = 0;
};

// Deletes everything that expired before `now`, `batch` rows per statement,
// each statement a write of its own so that other writers get the database
// between them. Stops at the first failed statement.
ExpiredLogins RemoveExpiredLogins(const std::shared_ptr<db::DB>& database, Time now,
                                  int batch = 1000);

}  // namespace zerv::auth
