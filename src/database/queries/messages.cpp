/*
 * Stores channel messages and reads them back with their author, and for history pages also with a
 * short copy of the message replied to. The SELECT statements are glued together from shared
 * fragments whose column order scanMessage and scanReply depend on. ListByChannel is the only
 * reader that applies the hide rule; GetByID, ListPinned and GetOwnerID return hidden messages as
 * well. Single changes are one write each, while the per-author operations loop over batches until
 * one comes back short.
 */
#include "database/queries/messages.h"

namespace zerv {

namespace {

// The message, its author, and (left-joined) the replied message with its author.
constexpr std::string_view kSelect =
    "SELECT m.id, m.channel_id, m.user_id, m.content, m.reply_to_id, m.created_at, "
    "m.updated_at, m.is_pinned, m.pinned_by, m.is_hidden, m.hidden_by, m.hidden_by_position, "
    "u.id, u.username, u.display_name, u.public_key, u.avatar_url";
// Must directly follow kSelect, whose 17 columns take indexes 0 to 16; scanReply reads these six
// as 17 to 22.
constexpr std::string_view kReplyColumns =
    ", r.id, r.content, ru.id, ru.username, ru.display_name, ru.avatar_url";
// An inner join, so a message without a users row for its author is not returned.
constexpr std::string_view kFrom = " FROM messages m JOIN users u ON u.id = m.user_id";
// Left joins, so a message that replies to nothing, or to a message that no longer exists, still
// appears.
constexpr std::string_view kReplyJoin =
    " LEFT JOIN messages r ON r.id = m.reply_to_id LEFT JOIN users ru ON ru.id = r.user_id";

// A hidden message stays visible only to callers who outrank its hider.
constexpr std::string_view kVisible = " AND (m.is_hidden = 0 OR ?2 < m.hidden_by_position)";

std::string sql(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// Parameters are numbered because kVisible refers to ?2 wherever it is inserted: ?1 is the
// channel, ?2 the caller's position, ?3 the page size. The string is built once, on first use.
const std::string& pageSQL() {
  static const std::string s =
      sql({kSelect, kReplyColumns, kFrom, kReplyJoin, " WHERE m.channel_id = ?1", kVisible,
           " ORDER BY m.created_at DESC, m.id DESC LIMIT ?3"});
  return s;
}

// The pair (created_at, id) is the cursor: ids break ties inside one second,
// so no message is skipped or repeated between pages.
const std::string& pageBeforeSQL() {
  // Row values compare the time first and the id second. After a cursor at 12:00:05 with id "b",
  // the message "a" of the same second still follows, and so does anything from 12:00:04. If the
  // cursor row is gone the subquery is NULL, the comparison is never true and the page is empty.
  static const std::string s =
      sql({kSelect, kReplyColumns, kFrom, kReplyJoin, " WHERE m.channel_id = ?1", kVisible,
           " AND (m.created_at, m.id) < (SELECT c.created_at, c.id FROM messages c WHERE c.id = ?4)"
           " ORDER BY m.created_at DESC, m.id DESC LIMIT ?3"});
  return s;
}

// Reads columns 0 to 16 in the order of kSelect and leaves ReplyTo alone, so it serves queries
// with and without the reply columns.
Result<Message> scanMessage(const db::Stmt& q) {
  Message m;
  m.ID = q.text(0);
  m.ChannelID = q.text(1);
  m.UserID = q.text(2);
  m.Content = q.text(3);
  m.ReplyToID = q.optText(4);
  auto created = parseDBTime(q.textView(5));
  if (!created) return Error{"message " + m.ID + ": unreadable created_at"};
  m.CreatedAt = *created;
  // NULL is a valid state here and leaves UpdatedAt as it was initialised, whereas text that
  // cannot be parsed is an error.
  if (!q.isNull(6)) {
    auto updated = parseDBTime(q.textView(6));
    if (!updated) return Error{"message " + m.ID + ": unreadable updated_at"};
    m.UpdatedAt = *updated;
  }
  m.IsPinned = q.boolean(7);
  m.PinnedBy = q.optText(8);
  m.IsHidden = q.boolean(9);
  m.HiddenBy = q.optText(10);
  m.HiddenByPosition = q.i64(11);
  User author;
  author.ID = q.text(12);
  author.Username = q.text(13);
  author.DisplayName = q.text(14);
  author.PublicKey = q.text(15);
  author.AvatarURL = q.text(16);
  m.Author = std::move(author);
  return m;
}

// The short reply copy: id, content and the author without the public key;
// every other member keeps its empty value.
void scanReply(const db::Stmt& q, Message& m) {
  // The left join found no message. ReplyToID may still be set in that case, so readers must not
  // assume that ReplyTo is set along with it.
  if (q.isNull(17)) return;
  auto r = std::make_shared<Message>();
  r->ID = q.text(17);
  r->Content = q.text(18);
  // A reply whose author has no users row keeps its text and goes without an author.
  if (!q.isNull(19)) {
    User a;
    a.ID = q.text(19);
    a.Username = q.text(20);
    a.DisplayName = q.text(21);
    a.AvatarURL = q.text(22);
    r->Author = std::move(a);
  }
  m.ReplyTo = std::move(r);
}

}  // namespace

int MessageQueries::ClampLimit(int64_t limit) {
  // The range is tested before the narrowing cast. Values outside it are not moved to the nearest
  // end: 101 becomes 50, not 100.
  return limit >= 1 && limit <= kMaxPageSize ? static_cast<int>(limit) : kDefaultPageSize;
}

Status MessageQueries::Create(const Message& m) const {
  std::optional<std::string> replyTo;
  // An empty id is stored as NULL, the same as no reply.
  if (m.ReplyToID && !m.ReplyToID->empty()) replyTo = m.ReplyToID;
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO messages (id, channel_id, user_id, content, reply_to_id) "
            "VALUES (?, ?, ?, ?, ?)")
        .bindAll(m.ID, m.ChannelID, m.UserID, m.Content, replyTo)
        .run();
  });
}

Result<Message> MessageQueries::GetByID(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<Message> {
    static const std::string s = sql({kSelect, kFrom, " WHERE m.id = ?"});
    db::Stmt q = c.prepare(s);
    q.bind(1, id);
    if (q.next()) return scanMessage(q);
    if (!q.status().ok()) return q.status();
    return Error::NotFound("message not found");
  });
}

Result<std::vector<Message>> MessageQueries::ListByChannel(const std::string& channelID,
                                                           const std::string& before, int64_t limit,
                                                           int64_t callerPosition) const {
  const int n = ClampLimit(limit);
  return db_->read([&](db::Conn& c) -> Result<std::vector<Message>> {
    // The choice of statement and the binding of ?4 below depend on the same test, because pageSQL
    // has no fourth parameter.
    db::Stmt q = c.prepare(before.empty() ? pageSQL() : pageBeforeSQL());
    q.bind(1, channelID).bind(2, callerPosition).bind(3, n);
    if (!before.empty()) q.bind(4, before);
    std::vector<Message> out;
    out.reserve(static_cast<size_t>(n));
    while (q.next()) {
      auto m = scanMessage(q);
      if (!m) return m.status();
      // Valid only because both page statements include kReplyColumns; the selects of GetByID and
      // ListPinned end at column 16.
      scanReply(q, *m);
      out.push_back(std::move(*m));
    }
    if (!q.status().ok()) return q.status();
    return out;
  });
}

Status MessageQueries::Update(const std::string& id, const std::string& content) const {
  return db_->write([&](db::Conn& c) {
    // created_at is untouched, so an edited message keeps its place in the history and cursors
    // stay valid.
    return c.prepare("UPDATE messages SET content = ?, updated_at = datetime('now') WHERE id = ?")
        .bindAll(content, id)
        .run();
  });
}

Status MessageQueries::Delete(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM messages WHERE id = ?").bindAll(id).run();
  });
}

Status MessageQueries::SetPinned(const std::string& id, bool pinned,
                                 const std::string& pinnedBy) const {
  std::optional<std::string> by;
  // Left empty when unpinning, which writes NULL whatever pinnedBy the caller passed.
  if (pinned) by = pinnedBy;
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE messages SET is_pinned = ?, pinned_by = ? WHERE id = ?")
        .bindAll(pinned, by, id)
        .run();
  });
}

Result<std::vector<Message>> MessageQueries::ListPinned(const std::string& channelID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<Message>> {
    static const std::string s =
        sql({kSelect, kFrom,
             " WHERE m.channel_id = ? AND m.is_pinned = 1 ORDER BY m.created_at DESC, m.id DESC"});
    db::Stmt q = c.prepare(s);
    q.bind(1, channelID);
    std::vector<Message> out;
    while (q.next()) {
      auto m = scanMessage(q);
      if (!m) return m.status();
      out.push_back(std::move(*m));
    }
    if (!q.status().ok()) return q.status();
    return out;
  });
}

Result<std::string> MessageQueries::GetOwnerID(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<std::string> {
    // Reads the messages table alone, so unlike GetByID it also answers when the author has no
    // users row.
    db::Stmt q = c.prepare("SELECT user_id FROM messages WHERE id = ?");
    q.bind(1, id);
    if (q.next()) return q.text(0);
    if (!q.status().ok()) return q.status();
    return Error::NotFound("message not found");
  });
}

Status MessageQueries::SetHidden(const std::string& id, bool hidden, const std::string& hiddenBy,
                                 int64_t position) const {
  std::optional<std::string> by;
  if (hidden) by = hiddenBy;
  // The position has no meaning once is_hidden is 0, so it is reset together with the hider.
  const int64_t pos = hidden ? position : 0;
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "UPDATE messages SET is_hidden = ?, hidden_by = ?, hidden_by_position = ? "
            "WHERE id = ?")
        .bindAll(hidden, by, pos, id)
        .run();
  });
}

// Per-author moderation touches one bounded batch per write, so a member
// with a very long history never holds the writer for long and other writes
// get their turn between batches.
Status MessageQueries::HideByUserID(const std::string& userID, const std::string& hiddenBy,
                                    int64_t position) const {
  // Every pass takes rows out of the is_hidden = 0 set, so the loop makes progress. With 5000
  // visible messages the passes change 2000, 2000 and 1000 rows and the last ends it; with exactly
  // 4000 a third pass changes none.
  for (;;) {
    int64_t changed = 0;
    Status st = db_->write([&](db::Conn& c) -> Status {
      // Messages already hidden keep their hider and rank: a bulk hide must
      // never make a higher-ranked moderator's hide visible to more members.
      Status s = c.prepare(
                      "UPDATE messages SET is_hidden = 1, hidden_by = ?, hidden_by_position = ? "
                      "WHERE rowid IN (SELECT rowid FROM messages WHERE user_id = ? AND "
                      "is_hidden = 0 LIMIT ?)")
                     .bindAll(hiddenBy, position, userID, kModerationBatch)
                     .run();
      // Read inside the same callback, while the connection still reports on this statement and no
      // other write has come between.
      changed = c.changes();
      return s;
    });
    // Batches already done are not undone here. Calling again after a failure carries on with the
    // messages that are still visible.
    if (!st.ok()) return st;
    if (changed < kModerationBatch) return {};
  }
}

Status MessageQueries::DeleteByUserID(const std::string& userID) const {
  // The same batch loop as HideByUserID, but without a hidden filter: deleted rows drop out of the
  // selection by themselves, and hidden messages go too.
  for (;;) {
    int64_t changed = 0;
    Status st = db_->write([&](db::Conn& c) -> Status {
      Status s = c.prepare(
                      "DELETE FROM messages WHERE rowid IN (SELECT rowid FROM messages "
                      "WHERE user_id = ? LIMIT ?)")
                     .bindAll(userID, kModerationBatch)
                     .run();
      changed = c.changes();
      return s;
    });
    if (!st.ok()) return st;
    if (changed < kModerationBatch) return {};
  }
}

}  // namespace zerv
