// File references of messages; the files themselves live in the uploads directory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

class AttachmentQueries {
 public:
  explicit AttachmentQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Where a stored file is served: this prefix followed by the stored path.
  static constexpr std::string_view kURLPrefix = "/api/uploads/";

  // Inserts id, message_id, filepath, filename, mime_type and size.
  Status Create(const Attachment& a) const;
  // One message's attachments in insertion order, with Filepath and URL filled.
  Result<std::vector<Attachment>> ListByMessageID(const std::string& messageID) const;
  // Attachments of many messages in one query, keyed by message id. An empty
  // list returns an empty map without touching the database.
  Result<std::map<std::string, std::vector<Attachment>>> ListByMessageIDs(
      const std::vector<std::string>& ids) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
