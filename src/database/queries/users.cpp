/*
 * Reads and writes rows of the users table. Both single-user lookups go through getBy, which
 * selects kUserColumns and hands the row to scanUser, so that list and the read order there must
 * change together. Updates address the row by id and succeed even when no row matches.
 */
#include "database/queries/users.h"

namespace zerv {

Result<User> scanUser(const db::Stmt& q, int first) {
  User u;
  u.ID = q.text(first);
  u.Username = q.text(first + 1);
  u.DisplayName = q.text(first + 2);
  u.PublicKey = q.text(first + 3);
  u.AvatarURL = q.text(first + 4);
  u.IsOwner = q.boolean(first + 5);
  u.LastIP = q.text(first + 6);
  u.InvitedBy = q.text(first + 7);
  auto created = parseDBTime(q.textView(first + 8));
  if (!created) return Error{"users.created_at is not a time: " + q.text(first + 8)};
  u.CreatedAt = *created;
  return u;
}

Status UserQueries::Create(const User& u) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO users (id, username, display_name, public_key, is_owner, avatar_url, "
            "last_ip, invited_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bindAll(u.ID, u.Username, u.DisplayName, u.PublicKey, u.IsOwner, u.AvatarURL, u.LastIP,
                 u.InvitedBy)
        .run();
  });
}

// The column name is spliced into the SQL because a name cannot be a bound parameter; pass only
// fixed names, as the two callers do. Both of their columns are unique, so reading one row is
// enough.
Result<User> UserQueries::getBy(std::string_view column, const std::string& value) const {
  const std::string sql =
      "SELECT " + std::string(kUserColumns) + " FROM users WHERE " + std::string(column) + " = ?";
  return db_->read([&](db::Conn& c) -> Result<User> {
    db::Stmt q = c.prepare(sql);
    q.bind(1, value);
    if (!q.next()) {
      if (!q.status()) return q.status().error();
      return Error::NotFound("user not found");
    }
    return scanUser(q);
  });
}

Result<User> UserQueries::GetByPublicKey(const std::string& publicKey) const {
  return getBy("public_key", publicKey);
}

Result<User> UserQueries::GetByID(const std::string& id) const {
  return getBy("id", id);
}

Result<int64_t> UserQueries::Count() const {
  return db_->read([&](db::Conn& c) -> Result<int64_t> {
    db::Stmt q = c.prepare("SELECT COUNT(*) FROM users");
    // COUNT(*) yields a row even for an empty table, so a missing row is reported as an error and
    // not as zero.
    if (!q.next()) return q.status().ok() ? Error{"count returned no row"} : q.status().error();
    return q.i64(0);
  });
}

Status UserQueries::UpdateLastIP(const std::string& id, const std::string& ip) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE users SET last_ip = ? WHERE id = ?").bindAll(ip, id).run();
  });
}

Result<bool> UserQueries::IsBanned(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<bool> {
    db::Stmt q = c.prepare("SELECT 1 FROM bans WHERE user_id = ? LIMIT 1");
    q.bind(1, id);
    if (q.next()) return true;
    // A failed query must surface as an error here, or it would read as "not banned".
    if (!q.status()) return q.status().error();
    return false;
  });
}

// [files]
Status UserQueries::UpdateAvatarURL(const std::string& userID, const std::string& url) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE users SET avatar_url = ? WHERE id = ?").bindAll(url, userID).run();
  });
}

}  // namespace zerv
