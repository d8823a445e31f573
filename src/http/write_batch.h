// Runs the handlers of quick writes one after another on one thread, inside
// one transaction per batch, and hands out their answers after its commit:
// one commit for many writes, and no hand-offs between threads in between.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "http/request.h"
#include "util/result.h"

namespace zerv {

// What the batcher needs of the database, so that this layer does not know it.
struct WriteBatchHooks {
  std::function<void()> begin;       // takes the writer and opens the transaction
  std::function<uint64_t()> writes;  // writes run so far in the open batch
  std::function<Status()> end;       // commits (and runs what waited for the commit)
};

class WriteBatcher {
 public:
  using Run = std::function<Response()>;
  using Deliver = std::function<void(Response)>;

  explicit WriteBatcher(WriteBatchHooks hooks, size_t maxBatch = 64);
  // Runs what is queued, then stops.
  ~WriteBatcher();
  WriteBatcher(const WriteBatcher&) = delete;
  WriteBatcher& operator=(const WriteBatcher&) = delete;

  // Queues a handler; `deliver` gets its answer once the batch that ran it
  // has committed (on the batcher's thread). When the commit fails, every
  // handler of the batch that wrote runs again outside any batch and that
  // answer is delivered: `run` must be safe to call twice.
  void submit(Run run, Deliver deliver);

 private:
  struct Job {
    Run run;
    Deliver deliver;
  };
  void loop();

  WriteBatchHooks hooks_;
  size_t maxBatch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zerv
