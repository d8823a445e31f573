/*
 * Stores bans in the banned_ips table and turns them into JSON. Lookups and listings go through
 * db_->read and changes through db_->write, each on a connection handed to the callback. Create
 * and Delete work on one address, while DeleteByRelatedUser clears the rows tied to one user. List
 * alone joins the users table, so the username that writeJson may emit comes from there.
 */
#include "database/queries/ip_bans.h"

namespace zerv {

void writeJson(JsonWriter& w, const IPBan& b) {
  w.beginObject()
      .member("ip", b.IP)
      .member("reason", b.Reason)
      .member("banned_by", b.BannedBy)
      .member("related_user_id", b.RelatedUserID);
  // An empty username leaves the key out instead of sending an empty string.
  if (!b.RelatedUsername.empty()) w.member("related_username", b.RelatedUsername);
  w.member("created_at", b.CreatedAt).endObject();
}

bool IPBanQueries::IsBanned(const std::string& ip) const {
  return db_->read([&](db::Conn& c) {
    db::Stmt q = c.prepare("SELECT 1 FROM banned_ips WHERE ip = ? LIMIT 1");
    q.bind(1, ip);
    return q.next();
  });
}

Status IPBanQueries::Create(const std::string& ip, const std::string& reason,
                            const std::string& bannedBy, const std::string& relatedUserID) const {
  return db_->write([&](db::Conn& c) {
    // created_at is not in the column list, so the database supplies it on a replacement too.
    return c
        .prepare(
            "INSERT OR REPLACE INTO banned_ips (ip, reason, banned_by, related_user_id) "
            "VALUES (?, ?, ?, ?)")
        .bindAll(ip, reason, bannedBy, relatedUserID)
        .run();
  });
}

Result<std::vector<IPBan>> IPBanQueries::List() const {
  // The left join keeps bans whose related user is empty or has no users row, and IFNULL gives
  // those an empty username.
  return db_->read([&](db::Conn& c) -> Result<std::vector<IPBan>> {
    // rowid breaks ties inside one second: a replaced row is re-inserted, so
    // the latest ban sorts first.
    db::Stmt q = c.prepare(
        "SELECT b.ip, b.reason, b.banned_by, b.related_user_id, IFNULL(u.username, ''), "
        "b.created_at FROM banned_ips b LEFT JOIN users u ON u.id = b.related_user_id "
        "ORDER BY b.created_at DESC, b.rowid DESC");
    std::vector<IPBan> out;
    while (q.next()) {
      IPBan b;
      b.IP = q.text(0);
      b.Reason = q.text(1);
      b.BannedBy = q.text(2);
      b.RelatedUserID = q.text(3);
      b.RelatedUsername = q.text(4);
      auto t = parseDBTime(q.textView(5));
      // One unreadable date fails the whole listing; no row is skipped silently.
      if (!t) return Error{"banned_ips.created_at is not a time: " + q.text(5)};
      b.CreatedAt = *t;
      out.push_back(std::move(b));
    }
    // next() is false both at the end of the rows and on a failure, so the status decides whether
    // the list is complete.
    if (!q.status().ok()) return q.status().error();
    return out;
  });
}

Status IPBanQueries::Delete(const std::string& ip) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM banned_ips WHERE ip = ?").bindAll(ip).run();
  });
}

Status IPBanQueries::DeleteByRelatedUser(const std::string& userID) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM banned_ips WHERE related_user_id = ?").bindAll(userID).run();
  });
}

}  // namespace zerv
