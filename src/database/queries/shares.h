// Shares: published directories, the rights on them and their file index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/database.h"
#include "models/shares.h"
#include "util/result.h"

namespace zerv {

struct ShareStats {
  int64_t TotalSize = 0;   // bytes of the indexed files
  int64_t FilesCount = 0;  // folders not counted
};

class ShareQueries {
 public:
  explicit ShareQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // ---- directories and permissions ----

  // Inserts the share unless its owner already has `ownerLimit` shares or more;
  // counting and inserting are one transaction, so concurrent creations cannot
  // pass the limit together. False (and nothing written) when the limit is reached.
  Result<bool> CreateDirectory(const SharedDirectory& dir, int64_t ownerLimit) const;
  // With owner_name; a missing share is a NotFound error.
  Result<SharedDirectory> GetDirectory(const std::string& id) const;
  // Writes display_name, is_active, the three limits and expires_at of dir.ID.
  Status UpdateDirectory(const SharedDirectory& dir) const;
  // Switches the share off (expiry), leaving every other column as it is.
  Status DeactivateDirectory(const std::string& id) const;
  // Its permissions and index go with it.
  Status DeleteDirectory(const std::string& id) const;
  // With owner_name, newest first.
  Result<std::vector<SharedDirectory>> ListByOwner(const std::string& ownerID) const;
  // Other owners' shares the user may see, newest first, each carrying the
  // user's effective write and delete rights (never those of a blocked row).
  Result<std::vector<SharedDirectory>> ListAccessible(const std::string& userID) const;

  // Inserts the row, or replaces the four flags of the share's row for the
  // same grantee (one everyone-row at most) and sets its granted_at to now,
  // keeping that row's id.
  Status SetPermission(const SharePermission& perm) const;
  // Without grantee_name; NotFound when absent.
  Result<SharePermission> GetPermission(const std::string& id) const;
  Status DeletePermission(const std::string& id) const;
  // With grantee_name: the everyone-row first, then oldest grant first.
  Result<std::vector<SharePermission>> ListPermissions(const std::string& directoryID) const;
  // The user's own row, else the everyone-row; NotFound when neither exists.
  Result<SharePermission> GetEffectivePermission(const std::string& directoryID,
                                                 const std::string& userID) const;
  // Size sum and number of the indexed entries that are files.
  Result<ShareStats> GetShareStats(const std::string& directoryID) const;

  // ---- file index ----

  // Replaces the share's whole index in one transaction: readers see the old
  // index or the new one, never a mix; on failure the old one stays.
  Status ReplaceFileCache(const std::string& directoryID,
                          const std::vector<SharedFileEntry>& entries) const;
  // Entries whose relative_path equals `path` exactly: folders first, then by
  // file_name in byte order.
  Result<std::vector<SharedFileEntry>> ListFiles(const std::string& directoryID,
                                                 const std::string& path) const;
  // NotFound when absent.
  Result<SharedFileEntry> GetFile(const std::string& id) const;
  // NotFound when no row had exactly these three values.
  Status DeleteFileEntry(const std::string& directoryID, const std::string& relativePath,
                         const std::string& fileName) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
