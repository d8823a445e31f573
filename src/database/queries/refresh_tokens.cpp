/*
 * Writes, looks up and deletes the rows of refresh_tokens, one SQL statement per method. Changes
 * go through db_->write and the lookup through db_->read; each method passes a lambda that is
 * handed the connection to work on.
 */
#include "database/queries/refresh_tokens.h"

namespace zerv {

Status RefreshTokenQueries::Create(const RefreshToken& t) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO refresh_tokens (id, user_id, token_hash, expires_at) "
            "VALUES (?, ?, ?, ?)")
        .bindAll(t.ID, t.UserID, t.TokenHash, formatDBLong(t.ExpiresAt))
        .run();
  });
}

// token_hash is UNIQUE, so at most one row can match. Expiry is not part of the query: a row past
// its ExpiresAt is still returned until it is deleted.
Result<RefreshToken> RefreshTokenQueries::GetByHash(const std::string& hash) const {
  return db_->read([&](db::Conn& c) -> Result<RefreshToken> {
    db::Stmt q = c.prepare(
        "SELECT id, user_id, token_hash, expires_at, created_at FROM refresh_tokens "
        "WHERE token_hash = ?");
    q.bind(1, hash);
    if (!q.next()) {
      // next() is false both when no row matches and when the query fails; the status tells them
      // apart, so a database error is not reported as NotFound.
      if (!q.status()) return q.status().error();
      return Error::NotFound("refresh token not found");
    }
    RefreshToken t;
    t.ID = q.text(0);
    t.UserID = q.text(1);
    t.TokenHash = q.text(2);
    auto exp = parseDBTime(q.textView(3));
    auto created = parseDBTime(q.textView(4));
    if (!exp || !created) return Error{"refresh_tokens row holds a malformed time"};
    t.ExpiresAt = *exp;
    t.CreatedAt = *created;
    return t;
  });
}

Status RefreshTokenQueries::Delete(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM refresh_tokens WHERE id = ?").bindAll(id).run();
  });
}

Status RefreshTokenQueries::DeleteByUserID(const std::string& userID) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM refresh_tokens WHERE user_id = ?").bindAll(userID).run();
  });
}

// SQLite takes LIMIT directly on a DELETE only in special builds, hence the rowid subquery. With
// 2500 expired rows and a limit of 1000, successive calls return 1000, 1000 and 500.
Result<int64_t> RefreshTokenQueries::DeleteExpired(Time now, int limit) const {
  return db_->write([&](db::Conn& c) -> Result<int64_t> {
    // Expiries are long-form UTC text ("2025-03-08 14:00:00.25 +0000 UTC"),
    // compared with the seconds form of now: a token whose second is earlier
    // sorts first; one expiring within the current second waits for the next run.
    auto st = c.prepare(
                   "DELETE FROM refresh_tokens WHERE rowid IN (SELECT rowid FROM "
                   "refresh_tokens WHERE expires_at < ? LIMIT ?)")
                  .bindAll(formatDBSeconds(now), limit)
                  .run();
    if (!st) return st.error();
    return c.changes();
  });
}

}  // namespace zerv
