#include "http/write_batch.h"

#include <exception>
#include <utility>
#include <vector>

#include "util/log.h"
#include "util/response.h"

namespace zerv {

WriteBatcher::WriteBatcher(WriteBatchHooks hooks, size_t maxBatch)
    : hooks_(std::move(hooks)), maxBatch_(maxBatch < 1 ? 1 : maxBatch) {
  thread_ = std::thread([this] { loop(); });
}

WriteBatcher::~WriteBatcher() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WriteBatcher::submit(Run run, Deliver deliver) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(Job{std::move(run), std::move(deliver)});
  }
  cv_.notify_one();
}

namespace {

Response runGuarded(const WriteBatcher::Run& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    logf("write batch: handler failed: {}", e.what());
  } catch (...) {
    logf("write batch: handler failed");
  }
  return util::Error(500, "internal server error");
}

}  // namespace

void WriteBatcher::loop() {
  std::vector<Job> jobs;
  std::vector<Response> answers;
  std::vector<bool> wrote;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left
      // Whatever has queued meanwhile goes into this batch, up to the cap.
      while (!queue_.empty() && jobs.size() < maxBatch_) {
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    hooks_.begin();
    for (auto& j : jobs) {
      const uint64_t before = hooks_.writes();
      answers.push_back(runGuarded(j.run));
      wrote.push_back(hooks_.writes() != before);
    }
    if (Status s = hooks_.end(); !s.ok()) {
      // Nothing of the batch is kept. Each request that wrote runs again on
      // its own, as it would have without batches, so that it answers with
      // its own outcome and not with the batch's.
      logf("write batch of {} requests failed: {}; each runs again alone", jobs.size(),
           s.message());
      for (size_t i = 0; i < answers.size(); ++i)
        if (wrote[i]) answers[i] = runGuarded(jobs[i].run);
    }
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i].deliver(std::move(answers[i]));
    jobs.clear();
    answers.clear();
    wrote.clear();
  }
}

}  // namespace zerv
