// Banned client addresses, keyed by the address text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv {

struct IPBan {
  std::string IP;
  std::string Reason;
  std::string BannedBy;
  std::string RelatedUserID;    // the user whose ban produced it, or empty
  std::string RelatedUsername;  // filled by listings only
  Time CreatedAt;
};

// The JSON record of answers and events.
void writeJson(JsonWriter& w, const IPBan& v);

class IPBanQueries {
 public:
  explicit IPBanQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts the row, replacing an existing row for the same address (with a
  // new created_at): the address then belongs to the latest ban.
  Status Create(const std::string& ip, const std::string& reason, const std::string& bannedBy,
                const std::string& relatedUserID) const;
  // Every row, newest first, with the related user's username when known.
  Result<std::vector<IPBan>> List() const;
  // No error when absent.
  Status Delete(const std::string& ip) const;
  // Deletes every row whose related user is that user.
  Status DeleteByRelatedUser(const std::string& userID) const;

  // True when a row exists for exactly that text; a failed lookup counts as not banned.
  bool IsBanned(const std::string& ip) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
