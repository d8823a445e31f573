/*
 * Stores and loads the attachment rows of messages. Both listings select through kSelect and turn
 * rows into values with scanAttachment, so the column order in the one and the indexes in the
 * other must change together. Create writes the same six columns but no URL, since that is derived
 * again on reading.
 */
#include "database/queries/attachments.h"

namespace zerv {

namespace {

Attachment scanAttachment(const db::Stmt& q) {
  Attachment a;
  a.ID = q.text(0);
  a.MessageID = q.text(1);
  a.Filepath = q.text(2);
  a.Filename = q.text(3);
  a.MimeType = q.text(4);
  a.Size = q.i64(5);
  // Not a column: a filepath of "x/y.png" gives "/api/uploads/x/y.png".
  a.URL = std::string(AttachmentQueries::kURLPrefix) + a.Filepath;
  return a;
}

constexpr std::string_view kSelect =
    "SELECT id, message_id, filepath, filename, mime_type, size FROM attachments";

}  // namespace

Status AttachmentQueries::Create(const Attachment& a) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO attachments (id, message_id, filepath, filename, mime_type, size) "
            "VALUES (?, ?, ?, ?, ?, ?)")
        .bindAll(a.ID, a.MessageID, a.Filepath, a.Filename, a.MimeType, a.Size)
        .run();
  });
}

Result<std::vector<Attachment>> AttachmentQueries::ListByMessageID(
    const std::string& messageID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<Attachment>> {
    db::Stmt q = c.prepare(std::string(kSelect) + " WHERE message_id = ? ORDER BY rowid");
    q.bind(1, messageID);
    std::vector<Attachment> out;
    while (q.next()) out.push_back(scanAttachment(q));
    // next() is false both after the last row and on a failure. Without this check a broken read
    // would pass for a shorter list.
    if (!q.status().ok()) return q.status();
    return out;
  });
}

Result<std::map<std::string, std::vector<Attachment>>> AttachmentQueries::ListByMessageIDs(
    const std::vector<std::string>& ids) const {
  using Out = std::map<std::string, std::vector<Attachment>>;
  // The text below starts with one placeholder, so it needs at least one id.
  if (ids.empty()) return Out{};
  std::string s(kSelect);
  s += " WHERE message_id IN (?";
  // Three ids give "IN (?,?,?)", matching the three binds below.
  for (size_t i = 1; i < ids.size(); ++i) s += ",?";
  s += ") ORDER BY message_id, rowid";
  return db_->read([&](db::Conn& c) -> Result<Out> {
    db::Stmt q = c.prepare(s);
    for (size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), ids[i]);
    Out out;
    while (q.next()) {
      Attachment a = scanAttachment(q);
      // The move takes place inside push_back, after out[] has read the key, so MessageID is still
      // intact there. A message without attachments gets no entry.
      out[a.MessageID].push_back(std::move(a));
    }
    if (!q.status().ok()) return q.status();
    return out;
  });
}

}  // namespace zerv
