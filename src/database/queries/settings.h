// Run-time settings: a key-value table that overrides the configuration file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "database/database.h"
#include "util/result.h"

namespace zerv {

class SettingsQueries {
 public:
  explicit SettingsQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // The stored value, or defaultValue when the key is absent or the read fails.
  std::string Get(std::string_view key, std::string_view defaultValue) const;
  // Inserts the key or replaces its value.
  Status Set(std::string_view key, std::string_view value) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
