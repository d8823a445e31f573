#include "database/queries/ip_bans.h"

namespace zerv {

bool IPBanQueries::IsBanned(const std::string& ip) const {
  return db_->read([&](db::Conn& c) {
    db::Stmt q = c.prepare("SELECT 1 FROM banned_ips WHERE ip = ? LIMIT 1");
    q.bind(1, ip);
    return q.next();
  });
}

}  // namespace zerv
