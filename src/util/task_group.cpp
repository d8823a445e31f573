#include "util/task_group.h"

namespace zerv {

TaskGroup::~TaskGroup() {
  std::list<Task> running;
  {
    std::lock_guard lk(mu_);
    running.swap(tasks_);
  }
  for (auto& t : running) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void TaskGroup::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  reapLocked();
  auto it = tasks_.emplace(tasks_.end());
  // The new thread marks itself done under mu_, which is held here until its
  // handle is stored.
  it->thread = std::thread([this, it, fn = std::move(fn)] {
    fn();
    std::lock_guard done(mu_);
    it->done = true;
  });
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zerv
