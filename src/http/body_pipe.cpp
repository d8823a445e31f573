/*
 * Carries body bytes from a producer thread to a consumer thread through a queue of chunks guarded
 * by mu_. read sleeps until push, finish or fail signals it, then hands bytes out in order. When
 * it has drained enough, it wakes a producer that roomOrWait marked as waiting, and close releases
 * that producer too.
 */
#include "http/body_pipe.h"

#include <algorithm>
#include <cstring>

namespace zerv {

Result<size_t> BodyPipe::read(char* dst, size_t n) {
  bool wake = false;
  size_t k = 0;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !chunks_.empty() || ended_ || !error_.empty(); });
    // The queue is looked at before the error and the end, so bytes pushed ahead of fail or finish
    // are still delivered.
    if (chunks_.empty()) {
      if (!error_.empty()) return Error{error_};
      return size_t{0};
    }
    if (consumed_ >= limit_) return Error{"http: request body too large"};
    auto& front = chunks_.front();
    k = std::min({n, front.size() - frontPos_, static_cast<size_t>(limit_ - consumed_)});
    std::memcpy(dst, front.data() + frontPos_, k);
    frontPos_ += k;
    consumed_ += static_cast<int64_t>(k);
    if (frontPos_ == front.size()) {
      queued_ -= front.size();
      chunks_.pop_front();
      frontPos_ = 0;
      if (producerWaiting_ && queued_ < capacity_) {
        producerWaiting_ = false;
        wake = true;
      }
    }
  }
  // Called after mu_ is released, so the callback may use the pipe again without a deadlock.
  if (wake) wake_();
  return k;
}

void BodyPipe::setLimit(int64_t limit) {
  std::lock_guard lk(mu_);
  limit_ = limit;
}

void BodyPipe::close() {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    chunks_.clear();
    queued_ = 0;
    wake = producerWaiting_;
    producerWaiting_ = false;
  }
  if (wake) wake_();
}

bool BodyPipe::roomOrWait() {
  std::lock_guard lk(mu_);
  // Room is judged before a push, not by chunk size: with a capacity of 100 and 99 queued, a chunk
  // of 50 still goes in. A closed pipe reports room because nobody is left to drain it, and push
  // drops the bytes.
  if (closed_ || queued_ < capacity_) return true;
  producerWaiting_ = true;
  return false;
}

bool BodyPipe::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void BodyPipe::push(std::vector<char> chunk) {
  if (chunk.empty()) return;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queued_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  cv_.notify_one();
}

void BodyPipe::finish() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_one();
}

void BodyPipe::fail(std::string message) {
  {
    std::lock_guard lk(mu_);
    error_ = std::move(message);
  }
  cv_.notify_one();
}

}  // namespace zerv
