/*
 * Records who blocks whom as directed pairs and answers questions about them. Add, Remove and List
 * look at one direction, from blocker to blocked, while EitherBlocked treats the pair as
 * symmetric. Rows listed for a blocker are read by the shared scanUser.
 */
#include "database/queries/blocks.h"

#include "database/queries/users.h"

namespace zerv {

Status BlockQueries::Add(const std::string& blocker, const std::string& blocked) const {
  return db_->write([&](db::Conn& c) {
    // Blocking the same user again leaves the old row and its created_at, so the entry does not
    // move up in List.
    return c.prepare("INSERT OR IGNORE INTO blocks (blocker_id, blocked_id) VALUES (?, ?)")
        .bindAll(blocker, blocked)
        .run();
  });
}

Status BlockQueries::Remove(const std::string& blocker, const std::string& blocked) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM blocks WHERE blocker_id = ? AND blocked_id = ?")
        .bindAll(blocker, blocked)
        .run();
  });
}

Result<std::vector<User>> BlockQueries::List(const std::string& blocker) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<User>> {
    // Blocks within one second come out in reverse insertion order.
    db::Stmt q = c.prepare(
        "SELECT u.id, u.username, u.display_name, u.public_key, u.avatar_url, u.is_owner, "
        "u.last_ip, u.invited_by, u.created_at FROM blocks b JOIN users u ON u.id = b.blocked_id "
        "WHERE b.blocker_id = ? ORDER BY b.created_at DESC, b.rowid DESC");
    q.bind(1, blocker);
    std::vector<User> out;
    while (q.next()) {
      // scanUser reads from column 0 on, so the SELECT list above has to keep the order it
      // expects.
      auto u = scanUser(q, 0);
      if (!u) return u.error();
      // The column is selected for the scan, but its value is not handed to callers.
      u->InvitedBy.clear();
      out.push_back(std::move(*u));
    }
    if (!q.status()) return q.status().error();
    return out;
  });
}

Result<bool> BlockQueries::EitherBlocked(const std::string& a, const std::string& b) const {
  return db_->read([&](db::Conn& c) -> Result<bool> {
    // ?1 and ?2 are each used twice, so two binds cover both directions: for x and y it matches
    // the row (x, y) or (y, x).
    db::Stmt q = c.prepare(
        "SELECT 1 FROM blocks WHERE (blocker_id = ?1 AND blocked_id = ?2) "
        "OR (blocker_id = ?2 AND blocked_id = ?1) LIMIT 1");
    q.bindAll(a, b);
    if (q.next()) return true;
    // A failed query is an error rather than false, so callers can tell "no block" from "unknown".
    if (!q.status()) return q.status().error();
    return false;
  });
}

}  // namespace zerv
