// Direct-message conversations and the ciphertext waiting for offline participants.
#pragma once

#include <memory>

#include "database/database.h"
#include "util/result.h"

namespace zerv {

class DMQueries {
 public:
  explicit DMQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Deletes pending messages older than `days` days; returns how many went.
  Result<int64_t> DeletePendingOlderThan(int days) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
