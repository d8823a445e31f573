/*
 * Appends audit entries and pages backwards through one user's entries or channel messages. Both
 * listings work alike: they bring the limit into range, pick a first-page or a continuation query
 * depending on whether the cursor is empty, then copy columns by index into models. To go on, a
 * caller passes the id of the last item it received. The cursor stands for that row's (created_at,
 * id) pair, which the query looks up itself.
 */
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
  // Out of range means the default, not the nearest bound: 100 stays 100, while 101 and 0 both
  // become 50.
  if (limit < 1 || limit > 100) limit = 50;
  // created_at has second precision, so many entries share one value. The id
  // (time-ordered) breaks the tie, both in the order and in the cursor, so a
  // page boundary inside one second neither skips nor repeats entries.
  static constexpr std::string_view kFirst =
      "SELECT a.id, a.user_id, a.action, a.target_type, a.target_id, a.details, a.created_at, "
      "u.username, u.avatar_url FROM audit_log a JOIN users u ON u.id = a.user_id "
      "WHERE a.user_id = ? ORDER BY a.created_at DESC, a.id DESC LIMIT ?";
  // The cursor row is joined in as cur, so an unknown id joins nothing and yields no rows.
  // Example: ids c, b and a share one second and the cursor is b. Then c fails a.id < cur.id, a
  // passes on the tie, and older seconds pass on created_at alone.
  static constexpr std::string_view kAfter =
      "SELECT a.id, a.user_id, a.action, a.target_type, a.target_id, a.details, a.created_at, "
      "u.username, u.avatar_url FROM audit_log a JOIN users u ON u.id = a.user_id "
      "JOIN audit_log cur ON cur.id = ? "
      "WHERE a.user_id = ? AND (a.created_at < cur.created_at OR "
      "(a.created_at = cur.created_at AND a.id < cur.id)) "
      "ORDER BY a.created_at DESC, a.id DESC LIMIT ?";
  return db_->read([&](db::Conn& c) -> Result<std::vector<AuditLogEntry>> {
    db::Stmt q = c.prepare(cursorID.empty() ? kFirst : kAfter);
    // Placeholders are filled in the order they stand in the text. In kAfter the cursor comes
    // first because its JOIN precedes the WHERE.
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
      // One unreadable time fails the whole page, so an entry is not dropped silently.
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

Result<std::vector<Message>> AuditLogQueries::ListUserMessages(const std::string& userID,
                                                               const std::string& cursorID,
                                                               int limit) const {
  if (limit < 1 || limit > 100) limit = 50;
  // The same (created_at, id) cursor as ListByUser: messages sharing the
  // cursor's second are neither skipped nor repeated.
  static constexpr std::string_view kSelect =
      "SELECT m.id, m.channel_id, m.user_id, m.content, m.created_at, m.updated_at, m.is_hidden, "
      "m.hidden_by, m.hidden_by_position, c.name, u.id, u.username, u.display_name, "
      "u.public_key, u.avatar_url FROM messages m JOIN users u ON u.id = m.user_id "
      "JOIN channels c ON c.id = m.channel_id WHERE m.user_id = ?1";
  // Built once, on the first call, and shared by later ones. The numbered placeholders keep ?1 and
  // ?2 the same in both texts, so one pair of binds serves either.
  static const std::string kFirst =
      std::string(kSelect) + " ORDER BY m.created_at DESC, m.id DESC LIMIT ?2";
  // The row comparison orders by created_at first and by id on a tie. For an unknown cursor the
  // subquery has no row, the comparison becomes NULL, and no message matches.
  static const std::string kAfter =
      std::string(kSelect) +
      " AND (m.created_at, m.id) < (SELECT cur.created_at, cur.id FROM messages cur "
      "WHERE cur.id = ?3) ORDER BY m.created_at DESC, m.id DESC LIMIT ?2";
  return db_->read([&](db::Conn& c) -> Result<std::vector<Message>> {
    db::Stmt q = c.prepare(cursorID.empty() ? kFirst : kAfter);
    q.bind(1, userID).bind(2, limit);
    // kFirst has no ?3, so the cursor is bound for kAfter alone.
    if (!cursorID.empty()) q.bind(3, cursorID);
    std::vector<Message> out;
    while (q.next()) {
      Message m;
      m.ID = q.text(0);
      m.ChannelID = q.text(1);
      m.UserID = q.text(2);
      m.Content = q.text(3);
      auto created = parseDBTime(q.textView(4));
      if (!created) return Error{"message " + m.ID + ": unreadable created_at"};
      m.CreatedAt = *created;
      // A null updated_at leaves m.UpdatedAt at its default, whereas a value that is present but
      // unreadable fails the page.
      if (!q.isNull(5)) {
        auto updated = parseDBTime(q.textView(5));
        if (!updated) return Error{"message " + m.ID + ": unreadable updated_at"};
        m.UpdatedAt = *updated;
      }
      m.IsHidden = q.boolean(6);
      m.HiddenBy = q.optText(7);
      m.HiddenByPosition = q.i64(8);
      m.ChannelName = q.text(9);
      // Just the five selected columns are filled; other fields of the author keep their defaults
      // and must not be read as stored values.
      User a;
      a.ID = q.text(10);
      a.Username = q.text(11);
      a.DisplayName = q.text(12);
      a.PublicKey = q.text(13);
      a.AvatarURL = q.text(14);
      m.Author = std::move(a);
      out.push_back(std::move(m));
    }
    if (!q.status().ok()) return q.status().error();
    return out;
  });
}

}  // namespace zerv
