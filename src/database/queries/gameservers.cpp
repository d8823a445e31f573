/*
 * Stores game-server rows and reads them back, each method running one statement inside a read or
 * write callback. Both reads use the same column list and row scanner. A start is claimed through
 * a conditional update, which decides between competing callers in the database, while the plain
 * status update overwrites whatever is there.
 */
#include "database/queries/gameservers.h"

namespace zerv {

namespace {

// The order is fixed by scanGameServer, which reads these columns by position 0 to 6.
constexpr std::string_view kColumns =
    "id, name, status, container_id, creator_id, created_at, error_msg";

// The statement must already stand on a row. The id is read first so that the error for a bad time
// can name the server.
Result<GameServerInstance> scanGameServer(const db::Stmt& q) {
  GameServerInstance g;
  g.ID = q.text(0);
  g.Name = q.text(1);
  g.Status = q.text(2);
  g.ContainerID = q.text(3);
  g.CreatorID = q.text(4);
  auto t = parseDBTime(q.textView(5));
  if (!t) return Error{"game server " + g.ID + ": unreadable created_at"};
  g.CreatedAt = *t;
  g.ErrorMsg = q.text(6);
  return g;
}

}  // namespace

void writeJson(JsonWriter& w, const GameServerInstance& g) {
  w.beginObject().member("id", g.ID).member("name", g.Name).member("status", g.Status);
  // An empty container id or error leaves out its key altogether, so readers of the JSON must
  // accept a missing key.
  if (!g.ContainerID.empty()) w.member("container_id", g.ContainerID);
  w.member("creator_id", g.CreatorID).member("created_at", formatRFC3339(g.CreatedAt));
  if (!g.ErrorMsg.empty()) w.member("error_msg", g.ErrorMsg);
  w.endObject();
}

// created_at is not among the inserted columns, so a value set in g.CreatedAt is not stored.
Status GameServerQueries::Create(const GameServerInstance& g) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO game_servers (id, name, status, container_id, creator_id, error_msg) "
            "VALUES (?, ?, ?, ?, ?, ?)")
        .bindAll(g.ID, g.Name, g.Status, g.ContainerID, g.CreatorID, g.ErrorMsg)
        .run();
  });
}

Result<std::vector<GameServerInstance>> GameServerQueries::GetAll() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<GameServerInstance>> {
    db::Stmt q = c.prepare("SELECT " + std::string(kColumns) +
                           " FROM game_servers ORDER BY created_at, rowid");
    std::vector<GameServerInstance> out;
    while (q.next()) {
      auto g = scanGameServer(q);
      // A single unreadable row fails the whole listing.
      if (!g) return g.status();
      out.push_back(std::move(*g));
    }
    if (!q.status().ok()) return q.status();
    return out;
  });
}

Result<GameServerInstance> GameServerQueries::GetByID(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<GameServerInstance> {
    db::Stmt q = c.prepare("SELECT " + std::string(kColumns) + " FROM game_servers WHERE id = ?");
    q.bind(1, id);
    if (q.next()) return scanGameServer(q);
    // No row can mean a failed query, so the status is checked before the answer becomes not
    // found.
    if (!q.status().ok()) return q.status();
    return Error::NotFound("game server not found");
  });
}

Status GameServerQueries::UpdateStatus(const std::string& id, const std::string& status,
                                       const std::string& containerID,
                                       const std::string& errorMsg) const {
  // All three fields are replaced at once, whatever the current status; an empty containerID or
  // errorMsg clears the stored one. An unknown id matches no row, which is not an SQL error.
  return db_->write([&](db::Conn& c) {
    return c
        .prepare("UPDATE game_servers SET status = ?, container_id = ?, error_msg = ? WHERE id = ?")
        .bindAll(status, containerID, errorMsg, id)
        .run();
  });
}

Result<bool> GameServerQueries::MarkStarting(const std::string& id) const {
  return db_->write([&](db::Conn& c) -> Result<bool> {
    // Test and switch are one statement, so of two callers starting a stopped server only the
    // first matches the row; the second finds 'starting' and changes nothing.
    Status st = c.prepare(
                     "UPDATE game_servers SET status = 'starting', container_id = '', "
                     "error_msg = '' WHERE id = ? AND status NOT IN ('running', 'starting')")
                    .bindAll(id)
                    .run();
    if (!st) return st;
    // Read on the same connection right after the update, before another statement can replace the
    // count. An unknown id also gives false.
    return c.changes() > 0;
  });
}

Status GameServerQueries::Delete(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM game_servers WHERE id = ?").bindAll(id).run();
  });
}

}  // namespace zerv
