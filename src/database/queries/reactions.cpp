/*
 * Records which user put which emoji on which message, and gathers the reactions of many messages
 * in one query. Add, Remove and Exists work on a single (message, user, emoji) triple.
 * ListByMessageIDs lets SQLite group the rows by message and emoji, then splits the joined user
 * ids back into a list for each group.
 */
#include "database/queries/reactions.h"

namespace zerv {

Status ReactionQueries::Add(const std::string& messageID, const std::string& userID,
                            const std::string& emoji) const {
  return db_->write([&](db::Conn& c) {
    // A row that collides with a uniqueness rule of the table is skipped without an error, so the
    // status does not tell whether anything was added.
    return c
        .prepare("INSERT OR IGNORE INTO reactions (message_id, user_id, emoji) VALUES (?, ?, ?)")
        .bindAll(messageID, userID, emoji)
        .run();
  });
}

Status ReactionQueries::Remove(const std::string& messageID, const std::string& userID,
                               const std::string& emoji) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM reactions WHERE message_id = ? AND user_id = ? AND emoji = ?")
        .bindAll(messageID, userID, emoji)
        .run();
  });
}

Result<bool> ReactionQueries::Exists(const std::string& messageID, const std::string& userID,
                                     const std::string& emoji) const {
  return db_->read([&](db::Conn& c) -> Result<bool> {
    db::Stmt q =
        c.prepare("SELECT 1 FROM reactions WHERE message_id = ? AND user_id = ? AND emoji = ?");
    q.bindAll(messageID, userID, emoji);
    if (q.next()) return true;
    if (!q.status().ok()) return q.status();
    return false;
  });
}

Result<std::map<std::string, std::vector<Reaction>>> ReactionQueries::ListByMessageIDs(
    const std::vector<std::string>& ids) const {
  using Out = std::map<std::string, std::vector<Reaction>>;
  // The statement below starts with one placeholder, so it needs at least one id.
  if (ids.empty()) return Out{};
  // Emoji in the order they were first used on each message.
  std::string s =
      "SELECT message_id, emoji, COUNT(*), GROUP_CONCAT(user_id) FROM reactions "
      "WHERE message_id IN (?";
  // Only placeholders are appended, three ids giving "?,?,?"; the ids themselves are bound later.
  for (size_t i = 1; i < ids.size(); ++i) s += ",?";
  s += ") GROUP BY message_id, emoji ORDER BY message_id, MIN(rowid)";
  return db_->read([&](db::Conn& c) -> Result<Out> {
    db::Stmt q = c.prepare(s);
    for (size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), ids[i]);
    Out out;
    while (q.next()) {
      Reaction r;
      r.MessageID = q.text(0);
      r.Emoji = q.text(1);
      r.Count = q.i64(2);
      std::string_view users = q.textView(3);
      // GROUP_CONCAT joins with commas, so an id must not contain one. For "u1,u2" start goes 0,
      // 3, 6: the last piece ends at the text's end, and 6 is past the length of 5, which stops
      // the loop.
      for (size_t start = 0; start <= users.size();) {
        size_t comma = users.find(',', start);
        if (comma == std::string_view::npos) comma = users.size();
        r.UserIDs.emplace_back(users.substr(start, comma - start));
        start = comma + 1;
      }
      // Messages without reactions get no entry in the map, so callers must allow for a missing
      // key.
      out[r.MessageID].push_back(std::move(r));
    }
    if (!q.status().ok()) return q.status();
    return out;
  });
}

}  // namespace zerv
