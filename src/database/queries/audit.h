// The audit log: who did what, newest first per actor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

class AuditLogQueries {
 public:
  explicit AuditLogQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, user_id, action, target_type, target_id and details;
  // created_at comes from the database.
  Status Create(const AuditLogEntry& e) const;
  // The actor's entries, newest first, with the actor's username and avatar.
  // A limit outside 1..100 becomes 50. A non-empty cursor continues after
  // that entry; an unknown cursor gives an empty list.
  Result<std::vector<AuditLogEntry>> ListByUser(const std::string& userID,
                                                const std::string& cursorID, int limit) const;
  // The user's channel messages, newest first, paged like ListByUser by
  // (created_at, id), with the channel's name and the author (id, username,
  // display_name, public_key, avatar_url). Messages whose author or channel
  // row is missing are left out. Attachments are not filled.
  Result<std::vector<Message>> ListUserMessages(const std::string& userID,
                                                const std::string& cursorID, int limit) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
