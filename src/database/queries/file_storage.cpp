/*
 * Keeps the records of the server file store: folders linked by parent_id and files linked by
 * folder_id, where null means the root. Queries run in lambdas given to the shared database
 * handle, with read for lookups, write for single changes and tx where rows are read and then
 * deleted. Rows become structs through two scan functions that rely on column order, and the
 * listing methods gather them with one shared loop. The deleting methods for files and folders
 * return stored names, because those can't be looked up once the rows are gone. Only records are
 * handled here, not the file contents.
 */
#include "database/queries/file_storage.h"

namespace zerv {

namespace {

constexpr std::string_view kURLPrefix = "/api/uploads/";

// scanFolder reads these columns by index, so a change of order here needs the same change there.
constexpr std::string_view kFolderColumns = "id, name, parent_id, creator_id, created_at";

Result<StorageFolder> scanFolder(const db::Stmt& q) {
  StorageFolder f;
  f.ID = q.text(0);
  f.Name = q.text(1);
  f.ParentID = q.optText(2);
  f.CreatorID = q.text(3);
  auto created = parseDBTime(q.textView(4));
  if (!created) return Error{"folder " + f.ID + ": unreadable created_at"};
  f.CreatedAt = *created;
  return f;
}

// Follows the column order of the SELECT in ListFiles, where column 7 is the joined username. The
// URL is not stored but built from the stored name: "ab.png" becomes "/api/uploads/ab.png".
Result<StorageFile> scanFile(const db::Stmt& q) {
  StorageFile f;
  f.ID = q.text(0);
  f.FolderID = q.optText(1);
  f.Name = q.text(2);
  f.Filepath = q.text(3);
  f.MimeType = q.text(4);
  f.Size = q.i64(5);
  f.UploaderID = q.text(6);
  f.Username = q.text(7);
  auto created = parseDBTime(q.textView(8));
  if (!created) return Error{"file " + f.ID + ": unreadable created_at"};
  f.CreatedAt = *created;
  f.URL = std::string(kURLPrefix) + f.Filepath;
  return f;
}

// Runs scan on each row and stops at the first one it rejects, returning that error instead of a
// shortened list. The status check after the loop does the same for a query that breaks off
// midway.
template <class T, class Scan>
Result<std::vector<T>> collect(db::Stmt& q, Scan scan) {
  std::vector<T> out;
  while (q.next()) {
    auto v = scan(q);
    if (!v) return v.status();
    out.push_back(std::move(*v));
  }
  if (!q.status().ok()) return q.status();
  return out;
}

}  // namespace

Status FileStorageQueries::CreateFolder(const StorageFolder& f) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO storage_folders (id, name, parent_id, creator_id) VALUES (?, ?, ?, ?)")
        .bindAll(f.ID, f.Name, f.ParentID, f.CreatorID)
        .run();
  });
}

Result<std::vector<StorageFolder>> FileStorageQueries::ListFolders(
    const std::optional<std::string>& parentID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<StorageFolder>> {
    // In SQL a comparison with NULL is not true for any row, so the root needs IS NULL instead of
    // "= ?". That form has no parameter, which is why the bind below depends on parentID too.
    std::string sql = "SELECT " + std::string(kFolderColumns) + " FROM storage_folders WHERE " +
                      (parentID ? "parent_id = ?" : "parent_id IS NULL") + " ORDER BY name";
    db::Stmt q = c.prepare(sql);
    if (parentID) q.bind(1, *parentID);
    return collect<StorageFolder>(q, scanFolder);
  });
}

Result<StorageFolder> FileStorageQueries::GetFolder(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<StorageFolder> {
    db::Stmt q =
        c.prepare("SELECT " + std::string(kFolderColumns) + " FROM storage_folders WHERE id = ?");
    q.bind(1, id);
    if (q.next()) return scanFolder(q);
    if (!q.status().ok()) return q.status();
    return Error::NotFound("folder not found");
  });
}

Status FileStorageQueries::RenameFolder(const std::string& id, const std::string& name) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE storage_folders SET name = ? WHERE id = ?").bindAll(name, id).run();
  });
}

Result<std::vector<std::string>> FileStorageQueries::DeleteFolder(const std::string& id) const {
  // The names are collected before the delete removes them, and the transaction makes sure that
  // they are the names of the rows deleted. Only files directly in the folder are touched; what
  // the header says of subfolders rests on the schema, as no statement here handles them.
  return db_->tx([&](db::Conn& c) -> Result<std::vector<std::string>> {
    db::Stmt q = c.prepare("SELECT filepath FROM storage_files WHERE folder_id = ?");
    q.bind(1, id);
    std::vector<std::string> stored;
    while (q.next()) stored.push_back(q.text(0));
    if (!q.status().ok()) return q.status();
    // Files go before the folder, while their folder_id still names it.
    if (Status s = c.prepare("DELETE FROM storage_files WHERE folder_id = ?").bind(1, id).run();
        !s.ok())
      return s;
    if (Status s = c.prepare("DELETE FROM storage_folders WHERE id = ?").bind(1, id).run(); !s.ok())
      return s;
    return stored;
  });
}

Result<FileStorageQueries::FolderDeletion> FileStorageQueries::DeleteOwnFolder(
    const std::string& id, const std::string& userID) const {
  return db_->tx([&](db::Conn& c) -> Result<FolderDeletion> {
    // The tree starts at the folder and keeps adding children of what it holds; UNION drops
    // repeats, so even a loop of parents ends. Creators are checked over the whole tree, uploaders
    // only in the folder itself. For u1, a subfolder made by u2 means refusal, but a file by u2
    // inside a subfolder of u1 does not.
    db::Stmt q = c.prepare(
        "WITH RECURSIVE tree(id) AS (SELECT id FROM storage_folders WHERE id = ?1 UNION "
        "SELECT f.id FROM storage_folders f JOIN tree t ON f.parent_id = t.id) "
        "SELECT EXISTS(SELECT 1 FROM storage_folders WHERE id IN (SELECT id FROM tree) AND "
        "creator_id <> ?2) OR EXISTS(SELECT 1 FROM storage_files WHERE folder_id = ?1 AND "
        "uploader_id <> ?2)");
    // Each numbered parameter appears more than once in the query but is bound once.
    q.bind(1, id);
    q.bind(2, userID);
    // This SELECT yields one row whatever the tables hold, so a missing row is treated as an
    // error. An unknown folder id gives an empty tree and is not refused; the deletes below then
    // match nothing.
    if (!q.next()) return q.status().ok() ? Error{"no row"} : q.status().error();
    FolderDeletion out;
    // Returned as a successful result with the flag set, before anything has been changed, so
    // callers have to look at refused and not only at the error.
    if (q.i64(0) != 0) {
      out.refused = true;
      return out;
    }
    db::Stmt files = c.prepare("SELECT filepath FROM storage_files WHERE folder_id = ?");
    files.bind(1, id);
    while (files.next()) out.stored.push_back(files.text(0));
    if (!files.status().ok()) return files.status();
    if (Status s = c.prepare("DELETE FROM storage_files WHERE folder_id = ?").bind(1, id).run();
        !s.ok())
      return s;
    if (Status s = c.prepare("DELETE FROM storage_folders WHERE id = ?").bind(1, id).run(); !s.ok())
      return s;
    return out;
  });
}

Result<std::string> FileStorageQueries::FileUploader(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<std::string> {
    db::Stmt q = c.prepare("SELECT uploader_id FROM storage_files WHERE id = ?");
    q.bind(1, id);
    if (q.next()) return q.text(0);
    if (!q.status().ok()) return q.status();
    return Error::NotFound("file not found");
  });
}

Status FileStorageQueries::CreateFile(const StorageFile& f) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO storage_files (id, folder_id, name, filepath, mime_type, size, "
            "uploader_id) VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bindAll(f.ID, f.FolderID, f.Name, f.Filepath, f.MimeType, f.Size, f.UploaderID)
        .run();
  });
}

// The LEFT JOIN keeps files whose uploader has no user record, and COALESCE gives those an empty
// username.
Result<std::vector<StorageFile>> FileStorageQueries::ListFiles(
    const std::optional<std::string>& folderID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<StorageFile>> {
    std::string sql =
        "SELECT f.id, f.folder_id, f.name, f.filepath, f.mime_type, f.size, f.uploader_id, "
        "COALESCE(u.username, ''), f.created_at FROM storage_files f "
        "LEFT JOIN users u ON u.id = f.uploader_id WHERE ";
    sql += folderID ? "f.folder_id = ?" : "f.folder_id IS NULL";
    sql += " ORDER BY f.name";
    db::Stmt q = c.prepare(sql);
    // Bound only when the text above contains the placeholder.
    if (folderID) q.bind(1, *folderID);
    return collect<StorageFile>(q, scanFile);
  });
}

// An id that matches no row changes nothing and is not reported as an error, as in RenameFolder.
Status FileStorageQueries::RenameFile(const std::string& id, const std::string& name) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE storage_files SET name = ? WHERE id = ?").bindAll(name, id).run();
  });
}

Status FileStorageQueries::MoveFile(const std::string& id,
                                    const std::optional<std::string>& folderID) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE storage_files SET folder_id = ? WHERE id = ?")
        .bindAll(folderID, id)
        .run();
  });
}

Result<std::string> FileStorageQueries::DeleteFile(const std::string& id) const {
  // Lookup and delete share a transaction so that the name returned is the one held by the row
  // that was deleted.
  return db_->tx([&](db::Conn& c) -> Result<std::string> {
    db::Stmt q = c.prepare("SELECT filepath FROM storage_files WHERE id = ?");
    q.bind(1, id);
    // Without this check a missing id would pass as a success, since a DELETE that matches no row
    // is no error.
    if (!q.next()) {
      if (!q.status().ok()) return q.status();
      return Error::NotFound("file not found");
    }
    std::string stored = q.text(0);
    if (Status s = c.prepare("DELETE FROM storage_files WHERE id = ?").bind(1, id).run(); !s.ok())
      return s;
    return stored;
  });
}

// A snapshot in no particular order. Files may be added or removed before a later deletion, so the
// list returned by DeleteFolder is the one that matches the rows it deleted.
Result<std::vector<std::string>> FileStorageQueries::GetFilesInFolder(
    const std::string& folderID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<std::string>> {
    db::Stmt q = c.prepare("SELECT filepath FROM storage_files WHERE folder_id = ?");
    q.bind(1, folderID);
    std::vector<std::string> out;
    while (q.next()) out.push_back(q.text(0));
    if (!q.status().ok()) return q.status();
    return out;
  });
}

}  // namespace zerv
