// Channel messages with their reply, pin and hide state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

class MessageQueries {
 public:
  explicit MessageQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  static constexpr int kDefaultPageSize = 50;
  static constexpr int kMaxPageSize = 100;
  // 1..100 stay, everything else becomes 50.
  static int ClampLimit(int64_t limit);

  // Inserts id, channel_id, user_id, content and reply_to_id (null when none).
  Status Create(const Message& m) const;
  // The message with its author (id, username, display_name, public_key,
  // avatar_url); no reply copy, attachments or reactions. Missing: NotFound.
  Result<Message> GetByID(const std::string& id) const;
  // One page of history, newest first, ordered by (created_at, id) so that
  // messages sharing a second keep a stable order. `before` (may be empty) is
  // the id of the last message of the previous page: only messages strictly
  // older in that order come back; an unknown `before` gives an empty page.
  // Hidden messages come back only to callers whose position is strictly
  // less than the hider's. Attachments and reactions are not filled.
  Result<std::vector<Message>> ListByChannel(const std::string& channelID,
                                             const std::string& before, int64_t limit,
                                             int64_t callerPosition) const;
  // Sets the content and updated_at to the database's current time.
  Status Update(const std::string& id, const std::string& content) const;
  Status Delete(const std::string& id) const;
  // pinned_by is cleared when unpinning.
  Status SetPinned(const std::string& id, bool pinned, const std::string& pinnedBy) const;
  // Pinned messages of the channel with their authors, newest first, hidden
  // ones included, no reply copy.
  Result<std::vector<Message>> ListPinned(const std::string& channelID) const;
  // The author's id; NotFound when the message does not exist.
  Result<std::string> GetOwnerID(const std::string& id) const;
  // hidden_by and hidden_by_position are cleared (null, 0) when unhiding.
  Status SetHidden(const std::string& id, bool hidden, const std::string& hiddenBy,
                   int64_t position) const;
  // Hides every message of the author that is not hidden yet; messages
  // already hidden keep their hider and position. Runs in batches.
  Status HideByUserID(const std::string& userID, const std::string& hiddenBy,
                      int64_t position) const;
  // Deletes every message of the author, in batches.
  Status DeleteByUserID(const std::string& userID) const;
  // Rows changed by one write of the per-author operations above.
  static constexpr int64_t kModerationBatch = 2000;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
