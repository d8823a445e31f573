/*
 * Keeps one row per stored file name with its owner and size, and adds up a member's rows and
 * emoji for the quota.
 */
#include "database/queries/member_uploads.h"

namespace zerv {

// Recording a name again moves it to the new user and size, so a file never counts twice.
Status MemberUploadQueries::Record(const std::string& name, const std::string& userID,
                                   int64_t size) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO member_uploads (filename, user_id, size) VALUES (?, ?, ?) "
            "ON CONFLICT(filename) DO UPDATE SET user_id = excluded.user_id, size = excluded.size")
        .bindAll(name, userID, size)
        .run();
  });
}

Status MemberUploadQueries::Forget(const std::vector<std::string>& names) const {
  // An empty list returns before a write is started.
  if (names.empty()) return {};
  return db_->write([&](db::Conn& c) -> Status {
    db::Stmt q = c.prepare("DELETE FROM member_uploads WHERE filename = ?");
    for (const auto& n : names) {
      // One prepared statement serves all names, so it must be reset before the next bind. The
      // first failure ends the loop.
      q.reset();
      q.bind(1, n);
      if (Status s = q.run(); !s.ok()) return s;
    }
    return {};
  });
}

Result<MemberUsage> MemberUploadQueries::Usage(const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<MemberUsage> {
    // A SELECT of scalar subqueries yields one row even for an unknown user, who gets 0, 0 and an
    // empty avatar through COALESCE.
    db::Stmt q = c.prepare(
        "SELECT (SELECT COALESCE(SUM(size), 0) FROM member_uploads WHERE user_id = ?1), "
        "(SELECT COALESCE(SUM(size), 0) FROM emojis WHERE uploader_id = ?1), "
        "COALESCE((SELECT avatar_url FROM users WHERE id = ?1), '')");
    q.bind(1, userID);
    if (!q.next()) return q.status().ok() ? Error{"no row"} : q.status().error();
    MemberUsage u;
    u.files = q.i64(0);
    u.emojis = q.i64(1);
    u.avatarURL = q.text(2);
    return u;
  });
}

}  // namespace zerv
