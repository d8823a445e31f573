// JSON records of shares: the published directory, a right on it, and one
// entry of its file index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/models.h"

namespace zerv {

struct SharedDirectory {
  std::string ID;
  std::string OwnerID;
  std::string PathHash;
  std::string DisplayName;
  bool IsActive = true;
  int64_t MaxFileSizeMB = 0;  // 0 or less: no limit (likewise the next two)
  int64_t StorageQuotaMB = 0;
  int64_t MaxFilesCount = 0;
  std::optional<Time> ExpiresAt;  // omitted when none
  Time CreatedAt;
  std::string OwnerName;   // omitted when empty
  bool CanWrite = false;   // omitted when false; only in the accessible list
  bool CanDelete = false;  // omitted when false; only in the accessible list
};
void writeJson(JsonWriter& w, const SharedDirectory& d);

struct SharePermission {
  std::string ID;
  std::string DirectoryID;
  std::optional<std::string> GranteeID;  // null: the everyone-row
  bool CanRead = false;
  bool CanWrite = false;
  bool CanDelete = false;
  bool IsBlocked = false;
  Time GrantedAt;
  std::string GranteeName;  // omitted when empty
};
void writeJson(JsonWriter& w, const SharePermission& p);

struct SharedFileEntry {
  std::string ID;
  std::string DirectoryID;
  std::string RelativePath;
  std::string FileName;
  int64_t FileSize = 0;
  bool IsDir = false;
  std::string FileHash;            // omitted when empty
  std::optional<Time> ModifiedAt;  // omitted when none
  Time CachedAt;
};
void writeJson(JsonWriter& w, const SharedFileEntry& e);

}  // namespace zerv
