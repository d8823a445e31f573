#include "database/queries/bans.h"

namespace zerv {

bool BanQueries::IsBanned(const std::string& userID) const {
  // The generation is read before the lookup: an answer is stored under the
  // state it may have seen, never a later one.
  const uint64_t gen = db_->writeGeneration();
  Memo& m = *memo_;
  {
    std::shared_lock lk(m.mu);
    if (m.generation == gen) {
      if (auto it = m.answers.find(userID); it != m.answers.end()) return it->second;
    }
  }
  const std::optional<bool> found = lookup(userID);
  if (!found) return false;  // not remembered: the next request asks again
  const bool banned = *found;
  std::unique_lock lk(m.mu);
  if (m.generation != gen) {
    if (gen < m.generation) return banned;  // a newer state is already remembered
    m.answers.clear();
    m.generation = gen;
  }
  if (m.answers.size() >= kMemoLimit) m.answers.clear();
  m.answers.emplace(userID, banned);
  return banned;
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
