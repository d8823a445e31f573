// Channels: the text and voice rooms of the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

class ChannelQueries {
 public:
  explicit ChannelQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, name, topic, type, position and category_id (null when none).
  Status Create(const Channel& ch) const;
  // A missing row is a NotFound error.
  Result<Channel> GetByID(const std::string& id) const;
  // Ordered by position, then name.
  Result<std::vector<Channel>> List() const;
  // Writes name, topic, type, position and category_id of the row with ch.ID.
  Status Update(const Channel& ch) const;
  // No error when the row does not exist.
  Status Delete(const std::string& id) const;
  // Highest position plus one; 0 for an empty table and when the query fails.
  int64_t NextPosition() const;
  // Sets each listed row's position to its index in `ids`, all or nothing.
  Status Reorder(const std::vector<std::string>& ids) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
