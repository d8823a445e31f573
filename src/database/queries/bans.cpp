/*
 * Stores bans and answers whether a user is banned, from memory where it can. IsBanned asks the
 * memo first and falls back to lookup(), while IsBannedRemembered stops at the memo. Create and
 * Delete go through write(), which moves the write generation on, so remembered answers lapse
 * without being cleared here.
 */
#include "database/queries/bans.h"

namespace zerv {

void writeJson(JsonWriter& w, const Ban& b) {
  w.beginObject()
      .member("id", b.ID)
      .member("user_id", b.UserID)
      .member("username", b.Username)
      .member("display_name", b.DisplayName)
      .member("reason", b.Reason)
      .member("banned_by", b.BannedBy);
  // With no known address the key is left out altogether instead of being written as an empty
  // text.
  if (!b.IP.empty()) w.member("ip", b.IP);
  w.member("created_at", b.CreatedAt).endObject();
}

bool BanQueries::IsBanned(const std::string& userID) const {
  // A failed lookup counts as not banned and is asked again next time.
  return memo_.get(userID, [&] { return lookup(userID); }).value_or(false);
}

std::optional<bool> BanQueries::IsBannedRemembered(const std::string& userID) const {
  return memo_.peek(userID);
}

std::optional<bool> BanQueries::lookup(const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> std::optional<bool> {
    db::Stmt q = c.prepare("SELECT 1 FROM bans WHERE user_id = ? LIMIT 1");
    q.bind(1, userID);
    if (q.next()) return true;
    // next() is false both when no row matches and on an error. Only the first may become a
    // remembered false; nullopt keeps the memo from storing the second.
    if (!q.status().ok()) return std::nullopt;
    return false;
  });
}

Status BanQueries::Create(const Ban& b) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("INSERT INTO bans (id, user_id, reason, banned_by) VALUES (?, ?, ?, ?)")
        .bindAll(b.ID, b.UserID, b.Reason, b.BannedBy)
        .run();
  });
}

Result<std::vector<Ban>> BanQueries::List() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<Ban>> {
    // The id breaks ties between bans with equal created_at, so their order stays the same from
    // call to call.
    db::Stmt q = c.prepare(
        "SELECT b.id, b.user_id, IFNULL(u.username, ''), IFNULL(u.display_name, ''), b.reason, "
        "b.banned_by, IFNULL(u.last_ip, ''), b.created_at FROM bans b "
        "LEFT JOIN users u ON u.id = b.user_id ORDER BY b.created_at DESC, b.id DESC");
    std::vector<Ban> out;
    while (q.next()) {
      Ban b;
      b.ID = q.text(0);
      b.UserID = q.text(1);
      b.Username = q.text(2);
      b.DisplayName = q.text(3);
      b.Reason = q.text(4);
      b.BannedBy = q.text(5);
      b.IP = q.text(6);
      auto t = parseDBTime(q.textView(7));
      // One unreadable time fails the whole listing, so a ban is never silently missing from it.
      if (!t) return Error{"bans.created_at is not a time: " + q.text(7)};
      b.CreatedAt = *t;
      out.push_back(std::move(b));
    }
    // The loop also ends on a step error; without this check a cut-off list would pass for a
    // complete one.
    if (!q.status().ok()) return q.status().error();
    return out;
  });
}

Status BanQueries::Delete(const std::string& userID) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM bans WHERE user_id = ?").bindAll(userID).run();
  });
}

}  // namespace zerv
