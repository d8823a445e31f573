// Backups of a running server: the database through SQLite's online backup
// (a consistent snapshot, unlike a file copy of a live WAL database) and the
// uploads directory around it, and the restore of such a backup.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace zerv::ops {

struct BackupSummary {
  int64_t databaseBytes = 0;
  int64_t uploadFiles = 0;
};

// Writes the backup to `dest` (which must not exist yet): dest/zerv.db and
// dest/uploads/. The work happens in "<dest>.partial", renamed at the end, so
// a backup that failed half-way never looks complete.
//
// Uploads are copied before and again after the database snapshot: files
// are written before the rows that name them, so every file the snapshot
// refers to is in the copy unless it was deleted during the backup itself.
// Unfinished uploads ("tmp") are left out.
Result<BackupSummary> CreateBackup(const std::string& dbPath, const std::string& uploadsDir,
                                   const std::string& dest);

// Restores a backup made by CreateBackup into the database path and uploads
// directory of a configuration. The server must not be running on them. An
// existing non-empty database is replaced only with `force`.
Result<BackupSummary> RestoreBackup(const std::string& src, const std::string& dbPath,
                                    const std::string& uploadsDir, bool force);

}  // namespace zerv::ops
