/*
 * Reads and writes single key-value rows, with Get on the read path and Set as one upsert on the
 * write path, so no separate existence check is needed.
 */
#include "database/queries/settings.h"

namespace zerv {

std::string SettingsQueries::Get(std::string_view key, std::string_view defaultValue) const {
  return db_->read([&](db::Conn& c) {
    db::Stmt q = c.prepare("SELECT value FROM server_settings WHERE key = ?");
    q.bind(1, key);
    // A stored empty string counts as present and is not replaced by the default.
    return q.next() ? q.text(0) : std::string(defaultValue);
  });
}

Status SettingsQueries::Set(std::string_view key, std::string_view value) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO server_settings (key, value) VALUES (?, ?) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bindAll(key, value)
        .run();
  });
}

}  // namespace zerv
