#include "database/queries/timeouts.h"

namespace zerv {

Result<Timeout> TimeoutQueries::GetActive(const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<Timeout> {
    db::Stmt q = c.prepare(
        "SELECT id, user_id, reason, issued_by, expires_at, created_at FROM timeouts "
        "WHERE user_id = ? AND expires_at > datetime('now')");
    q.bind(1, userID);
    if (!q.next()) {
      if (!q.status()) return q.status().error();
      return Error::NotFound("no active timeout");
    }
    Timeout t;
    t.ID = q.text(0);
    t.UserID = q.text(1);
    t.Reason = q.text(2);
    t.IssuedBy = q.text(3);
    auto exp = parseDBTime(q.textView(4));
    auto created = parseDBTime(q.textView(5));
    if (!exp || !created) return Error{"timeouts row holds a malformed time"};
    t.ExpiresAt = *exp;
    t.CreatedAt = *created;
    return t;
  });
}

}  // namespace zerv
