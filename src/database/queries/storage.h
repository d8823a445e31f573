// Storage bounds: history trimming and the removal of the oldest attachments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "util/result.h"

namespace zerv {

class StorageQueries {
 public:
  // Messages deleted per write transaction while trimming: small enough that
  // posting elsewhere never waits long for the writer.
  static constexpr int64_t kTrimBatch = 500;

  explicit StorageQueries(std::shared_ptr<db::DB> db, int64_t trimBatch = kTrimBatch)
      : db_(std::move(db)), trimBatch_(trimBatch) {}

  // What a trim removed before it ended. `status` holds the error that ended
  // it early; `paths` are the stored paths of the attachments of the messages
  // that are gone (those of every batch committed before a failure too).
  struct TrimOutcome {
    std::vector<std::string> paths;
    int64_t deleted = 0;
    Status status;
  };

  Result<std::vector<std::string>> AllChannelIDs() const;
  // Keeps the channel's `keepCount` newest messages by (created_at, id) and
  // every pinned one; deletes the rest, oldest first, a batch per transaction.
  TrimOutcome TrimChannelHistory(const std::string& channelID, int64_t keepCount) const;
  // Stored paths of the attachments of the oldest messages (all channels,
  // pinned and hidden ones included), at most `limit`.
  Result<std::vector<std::string>> OldestAttachmentPaths(int64_t limit) const;
  // Deletes every message that has an attachment stored at one of `paths`;
  // returns how many. An empty list does nothing.
  Result<int64_t> DeleteMessagesWithAttachments(const std::vector<std::string>& paths) const;

  // The statements of a trim and of the oldest-attachments lookup (for plan checks).
  static std::string_view BoundarySQL();
  static std::string_view TrimBatchSQL();
  static std::string_view OldestAttachmentsSQL();

 private:
  std::shared_ptr<db::DB> db_;
  int64_t trimBatch_;
};

}  // namespace zerv
