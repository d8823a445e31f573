/*
 * Stores shares, the rights granted on them and an index of their files, and turns rows into model
 * objects. Queries are built from shared column lists, and matching scan functions read the
 * columns by index; list methods pass such a function to collect. A permission row without a
 * grantee is the everyone-row, and a user's own row takes precedence over it wherever effective
 * rights are worked out. Checks or deletes that must hold together with later inserts run in a tx
 * callback, while single statements use read or write.
 */
#include "database/queries/shares.h"

namespace zerv {

namespace {

// The share's columns and its owner's name (empty when the user row is gone).
constexpr std::string_view kDirColumns =
    "d.id, d.owner_id, d.path_hash, d.display_name, d.is_active, d.max_file_size_mb, "
    "d.storage_quota_mb, d.max_files_count, d.expires_at, d.created_at, "
    "COALESCE(u.username, '')";
// Completes kDirColumns, which needs the aliases d and u. The left join keeps shares whose owner
// has no user row.
constexpr std::string_view kDirFrom =
    " FROM shared_directories d LEFT JOIN users u ON u.id = d.owner_id";

constexpr std::string_view kPermColumns =
    "p.id, p.directory_id, p.grantee_id, p.can_read, p.can_write, p.can_delete, p.is_blocked, "
    "p.granted_at";

constexpr std::string_view kFileColumns =
    "id, directory_id, relative_path, file_name, file_size, is_dir, file_hash, modified_at, "
    "cached_at";

// Indexes follow kDirColumns and end at 10, so a query may append columns of its own from 11 on,
// as ListAccessible does. A new shared column would shift those too.
Result<SharedDirectory> scanDirectory(const db::Stmt& q) {
  SharedDirectory d;
  d.ID = q.text(0);
  d.OwnerID = q.text(1);
  d.PathHash = q.text(2);
  d.DisplayName = q.text(3);
  d.IsActive = q.boolean(4);
  d.MaxFileSizeMB = q.i64(5);
  d.StorageQuotaMB = q.i64(6);
  d.MaxFilesCount = q.i64(7);
  // NULL leaves ExpiresAt unset. A value that is present but unreadable is an error, so it cannot
  // pass for a share without expiry.
  if (!q.isNull(8)) {
    auto t = parseDBTime(q.textView(8));
    if (!t) return Error{"share " + d.ID + ": unreadable expires_at"};
    d.ExpiresAt = *t;
  }
  auto created = parseDBTime(q.textView(9));
  if (!created) return Error{"share " + d.ID + ": unreadable created_at"};
  d.CreatedAt = *created;
  d.OwnerName = q.text(10);
  return d;
}

Result<SharePermission> scanPermission(const db::Stmt& q) {
  SharePermission p;
  p.ID = q.text(0);
  p.DirectoryID = q.text(1);
  // Empty for the everyone-row.
  p.GranteeID = q.optText(2);
  p.CanRead = q.boolean(3);
  p.CanWrite = q.boolean(4);
  p.CanDelete = q.boolean(5);
  p.IsBlocked = q.boolean(6);
  auto t = parseDBTime(q.textView(7));
  if (!t) return Error{"share permission " + p.ID + ": unreadable granted_at"};
  p.GrantedAt = *t;
  return p;
}

Result<SharedFileEntry> scanFile(const db::Stmt& q) {
  SharedFileEntry e;
  e.ID = q.text(0);
  e.DirectoryID = q.text(1);
  e.RelativePath = q.text(2);
  e.FileName = q.text(3);
  e.FileSize = q.i64(4);
  e.IsDir = q.boolean(5);
  e.FileHash = q.text(6);
  if (!q.isNull(7)) {
    auto t = parseDBTime(q.textView(7));
    if (!t) return Error{"share file " + e.ID + ": unreadable modified_at"};
    e.ModifiedAt = *t;
  }
  auto cached = parseDBTime(q.textView(8));
  if (!cached) return Error{"share file " + e.ID + ": unreadable cached_at"};
  e.CachedAt = *cached;
  return e;
}

// Keeps an absent time absent, so the column is written as NULL and scanDirectory or scanFile
// reads it back as unset.
std::optional<std::string> dbTime(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return formatDBLong(*t);
}

// One row that cannot be scanned fails the whole list, and so does a query error after some rows;
// callers get a complete list or an error.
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

// ---- directories ----

Result<bool> ShareQueries::CreateDirectory(const SharedDirectory& dir, int64_t ownerLimit) const {
  return db_->tx([&](db::Conn& c) -> Result<bool> {
    db::Stmt count = c.prepare("SELECT COUNT(*) FROM shared_directories WHERE owner_id = ?");
    count.bind(1, dir.OwnerID);
    if (!count.next()) {
      return count.status().ok() ? Error{"count returned no row"} : count.status().error();
    }
    // With a limit of 5, an owner holding 4 shares gets a fifth and one holding 5 gets false.
    // Switched-off shares count too, since the query does not look at is_active.
    if (count.i64(0) >= ownerLimit) return false;
    Status s = c.prepare(
                    "INSERT INTO shared_directories (id, owner_id, path_hash, display_name, "
                    "is_active, max_file_size_mb, storage_quota_mb, max_files_count, expires_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
                   .bindAll(dir.ID, dir.OwnerID, dir.PathHash, dir.DisplayName, dir.IsActive,
                            dir.MaxFileSizeMB, dir.StorageQuotaMB, dir.MaxFilesCount,
                            dbTime(dir.ExpiresAt))
                   .run();
    if (!s.ok()) return s;
    return true;
  });
}

Result<SharedDirectory> ShareQueries::GetDirectory(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<SharedDirectory> {
    db::Stmt q =
        c.prepare("SELECT " + std::string(kDirColumns) + std::string(kDirFrom) + " WHERE d.id = ?");
    q.bind(1, id);
    if (q.next()) return scanDirectory(q);
    if (!q.status().ok()) return q.status();
    return Error::NotFound("share not found");
  });
}

// Owner, path hash and creation time are not written, so changes to them in dir are ignored. An id
// that matches no row changes nothing and is not reported.
Status ShareQueries::UpdateDirectory(const SharedDirectory& dir) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "UPDATE shared_directories SET display_name = ?, is_active = ?, max_file_size_mb = ?, "
            "storage_quota_mb = ?, max_files_count = ?, expires_at = ? WHERE id = ?")
        .bindAll(dir.DisplayName, dir.IsActive, dir.MaxFileSizeMB, dir.StorageQuotaMB,
                 dir.MaxFilesCount, dbTime(dir.ExpiresAt), dir.ID)
        .run();
  });
}

Status ShareQueries::DeactivateDirectory(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE shared_directories SET is_active = 0 WHERE id = ?").bindAll(id).run();
  });
}

// Only the share's own row is named here; removing the rows that depend on it is left to the
// database.
Status ShareQueries::DeleteDirectory(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM shared_directories WHERE id = ?").bindAll(id).run();
  });
}

Result<std::vector<SharedDirectory>> ShareQueries::ListByOwner(const std::string& ownerID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<SharedDirectory>> {
    db::Stmt q = c.prepare("SELECT " + std::string(kDirColumns) + std::string(kDirFrom) +
                           " WHERE d.owner_id = ? ORDER BY d.created_at DESC, d.id DESC");
    q.bind(1, ownerID);
    return collect<SharedDirectory>(q, scanDirectory);
  });
}

Result<std::vector<SharedDirectory>> ShareQueries::ListAccessible(const std::string& userID) const {
  // The user's own row decides when it exists; otherwise the everyone-row's
  // read right alone. The effective row's write right counts only unblocked.
  return db_->read([&](db::Conn& c) -> Result<std::vector<SharedDirectory>> {
    // Each share is joined to at most two permission rows, the user's own (mine) and the
    // everyone-row (ev), so it appears once. An own row with can_read = 0 hides the share even if
    // everyone may read. With neither row, the comparison with NULL is not true and the share is
    // left out. Switched-off and expired shares are not filtered; callers have IsActive and
    // ExpiresAt to go by.
    db::Stmt q = c.prepare(
        "SELECT " + std::string(kDirColumns) +
        ", CASE WHEN mine.id IS NOT NULL THEN mine.can_write != 0 AND mine.is_blocked = 0 "
        "ELSE ev.can_write != 0 AND ev.is_blocked = 0 END, "
        "CASE WHEN mine.id IS NOT NULL THEN mine.can_delete != 0 AND mine.is_blocked = 0 "
        "ELSE ev.can_delete != 0 AND ev.is_blocked = 0 END" +
        std::string(kDirFrom) +
        " LEFT JOIN share_permissions mine ON mine.directory_id = d.id AND mine.grantee_id = ?1"
        " LEFT JOIN share_permissions ev ON ev.directory_id = d.id AND ev.grantee_id IS NULL"
        " WHERE d.owner_id != ?1 AND ("
        "   (mine.id IS NOT NULL AND mine.is_blocked = 0 AND mine.can_read != 0)"
        "   OR (mine.id IS NULL AND ev.can_read != 0))"
        " ORDER BY d.created_at DESC, d.id DESC");
    // The numbered parameter ?1 appears twice in the text but is bound once.
    q.bind(1, userID);
    return collect<SharedDirectory>(q, [](const db::Stmt& row) -> Result<SharedDirectory> {
      auto d = scanDirectory(row);
      if (!d) return d;
      // The two CASE columns come right after the eleven of kDirColumns. They are already cleared
      // for a blocked row, so CanWrite and CanDelete need no further check against the block flag.
      d->CanWrite = row.boolean(11);
      d->CanDelete = row.boolean(12);
      return d;
    });
  });
}

// ---- permissions ----

Status ShareQueries::SetPermission(const SharePermission& perm) const {
  // Rows with a grantee conflict on (directory_id, grantee_id); the
  // everyone-row on the partial unique index over rows without a grantee.
  constexpr std::string_view kInsert =
      "INSERT INTO share_permissions (id, directory_id, grantee_id, can_read, can_write, "
      "can_delete, is_blocked) VALUES (?, ?, ?, ?, ?, ?, ?) ";
  // The id is not among the updated columns. When a row already existed, perm.ID is therefore not
  // the id of the stored row unless the two were equal, and a caller that needs it has to read it
  // back.
  constexpr std::string_view kUpdate =
      " DO UPDATE SET can_read = excluded.can_read, can_write = excluded.can_write, "
      "can_delete = excluded.can_delete, is_blocked = excluded.is_blocked, "
      "granted_at = CURRENT_TIMESTAMP";
  // The everyone-row needs its own target because a unique index treats NULLs as distinct, so two
  // such rows would never conflict on (directory_id, grantee_id). The WHERE clause has to be there
  // for the partial index to be matched.
  const std::string sql = std::string(kInsert) +
                          (perm.GranteeID ? "ON CONFLICT (directory_id, grantee_id)"
                                          : "ON CONFLICT (directory_id) WHERE grantee_id IS NULL") +
                          std::string(kUpdate);
  return db_->write([&](db::Conn& c) {
    return c.prepare(sql)
        .bindAll(perm.ID, perm.DirectoryID, perm.GranteeID, perm.CanRead, perm.CanWrite,
                 perm.CanDelete, perm.IsBlocked)
        .run();
  });
}

Result<SharePermission> ShareQueries::GetPermission(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<SharePermission> {
    db::Stmt q = c.prepare("SELECT " + std::string(kPermColumns) +
                           " FROM share_permissions p WHERE p.id = ?");
    q.bind(1, id);
    if (q.next()) return scanPermission(q);
    if (!q.status().ok()) return q.status();
    return Error::NotFound("permission not found");
  });
}

Status ShareQueries::DeletePermission(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM share_permissions WHERE id = ?").bindAll(id).run();
  });
}

Result<std::vector<SharePermission>> ShareQueries::ListPermissions(
    const std::string& directoryID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<SharePermission>> {
    // IS NOT NULL gives 0 for the everyone-row and 1 for the others, which puts it first. The
    // rowid settles the order of grants made within the same second, as CURRENT_TIMESTAMP has no
    // finer steps.
    db::Stmt q = c.prepare("SELECT " + std::string(kPermColumns) +
                           ", COALESCE(u.username, '') FROM share_permissions p "
                           "LEFT JOIN users u ON u.id = p.grantee_id WHERE p.directory_id = ? "
                           "ORDER BY p.grantee_id IS NOT NULL, p.granted_at, p.rowid");
    q.bind(1, directoryID);
    return collect<SharePermission>(q, [](const db::Stmt& row) -> Result<SharePermission> {
      auto p = scanPermission(row);
      // Column 8 follows the eight of kPermColumns. The name is empty for the everyone-row and for
      // a grantee without a user row.
      if (p) p->GranteeName = row.text(8);
      return p;
    });
  });
}

Result<SharePermission> ShareQueries::GetEffectivePermission(const std::string& directoryID,
                                                             const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<SharePermission> {
    // IS NULL gives 0 for the user's own row, so it sorts ahead of the everyone-row and LIMIT 1
    // picks it. The rights of the two are not merged: an own row with no rights set still wins
    // over an everyone-row that allows reading. IsBlocked comes back as stored and is for the
    // caller to apply.
    db::Stmt q = c.prepare("SELECT " + std::string(kPermColumns) +
                           " FROM share_permissions p WHERE p.directory_id = ? AND "
                           "(p.grantee_id = ? OR p.grantee_id IS NULL) "
                           "ORDER BY p.grantee_id IS NULL LIMIT 1");
    q.bindAll(directoryID, userID);
    if (q.next()) return scanPermission(q);
    if (!q.status().ok()) return q.status();
    return Error::NotFound("permission not found");
  });
}

Result<ShareStats> ShareQueries::GetShareStats(const std::string& directoryID) const {
  return db_->read([&](db::Conn& c) -> Result<ShareStats> {
    // SUM over no rows is NULL, hence the COALESCE: a share with no indexed files, or an id that
    // does not exist, gives 0 and 0 and no error.
    db::Stmt q = c.prepare(
        "SELECT COALESCE(SUM(file_size), 0), COUNT(*) FROM shared_file_cache "
        "WHERE directory_id = ? AND is_dir = 0");
    q.bind(1, directoryID);
    if (!q.next()) return q.status().ok() ? Error{"stats returned no row"} : q.status().error();
    return ShareStats{q.i64(0), q.i64(1)};
  });
}

// ---- file index ----

Status ShareQueries::ReplaceFileCache(const std::string& directoryID,
                                      const std::vector<SharedFileEntry>& entries) const {
  // The old rows go first, so entries may reuse their ids and paths. An empty list simply clears
  // the index, and an error from any insert ends the transaction with the old index in place.
  return db_->tx([&](db::Conn& c) -> Status {
    if (Status s = c.prepare("DELETE FROM shared_file_cache WHERE directory_id = ?")
                       .bindAll(directoryID)
                       .run();
        !s.ok())
      return s;
    // Prepared once and reset for each entry, which avoids parsing the same SQL for every file.
    db::Stmt ins = c.prepare(
        "INSERT INTO shared_file_cache (id, directory_id, relative_path, file_name, file_size, "
        "is_dir, file_hash, modified_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (const SharedFileEntry& e : entries) {
      Status s = ins.reset()
                     .bindAll(e.ID, directoryID, e.RelativePath, e.FileName, e.FileSize, e.IsDir,
                              e.FileHash, dbTime(e.ModifiedAt))
                     .run();
      if (!s.ok()) return s;
    }
    return {};
  });
}

Result<std::vector<SharedFileEntry>> ShareQueries::ListFiles(const std::string& directoryID,
                                                             const std::string& path) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<SharedFileEntry>> {
    // The exact match keeps deeper levels out: asking for docs does not return entries whose
    // relative_path is docs/old. Since is_dir is 1 for folders, DESC puts them first, and the id
    // makes the order of equal names repeatable.
    db::Stmt q = c.prepare("SELECT " + std::string(kFileColumns) +
                           " FROM shared_file_cache WHERE directory_id = ? AND relative_path = ? "
                           "ORDER BY is_dir DESC, file_name COLLATE BINARY, id");
    q.bindAll(directoryID, path);
    return collect<SharedFileEntry>(q, scanFile);
  });
}

Result<SharedFileEntry> ShareQueries::GetFile(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<SharedFileEntry> {
    db::Stmt q =
        c.prepare("SELECT " + std::string(kFileColumns) + " FROM shared_file_cache WHERE id = ?");
    q.bind(1, id);
    if (q.next()) return scanFile(q);
    if (!q.status().ok()) return q.status();
    return Error::NotFound("file not found");
  });
}

Status ShareQueries::DeleteFileEntry(const std::string& directoryID,
                                     const std::string& relativePath,
                                     const std::string& fileName) const {
  return db_->write([&](db::Conn& c) -> Status {
    Status s = c.prepare(
                    "DELETE FROM shared_file_cache WHERE directory_id = ? AND relative_path = ? "
                    "AND file_name = ?")
                   .bindAll(directoryID, relativePath, fileName)
                   .run();
    if (!s.ok()) return s;
    // A DELETE that matches nothing still succeeds, so the row count is what reveals a missing
    // entry. It is read in the same callback, right after the statement it refers to.
    if (c.changes() == 0) return Error::NotFound("file not found in cache");
    return {};
  });
}

}  // namespace zerv
