// Timeouts, at most one per user.
#pragma once

#include <memory>
#include <string>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv {

struct Timeout {
  std::string ID;
  std::string UserID;
  std::string Reason;
  std::string IssuedBy;
  Time ExpiresAt;
  Time CreatedAt;
};

// The JSON record of answers and events.
void writeJson(JsonWriter& w, const Timeout& v);

class TimeoutQueries {
 public:
  explicit TimeoutQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // The user's timeout while it runs (expiry later than the database's
  // current time); NotFound when there is none.
  Result<Timeout> GetActive(const std::string& userID) const;
  // Inserts id, user_id, reason, issued_by and expires_at (UTC, long form),
  // replacing the user's earlier timeout whether or not it still runs.
  Status Create(const Timeout& t) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
