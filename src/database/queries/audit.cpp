#include "database/queries/audit.h"

namespace zerv {

Status AuditLogQueries::Create(const AuditLogEntry& e) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO audit_log (id, user_id, action, target_type, target_id, details) "
            "VALUES (?, ?, ?, ?, ?, ?)")
        .bindAll(e.ID, e.UserID, e.Action, e.TargetType, e.TargetID, e.Details)
        .run();
  });
}

Result<std::vector<AuditLogEntry>> AuditLogQueries::ListByUser(const std::string& userID,
                                                               const std::string& cursorID,
                                                               int limit) const {
  if (limit < 1 || limit > 100) limit = 50;
  // created_at has second precision, so many entries share one value. The id
  // (time-ordered) breaks the tie, both in the order and in the cursor, so a
  // page boundary inside one second neither skips nor repeats entries.
  static constexpr std::string_view kFirst =
      "SELECT a.id, a.user_id, a.action, a.target_type, a.target_id, a.details, a.created_at, "
      "u.username, u.avatar_url FROM audit_log a JOIN users u ON u.id = a.user_id "
      "WHERE a.user_id = ? ORDER BY a.created_at DESC, a.id DESC LIMIT ?";
  static constexpr std::string_view kAfter =
      "SELECT a.id, a.user_id, a.action, a.target_type, a.target_id, a.details, a.created_at, "
      "u.username, u.avatar_url FROM audit_log a JOIN users u ON u.id = a.user_id "
      "JOIN audit_log cur ON cur.id = ? "
      "WHERE a.user_id = ? AND (a.created_at < cur.created_at OR "
      "(a.created_at = cur.created_at AND a.id < cur.id)) "
      "ORDER BY a.created_at DESC, a.id DESC LIMIT ?";
  return db_->read([&](db::Conn& c) -> Result<std::vector<AuditLogEntry>> {
    db::Stmt q = c.prepare(cursorID.empty() ? kFirst : kAfter);
    if (cursorID.empty())
      q.bindAll(userID, limit);
    else
      q.bindAll(cursorID, userID, limit);
    std::vector<AuditLogEntry> out;
    while (q.next()) {
      AuditLogEntry e;
      e.ID = q.text(0);
      e.UserID = q.text(1);
      e.Action = q.text(2);
      e.TargetType = q.text(3);
      e.TargetID = q.text(4);
      e.Details = q.text(5);
      auto t = parseDBTime(q.textView(6));
      if (!t) return Error{"audit log: bad created_at \"" + q.text(6) + "\""};
      e.CreatedAt = *t;
      e.Username = q.text(7);
      e.AvatarURL = q.text(8);
      out.push_back(std::move(e));
    }
    if (!q.status().ok()) return q.status().error();
    return out;
  });
}

}  // namespace zerv
