// Short background tasks, each on its own thread, so that one slow task never
// delays another. Finished threads are joined on the next spawn; destruction
// waits for the running ones.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace zerv {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> fn);

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reapLocked();

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace zerv
