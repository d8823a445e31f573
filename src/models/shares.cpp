/*
 * Writes shared directories, the permissions on them and their file index entries as JSON objects.
 * Members that may be left out are added under a test between the fixed ones, so a missing key
 * stands for an unset, empty or false value.
 */
#include "models/shares.h"

namespace zerv {

void writeJson(JsonWriter& w, const SharedDirectory& d) {
  w.beginObject()
      .member("id", d.ID)
      .member("owner_id", d.OwnerID)
      .member("path_hash", d.PathHash)
      .member("display_name", d.DisplayName)
      .member("is_active", d.IsActive)
      .member("max_file_size_mb", d.MaxFileSizeMB)
      .member("storage_quota_mb", d.StorageQuotaMB)
      .member("max_files_count", d.MaxFilesCount);
  if (d.ExpiresAt) w.member("expires_at", *d.ExpiresAt);
  w.member("created_at", d.CreatedAt);
  if (!d.OwnerName.empty()) w.member("owner_name", d.OwnerName);
  // The test has already settled the value, so the literal true is enough; a reader must take a
  // missing key as false.
  if (d.CanWrite) w.member("can_write", true);
  if (d.CanDelete) w.member("can_delete", true);
  w.endObject();
}

// The four flags are written even when false, unlike those of a shared directory, and grantee_id
// is written even when the optional holds nothing.
void writeJson(JsonWriter& w, const SharePermission& p) {
  w.beginObject()
      .member("id", p.ID)
      .member("directory_id", p.DirectoryID)
      .member("grantee_id", p.GranteeID)
      .member("can_read", p.CanRead)
      .member("can_write", p.CanWrite)
      .member("can_delete", p.CanDelete)
      .member("is_blocked", p.IsBlocked)
      .member("granted_at", p.GrantedAt);
  if (!p.GranteeName.empty()) w.member("grantee_name", p.GranteeName);
  w.endObject();
}

void writeJson(JsonWriter& w, const SharedFileEntry& e) {
  w.beginObject()
      .member("id", e.ID)
      .member("directory_id", e.DirectoryID)
      .member("relative_path", e.RelativePath)
      .member("file_name", e.FileName)
      .member("file_size", e.FileSize)
      .member("is_dir", e.IsDir);
  if (!e.FileHash.empty()) w.member("file_hash", e.FileHash);
  if (e.ModifiedAt) w.member("modified_at", *e.ModifiedAt);
  w.member("cached_at", e.CachedAt).endObject();
}

}  // namespace zerv
