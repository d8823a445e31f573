/*
 * Stores and reads the rows of custom emoji, and tells whether attachment or storage rows still
 * name an uploaded file. Both emoji reads share one column list and one row reader, which also
 * builds the public URL. Only database rows are handled here; the picture files are left alone.
 */
#include "database/queries/emojis.h"

#include "uploads/files.h"

namespace zerv {

void writeJson(JsonWriter& w, const Emoji& e) {
  w.beginObject()
      .member("id", e.ID)
      .member("name", e.Name)
      .member("mime_type", e.MimeType)
      .member("size", e.Size)
      .member("url", e.URL)
      .member("uploader_id", e.UploaderID)
      .member("created_at", e.CreatedAt)
      .endObject();
}

namespace {

// scanEmoji reads these columns by position, so the two change together. Callers append their own
// WHERE or ORDER BY.
constexpr std::string_view kSelect =
    "SELECT id, name, filepath, mime_type, size, uploader_id, created_at FROM emojis";

Result<Emoji> scanEmoji(const db::Stmt& q) {
  Emoji e;
  e.ID = q.text(0);
  e.Name = q.text(1);
  e.Filepath = q.text(2);
  e.MimeType = q.text(3);
  e.Size = q.i64(4);
  e.UploaderID = q.text(5);
  // The URL is not a column: it is rebuilt on each read from the prefix and the stored name.
  e.URL = std::string(kUploadsURLPrefix) + e.Filepath;
  auto created = parseDBTime(q.textView(6));
  if (!created) return Error{"emojis.created_at is not a time: " + q.text(6)};
  e.CreatedAt = *created;
  return e;
}

}  // namespace

Status EmojiQueries::Create(const Emoji& e) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO emojis (id, name, filepath, mime_type, size, uploader_id) "
            "VALUES (?, ?, ?, ?, ?, ?)")
        .bindAll(e.ID, e.Name, e.Filepath, e.MimeType, e.Size, e.UploaderID)
        .run();
  });
}

Result<Emoji> EmojiQueries::GetByID(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<Emoji> {
    db::Stmt q = c.prepare(std::string(kSelect) + " WHERE id = ?");
    q.bind(1, id);
    if (!q.next()) {
      if (!q.status()) return q.status().error();
      return Error::NotFound("emoji not found");
    }
    return scanEmoji(q);
  });
}

Result<std::vector<Emoji>> EmojiQueries::List() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<Emoji>> {
    // Insertion order settles ties between emoji with the same created_at.
    db::Stmt q = c.prepare(std::string(kSelect) + " ORDER BY created_at ASC, rowid ASC");
    std::vector<Emoji> out;
    while (q.next()) {
      auto e = scanEmoji(q);
      if (!e) return e.error();
      out.push_back(std::move(*e));
    }
    if (!q.status().ok()) return q.status();
    return out;
  });
}

// Succeeds even if no row matches. The stored file name goes with the row, so a caller that needs
// it must read the emoji first.
Status EmojiQueries::Delete(const std::string& id) const {
  return db_->write(
      [&](db::Conn& c) { return c.prepare("DELETE FROM emojis WHERE id = ?").bindAll(id).run(); });
}

Result<bool> EmojiQueries::NameExists(const std::string& name) const {
  return db_->read([&](db::Conn& c) -> Result<bool> {
    db::Stmt q = c.prepare("SELECT 1 FROM emojis WHERE name = ? LIMIT 1");
    q.bind(1, name);
    if (q.next()) return true;
    // Keeps a failed query from being taken for a free name.
    if (!q.status()) return q.status().error();
    return false;
  });
}

// Both spellings are tested against both tables, since a row may hold either one.
Result<bool> UploadQueries::IsReferenced(const std::string& name, const std::string& stored) const {
  return db_->read([&](db::Conn& c) -> Result<bool> {
    db::Stmt q = c.prepare(
        "SELECT EXISTS(SELECT 1 FROM attachments WHERE filepath IN (?1, ?2)) OR "
        "EXISTS(SELECT 1 FROM storage_files WHERE filepath IN (?1, ?2))");
    q.bind(1, name);
    q.bind(2, stored);
    // A SELECT of EXISTS yields exactly one row, 0 or 1, so having none is an error and not the
    // answer "unreferenced".
    if (!q.next()) return q.status().ok() ? Error{"no row"} : q.status().error();
    return q.i64(0) != 0;
  });
}

}  // namespace zerv
