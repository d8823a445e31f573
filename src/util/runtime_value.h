// Settings the owner changes while other requests read them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace zerv {

class RuntimeString {
 public:
  RuntimeString() = default;
  explicit RuntimeString(std::string v) : v_(std::move(v)) {}
  std::string get() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void set(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

}  // namespace zerv
