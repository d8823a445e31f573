// Storage bounds run outside requests: the size clean-up and the hourly job.
#pragma once

#include <cstdint>
#include <string>

namespace zerv {

struct Deps;

// Sizes of the files directly in the uploads directory and in its "tmp"
// (unfinished uploads, counted as attachments), from listings that follow no
// symlink; entries whose size cannot be read count for nothing.
struct UploadsUsage {
  int64_t total = 0;
  int64_t attachments = 0;
  int64_t emojis = 0;
  int64_t icon = 0;
  int64_t avatars = 0;
  int64_t files = 0;
  bool listed = false;  // false: the directory could not be listed
};
UploadsUsage scanUploads(const std::string& dir);

// One pass of the clean-up by size: when the uploads directory holds more than
// the running limit, the messages carrying the 100 oldest attachments go.
void storageCleanupBySize(Deps& d);

// The hourly storage job: trimming when a history limit is set, then the
// clean-up by size when a size limit is set, both limits read afresh.
void runStorageJob(Deps& d);

}  // namespace zerv
