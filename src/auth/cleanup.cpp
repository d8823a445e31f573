/*
 * Both tables go through one loop that repeats a limited delete until a short count shows that
 * nothing is left.
 */
#include "auth/cleanup.h"

#include "database/queries/challenges.h"
#include "database/queries/refresh_tokens.h"
#include "util/log.h"

namespace zerv::auth {

namespace {

template <class DeleteBatch>
int64_t inBatches(int batch, const char* what, DeleteBatch deleteBatch) {
  int64_t total = 0;
  for (;;) {
    auto n = deleteBatch();
    if (!n) {
      logf("Cleaning up expired {} failed: {}", what, n.message());
      return total;
    }
    total += *n;
    // Counts of 1000, 1000 and 500 with a batch of 1000 end the loop at the third. The batch must
    // be at least 1, or a count of 0 would never be below it.
    if (*n < batch) return total;
  }
}

}  // namespace

ExpiredLogins RemoveExpiredLogins(const std::shared_ptr<db::DB>& database, Time now, int batch) {
  AuthChallengeQueries challenges(database);
  RefreshTokenQueries tokens(database);
  ExpiredLogins out;
  out.challenges =
      inBatches(batch, "login challenges", [&] { return challenges.DeleteExpired(now, batch); });
  out.refreshTokens =
      inBatches(batch, "refresh tokens", [&] { return tokens.DeleteExpired(now, batch); });
  return out;
}

}  // namespace zerv::auth
