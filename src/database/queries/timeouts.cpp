/*
 * Stores and looks up user timeouts and renders them as JSON; Create leaves created_at to the
 * column default, so Timeout::CreatedAt matters only on the way out.
 */
#include "database/queries/timeouts.h"

namespace zerv {

void writeJson(JsonWriter& w, const Timeout& t) {
  w.beginObject()
      .member("id", t.ID)
      .member("user_id", t.UserID)
      .member("reason", t.Reason)
      .member("issued_by", t.IssuedBy)
      .member("expires_at", t.ExpiresAt)
      .member("created_at", t.CreatedAt)
      .endObject();
}

Result<Timeout> TimeoutQueries::GetActive(const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<Timeout> {
    db::Stmt q = c.prepare(
        "SELECT id, user_id, reason, issued_by, expires_at, created_at FROM timeouts "
        "WHERE user_id = ? AND expires_at > datetime('now')");
    q.bind(1, userID);
    if (!q.next()) {
      // next() is false both when no row matches and when the query fails, so the status is read
      // before NotFound is reported.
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

// The unique index on user_id turns a second timeout into a conflict even under a new id; OR
// REPLACE then deletes the old row, so the new one also gets a fresh created_at.
Status TimeoutQueries::Create(const Timeout& t) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT OR REPLACE INTO timeouts (id, user_id, reason, issued_by, expires_at) "
            "VALUES (?, ?, ?, ?, ?)")
        .bindAll(t.ID, t.UserID, t.Reason, t.IssuedBy, formatDBLong(t.ExpiresAt))
        .run();
  });
}

}  // namespace zerv
