// Custom emoji: one row per picture in the uploads directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/json.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv {

struct Emoji {
  std::string ID;
  std::string Name;
  std::string Filepath;  // stored name in the uploads directory; never sent
  std::string MimeType;
  int64_t Size = 0;
  std::string URL;
  std::string UploaderID;
  Time CreatedAt;
};
void writeJson(JsonWriter& w, const Emoji& e);

class EmojiQueries {
 public:
  explicit EmojiQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, name, filepath, mime_type, size and uploader_id.
  Status Create(const Emoji& e) const;
  Result<Emoji> GetByID(const std::string& id) const;
  // All emoji, oldest first.
  Result<std::vector<Emoji>> List() const;
  Status Delete(const std::string& id) const;
  // Case-sensitive.
  Result<bool> NameExists(const std::string& name) const;

 private:
  std::shared_ptr<db::DB> db_;
};

// Whether any attachment row or server-storage record still names a stored
// file (by its name in the uploads directory or by the path as stored).
class UploadQueries {
 public:
  explicit UploadQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  Result<bool> IsReferenced(const std::string& name, const std::string& stored) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
