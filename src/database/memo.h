// Answers remembered until the next write through the database. Each entry
// is kept under the write generation read before it was computed, so it never
// claims a newer state than it saw; any write drops everything. For reads
// asked on (nearly) every request and changed rarely.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "database/database.h"

namespace zerv::db {

template <class V>
class WriteMemo {
 public:
  // At most `maxWeight` in total, where each value weighs weigh(value) (1 by
  // default); a value heavier than that on its own is not remembered.
  WriteMemo(
      std::shared_ptr<DB> db, size_t maxWeight,
      std::function<size_t(const V&)> weigh = [](const V&) { return size_t{1}; })
      : db_(std::move(db)), maxWeight_(maxWeight), weigh_(std::move(weigh)) {}

  // The remembered value for `key`, or compute(): std::optional<V>, where
  // nullopt (a failed lookup) is passed on and not remembered.
  // The remembered value for `key` if there is one for the current state;
  // never computes (for callers that must not block).
  std::optional<V> peek(const std::string& key) const {
    const uint64_t gen = db_->writeGeneration();
    std::shared_lock lk(s_->mu);
    if (s_->generation != gen) return std::nullopt;
    if (auto it = s_->values.find(key); it != s_->values.end()) return it->second;
    return std::nullopt;
  }

  template <class F>
  std::optional<V> get(const std::string& key, F&& compute) const {
    const uint64_t gen = db_->writeGeneration();
    {
      std::shared_lock lk(s_->mu);
      if (s_->generation == gen) {
        if (auto it = s_->values.find(key); it != s_->values.end()) return it->second;
      }
    }
    std::optional<V> v = compute();
    // Computed inside a write, it may hold changes not committed yet.
    if (!v || db_->inWrite()) return v;
    const size_t w = weigh_(*v);
    if (w > maxWeight_) return v;
    std::unique_lock lk(s_->mu);
    if (s_->generation != gen) {
      if (gen < s_->generation) return v;  // a newer state is already remembered
      s_->values.clear();
      s_->weight = 0;
      s_->generation = gen;
    }
    if (s_->weight + w > maxWeight_) {
      s_->values.clear();
      s_->weight = 0;
    }
    if (s_->values.emplace(key, *v).second) s_->weight += w;
    return v;
  }

 private:
  struct State {
    std::shared_mutex mu;
    uint64_t generation = 0;
    size_t weight = 0;
    std::unordered_map<std::string, V> values;
  };
  std::shared_ptr<DB> db_;
  size_t maxWeight_;
  std::function<size_t(const V&)> weigh_;
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace zerv::db
