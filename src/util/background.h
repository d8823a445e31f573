// A background thread that runs one piece of work whenever asked. Requests
// that arrive while the work runs are merged into one more run, so a burst of
// requests never queues more than one pass.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zerv {

class CoalescingTask {
 public:
  explicit CoalescingTask(std::function<void()> work)
      : work_(std::move(work)), thread_([this] { loop(); }) {}
  ~CoalescingTask() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  CoalescingTask(const CoalescingTask&) = delete;
  CoalescingTask& operator=(const CoalescingTask&) = delete;

  // Returns at once; the work runs (again) soon after.
  void request() {
    {
      std::lock_guard lk(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || pending_; });
      if (stop_) return;
      pending_ = false;
      lk.unlock();
      work_();
      lk.lock();
    }
  }

  std::function<void()> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts after the members it uses exist
};

}  // namespace zerv
