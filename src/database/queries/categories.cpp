/*
 * Stores channel categories and their display order. Reads share kColumns and scanCategory, which
 * turns one row into a model or an error. Order rests on the position column: NextPosition
 * proposes the value for a new last category, Create and Update store what they are given, and
 * Reorder renumbers a list from 0.
 */
#include "database/queries/categories.h"

namespace zerv {

namespace {

// scanCategory reads these by index, so a column added or moved here needs the same change there.
constexpr std::string_view kColumns = "id, name, color, position, created_at";

Result<ChannelCategory> scanCategory(const db::Stmt& q) {
  ChannelCategory cat;
  cat.ID = q.text(0);
  cat.Name = q.text(1);
  cat.Color = q.text(2);
  cat.Position = q.i64(3);
  auto t = parseDBTime(q.textView(4));
  // The id is read first so that this message can name the row.
  if (!t) return Error{"category " + cat.ID + ": unreadable created_at"};
  cat.CreatedAt = *t;
  return cat;
}

}  // namespace

Status CategoryQueries::Create(const ChannelCategory& cat) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare("INSERT INTO channel_categories (id, name, color, position) VALUES (?, ?, ?, ?)")
        .bindAll(cat.ID, cat.Name, cat.Color, cat.Position)
        .run();
  });
}

Result<ChannelCategory> CategoryQueries::GetByID(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<ChannelCategory> {
    db::Stmt q =
        c.prepare("SELECT " + std::string(kColumns) + " FROM channel_categories WHERE id = ?");
    q.bind(1, id);
    if (q.next()) return scanCategory(q);
    // No row can mean a failed query or a missing category. The status tells them apart, so a
    // database failure is not reported as NotFound.
    if (!q.status().ok()) return q.status();
    return Error::NotFound("category not found");
  });
}

Result<std::vector<ChannelCategory>> CategoryQueries::List() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<ChannelCategory>> {
    db::Stmt q = c.prepare("SELECT " + std::string(kColumns) +
                           " FROM channel_categories ORDER BY position, name");
    std::vector<ChannelCategory> out;
    while (q.next()) {
      auto cat = scanCategory(q);
      // One unreadable row fails the whole list.
      if (!cat) return cat.status();
      out.push_back(std::move(*cat));
    }
    if (!q.status().ok()) return q.status();
    return out;
  });
}

Status CategoryQueries::Update(const ChannelCategory& cat) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE channel_categories SET name = ?, color = ?, position = ? WHERE id = ?")
        .bindAll(cat.Name, cat.Color, cat.Position, cat.ID)
        .run();
  });
}

Status CategoryQueries::Delete(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM channel_categories WHERE id = ?").bindAll(id).run();
  });
}

int64_t CategoryQueries::NextPosition() const {
  return db_->read([](db::Conn& c) -> int64_t {
    db::Stmt q = c.prepare("SELECT MAX(position) FROM channel_categories");
    // MAX over an empty table still returns one row, holding NULL, hence the isNull test.
    // Positions 0, 1 and 4 give 5; gaps are not filled.
    if (!q.next() || q.isNull(0)) return 0;
    return q.i64(0) + 1;
  });
}

// The ids "b", "a" put b at 0 and a at 1. Rows not listed keep their position and may then share
// one with a listed row, in which case List sorts the two by name.
Status CategoryQueries::Reorder(const std::vector<std::string>& ids) const {
  return db_->tx([&](db::Conn& c) -> Status {
    db::Stmt q = c.prepare("UPDATE channel_categories SET position = ? WHERE id = ?");
    for (size_t i = 0; i < ids.size(); ++i) {
      // One prepared statement serves the whole loop, so it is reset before new values are bound.
      // Returning the error from the callback is what tells tx that the change failed.
      if (Status s = q.reset().bindAll(static_cast<int64_t>(i), ids[i]).run(); !s.ok()) return s;
    }
    return {};
  });
}

}  // namespace zerv
