#include "database/queries/bans.h"

namespace zerv {

bool BanQueries::IsBanned(const std::string& userID) const {
  return db_->read([&](db::Conn& c) {
    db::Stmt q = c.prepare("SELECT 1 FROM bans WHERE user_id = ? LIMIT 1");
    q.bind(1, userID);
    return q.next();
  });
}

}  // namespace zerv
