// One mutex per key (a user id, say), made on first use and dropped when
// nobody holds or waits for it: work on one key is serialised while work on
// different keys runs side by side.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace zerv {

class KeyedMutex {
  struct Entry {
    std::mutex m;
    int users = 0;  // holders and waiters, guarded by KeyedMutex::mu_
  };

 public:
  class Guard {
   public:
    Guard(KeyedMutex& owner, const std::string& key) : owner_(owner), key_(key) {
      {
        std::lock_guard lk(owner_.mu_);
        entry_ = &owner_.entries_[key_];  // nodes of an unordered_map stay put
        ++entry_->users;
      }
      entry_->m.lock();
    }
    ~Guard() {
      entry_->m.unlock();
      std::lock_guard lk(owner_.mu_);
      if (--entry_->users == 0) owner_.entries_.erase(key_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex& owner_;
    std::string key_;
    Entry* entry_ = nullptr;
  };

  [[nodiscard]] Guard lock(const std::string& key) { return Guard(*this, key); }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zerv
