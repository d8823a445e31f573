/*
 * Keeps the pending challenge of each public key: Create writes or overwrites it, GetByPublicKey
 * reads it back, and Delete and DeleteExpired remove it. Reading neither consumes the row nor
 * compares its expiry with the clock, so both are left to the caller.
 */
#include "database/queries/challenges.h"

namespace zerv {

Status AuthChallengeQueries::Create(const std::string& publicKey, const std::string& nonce,
                                    Time expiresAt, const std::string& username,
                                    const std::string& invitedBy) const {
  return db_->write([&](db::Conn& c) {
    // The conflict branch overwrites every other column, so no nonce, name or inviter of an
    // earlier attempt survives under the same key.
    return c
        .prepare(
            "INSERT INTO auth_challenges (public_key, nonce, expires_at, username, invited_by) "
            "VALUES (?, ?, ?, ?, ?) ON CONFLICT(public_key) DO UPDATE SET "
            "nonce = excluded.nonce, expires_at = excluded.expires_at, "
            "username = excluded.username, invited_by = excluded.invited_by")
        .bindAll(publicKey, nonce, formatDBSeconds(expiresAt), username, invitedBy)
        .run();
  });
}

Result<AuthChallenge> AuthChallengeQueries::GetByPublicKey(const std::string& publicKey) const {
  return db_->read([&](db::Conn& c) -> Result<AuthChallenge> {
    db::Stmt q = c.prepare(
        "SELECT public_key, nonce, expires_at, username, invited_by FROM auth_challenges "
        "WHERE public_key = ?");
    q.bind(1, publicKey);
    if (!q.next()) {
      // Checked before NotFound, so that a database failure is not mistaken for an absent
      // challenge.
      if (!q.status()) return q.status().error();
      return Error::NotFound("challenge not found");
    }
    AuthChallenge ch;
    ch.PublicKey = q.text(0);
    ch.Nonce = q.text(1);
    auto exp = parseDBTime(q.textView(2));
    if (!exp) return Error{"auth_challenges.expires_at is not a time: " + q.text(2)};
    ch.ExpiresAt = *exp;
    ch.Username = q.text(3);
    ch.InvitedBy = q.text(4);
    return ch;
  });
}

Status AuthChallengeQueries::Delete(const std::string& publicKey) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM auth_challenges WHERE public_key = ?").bindAll(publicKey).run();
  });
}

// The inner SELECT carries the LIMIT, which SQLite accepts on DELETE itself only in special
// builds. With 250 expired rows and a limit of 100, successive calls with the same time return
// 100, 100 and 50. The comparison is strict: a row expiring in the very second of `now` stays.
Result<int64_t> AuthChallengeQueries::DeleteExpired(Time now, int limit) const {
  return db_->write([&](db::Conn& c) -> Result<int64_t> {
    // Expiries are seconds-form UTC text, so text order is time order.
    auto st = c.prepare(
                   "DELETE FROM auth_challenges WHERE rowid IN (SELECT rowid FROM "
                   "auth_challenges WHERE expires_at < ? LIMIT ?)")
                  .bindAll(formatDBSeconds(now), limit)
                  .run();
    if (!st) return st.error();
    // Read while still inside write(), before another writer can run a statement on the shared
    // connection and change the count.
    return c.changes();
  });
}

}  // namespace zerv
