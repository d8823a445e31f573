#include "database/queries/dms.h"

#include <fmt/format.h>

#include <string>

namespace zerv {

Result<int64_t> DMQueries::DeletePendingOlderThan(int days) const {
  return db_->write([&](db::Conn& c) -> Result<int64_t> {
    // Both sides are UTC seconds-form text, so text order is time order.
    auto st = c.prepare("DELETE FROM dm_pending WHERE created_at < datetime('now', ?)")
                  .bind(1, fmt::format("-{} days", days))
                  .run();
    if (!st) return st.error();
    return c.changes();
  });
}

}  // namespace zerv
