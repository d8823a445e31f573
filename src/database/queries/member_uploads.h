// Who wrote which file of the uploads directory, for the per-member upload
// quota: attachments and stored files (one row per stored name, whatever
// names it afterwards), together with the member's emoji and avatar.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "util/result.h"

namespace zerv {

struct MemberUsage {
  int64_t files = 0;      // uploads and stored files still on disk
  int64_t emojis = 0;     // emoji the member added
  std::string avatarURL;  // the member's avatar, whose file the caller measures
};

class MemberUploadQueries {
 public:
  explicit MemberUploadQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Records a file the member wrote (its name in the uploads directory).
  Status Record(const std::string& name, const std::string& userID, int64_t size) const;
  // Forgets files that are gone from the directory.
  Status Forget(const std::vector<std::string>& names) const;
  Result<MemberUsage> Usage(const std::string& userID) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
