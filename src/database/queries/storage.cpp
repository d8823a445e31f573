#include "database/queries/storage.h"

#include <chrono>
#include <thread>

namespace zerv {

namespace {

constexpr std::chrono::milliseconds kBatchPause{2};

std::string placeholders(size_t n) {
  std::string s = "?";
  for (size_t i = 1; i < n; ++i) s += ",?";
  return s;
}

}  // namespace

// The oldest message a trim keeps.
std::string_view StorageQueries::BoundarySQL() {
  return "SELECT created_at, id FROM messages WHERE channel_id = ? "
         "ORDER BY created_at DESC, id DESC LIMIT 1 OFFSET ?";
}

// One batch of messages older than the boundary, oldest first. The plain
// created_at bound lets the index range start at the boundary.
std::string_view StorageQueries::TrimBatchSQL() {
  return "SELECT id FROM messages WHERE channel_id = ?1 AND created_at <= ?2 "
         "AND (created_at, id) < (?2, ?3) AND is_pinned = 0 "
         "ORDER BY created_at, id LIMIT ?4";
}

std::string_view StorageQueries::OldestAttachmentsSQL() {
  return "SELECT a.filepath FROM messages m JOIN attachments a ON a.message_id = m.id "
         "ORDER BY m.created_at, m.id LIMIT ?";
}

Result<std::vector<std::string>> StorageQueries::AllChannelIDs() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<std::string>> {
    db::Stmt q = c.prepare("SELECT id FROM channels");
    std::vector<std::string> out;
    while (q.next()) out.push_back(q.text(0));
    if (!q.status().ok()) return q.status();
    return out;
  });
}

StorageQueries::TrimOutcome StorageQueries::TrimChannelHistory(const std::string& channelID,
                                                               int64_t keepCount) const {
  TrimOutcome out;
  if (keepCount <= 0) return out;
  // The oldest kept message: everything strictly before it by (created_at,
  // id) goes unless pinned. Messages posted meanwhile are newer, so the
  // boundary stays right while the batches run.
  std::string boundaryAt, boundaryID;
  Status st = db_->read([&](db::Conn& c) -> Status {
    db::Stmt q = c.prepare(BoundarySQL());
    q.bindAll(channelID, keepCount - 1);
    if (q.next()) {
      boundaryAt = q.text(0);
      boundaryID = q.text(1);
    }
    return q.status();
  });
  if (!st.ok()) {
    out.status = st;
    return out;
  }
  if (boundaryID.empty()) return out;  // no more than keepCount messages

  for (;;) {
    std::vector<std::string> ids, paths;
    Status s = db_->tx([&](db::Conn& c) -> Status {
      db::Stmt q = c.prepare(TrimBatchSQL());
      q.bindAll(channelID, boundaryAt, boundaryID, trimBatch_);
      while (q.next()) ids.push_back(q.text(0));
      if (!q.status().ok()) return q.status();
      if (ids.empty()) return {};
      const std::string in = placeholders(ids.size());
      db::Stmt a = c.prepare("SELECT filepath FROM attachments WHERE message_id IN (" + in + ")");
      for (size_t i = 0; i < ids.size(); ++i) a.bind(static_cast<int>(i + 1), ids[i]);
      while (a.next()) paths.push_back(a.text(0));
      if (!a.status().ok()) return a.status();
      db::Stmt d = c.prepare("DELETE FROM messages WHERE id IN (" + in + ")");
      for (size_t i = 0; i < ids.size(); ++i) d.bind(static_cast<int>(i + 1), ids[i]);
      return d.run();
    });
    if (!s.ok()) {
      out.status = s;
      return out;
    }
    if (ids.empty()) return out;
    out.deleted += static_cast<int64_t>(ids.size());
    for (auto& p : paths) out.paths.push_back(std::move(p));
    if (static_cast<int64_t>(ids.size()) < trimBatch_) return out;
    // The writer's lock is not fair: without a pause this loop would take it
    // again at once and posts elsewhere would wait for the whole trim.
    std::this_thread::sleep_for(kBatchPause);
  }
}

Result<std::vector<std::string>> StorageQueries::OldestAttachmentPaths(int64_t limit) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<std::string>> {
    db::Stmt q = c.prepare(OldestAttachmentsSQL());
    q.bind(1, limit);
    std::vector<std::string> out;
    while (q.next()) out.push_back(q.text(0));
    if (!q.status().ok()) return q.status();
    return out;
  });
}

Result<int64_t> StorageQueries::DeleteMessagesWithAttachments(
    const std::vector<std::string>& paths) const {
  if (paths.empty()) return int64_t{0};
  return db_->write([&](db::Conn& c) -> Result<int64_t> {
    db::Stmt d = c.prepare(
        "DELETE FROM messages WHERE id IN "
        "(SELECT message_id FROM attachments WHERE filepath IN (" +
        placeholders(paths.size()) + "))");
    for (size_t i = 0; i < paths.size(); ++i) d.bind(static_cast<int>(i + 1), paths[i]);
    if (Status s = d.run(); !s.ok()) return s;
    return c.changes();
  });
}

}  // namespace zerv
