// The gallery: every message attachment of every channel, newest first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/storage.h"
#include "util/result.h"

namespace zerv {

class GalleryQueries {
 public:
  explicit GalleryQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Empty arguments are filters not given. `before` names a message: only
  // attachments of messages older by (created_at, id) come, so pages never
  // skip or repeat one; an unknown id gives nothing. Attachments of one
  // message come in the order they were stored, and a page never splits a
  // message: when `limit` ends inside one, the rest of its attachments come
  // too (the page is then longer than `limit`).
  Result<std::vector<GalleryItem>> ListMedia(const std::string& mimePrefix,
                                             const std::string& channelID,
                                             const std::string& userID, const std::string& before,
                                             int64_t limit) const;
  // File names containing `term` (lower-cased here; SQLite lowers the names'
  // ASCII letters), newest first.
  Result<std::vector<GalleryItem>> Search(const std::string& term, int64_t limit) const;

  // The statement ListMedia runs for these filters (for plan checks).
  static std::string ListMediaSQL(bool type, bool channel, bool user, bool before);
  static std::string SearchSQL();
  // The attachments of one message after a given one, for completing a page.
  static std::string RestOfMessageSQL(bool type);

 private:
  std::shared_ptr<db::DB> db_;
};

// Full Unicode lower-casing of UTF-8 text (simple case mapping); invalid
// bytes pass through unchanged.
std::string lowerUTF8(std::string_view s);

}  // namespace zerv
