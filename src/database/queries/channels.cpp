/*
 * Stores channels, their optional category and their place in the list. GetByID and List share
 * kColumns and scanChannel, so both return the same fields and fail alike on a bad row. A new
 * channel usually takes its position from NextPosition before Create; Reorder later rewrites
 * positions in one transaction.
 */
#include "database/queries/channels.h"

namespace zerv {

namespace {

// The order here fixes the indexes in scanChannel; Create and Update spell out their own columns,
// so a new field has to be added in those places as well.
constexpr std::string_view kColumns = "id, name, topic, type, position, category_id, created_at";

Result<Channel> scanChannel(const db::Stmt& q) {
  Channel ch;
  ch.ID = q.text(0);
  ch.Name = q.text(1);
  ch.Topic = q.text(2);
  ch.Type = q.text(3);
  ch.Position = q.i64(4);
  // Read as an optional because a channel may have no category.
  ch.CategoryID = q.optText(5);
  auto t = parseDBTime(q.textView(6));
  if (!t) return Error{"channel " + ch.ID + ": unreadable created_at"};
  ch.CreatedAt = *t;
  return ch;
}

}  // namespace

Status ChannelQueries::Create(const Channel& ch) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO channels (id, name, topic, type, position, category_id) "
            "VALUES (?, ?, ?, ?, ?, ?)")
        .bindAll(ch.ID, ch.Name, ch.Topic, ch.Type, ch.Position, ch.CategoryID)
        .run();
  });
}

Result<Channel> ChannelQueries::GetByID(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<Channel> {
    db::Stmt q = c.prepare("SELECT " + std::string(kColumns) + " FROM channels WHERE id = ?");
    q.bind(1, id);
    if (q.next()) return scanChannel(q);
    // Must precede the NotFound below, which is meant for a query that worked and matched nothing.
    if (!q.status().ok()) return q.status();
    return Error::NotFound("channel not found");
  });
}

Result<std::vector<Channel>> ChannelQueries::List() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<Channel>> {
    db::Stmt q =
        c.prepare("SELECT " + std::string(kColumns) + " FROM channels ORDER BY position, name");
    std::vector<Channel> out;
    while (q.next()) {
      auto ch = scanChannel(q);
      if (!ch) return ch.status();
      out.push_back(std::move(*ch));
    }
    // The loop also ends when a step fails; without this the channels read so far would look like
    // the full list.
    if (!q.status().ok()) return q.status();
    return out;
  });
}

// Writes all five columns at once, so the caller should start from a loaded channel: a field left
// at its default replaces the stored value.
Status ChannelQueries::Update(const Channel& ch) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "UPDATE channels SET name = ?, topic = ?, type = ?, position = ?, category_id = ? "
            "WHERE id = ?")
        .bindAll(ch.Name, ch.Topic, ch.Type, ch.Position, ch.CategoryID, ch.ID)
        .run();
  });
}

Status ChannelQueries::Delete(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM channels WHERE id = ?").bindAll(id).run();
  });
}

int64_t ChannelQueries::NextPosition() const {
  return db_->read([](db::Conn& c) -> int64_t {
    db::Stmt q = c.prepare("SELECT MAX(position) FROM channels");
    // An empty table yields a single NULL row, and the first channel gets 0. With a highest
    // position of 7 the result is 8.
    if (!q.next() || q.isNull(0)) return 0;
    return q.i64(0) + 1;
  });
}

// Positions become the indexes in ids, so a list of three writes 0, 1 and 2. An id given twice
// ends at its later index, and a channel left out keeps its old position.
Status ChannelQueries::Reorder(const std::vector<std::string>& ids) const {
  return db_->tx([&](db::Conn& c) -> Status {
    db::Stmt q = c.prepare("UPDATE channels SET position = ? WHERE id = ?");
    for (size_t i = 0; i < ids.size(); ++i) {
      // Stops at the first failing row and passes its status to tx, so the steps already done do
      // not stand alone.
      if (Status s = q.reset().bindAll(static_cast<int64_t>(i), ids[i]).run(); !s.ok()) return s;
    }
    return {};
  });
}

}  // namespace zerv
