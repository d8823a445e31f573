#include "database/queries/bans.h"

namespace zerv {

bool BanQueries::IsBanned(const std::string& userID) const {
  // A failed lookup counts as not banned and is asked again next time.
  return memo_.get(userID, [&] { return lookup(userID); }).value_or(false);
}

std::optional<bool> BanQueries::lookup(const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> std::optional<bool> {
    db::Stmt q = c.prepare("SELECT 1 FROM bans WHERE user_id = ? LIMIT 1");
    q.bind(1, userID);
    if (q.next()) return true;
    if (!q.status().ok()) return std::nullopt;
    return false;
  });
}

}  // namespace zerv
