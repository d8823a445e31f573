// Channel categories: named, coloured groups in the channel list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

class CategoryQueries {
 public:
  explicit CategoryQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, name, color and position.
  Status Create(const ChannelCategory& cat) const;
  // A missing row is a NotFound error.
  Result<ChannelCategory> GetByID(const std::string& id) const;
  // Ordered by position, then name.
  Result<std::vector<ChannelCategory>> List() const;
  // Writes name, color and position of the row with cat.ID.
  Status Update(const ChannelCategory& cat) const;
  // No error when the row does not exist; its channels lose the category.
  Status Delete(const std::string& id) const;
  // Highest position plus one; 0 for an empty table and when the query fails.
  int64_t NextPosition() const;
  // Sets each listed row's position to its index in `ids`, all or nothing.
  Status Reorder(const std::vector<std::string>& ids) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
