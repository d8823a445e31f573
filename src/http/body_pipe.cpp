/*
 * Passes body pieces through a queue guarded by one mutex. The producer asks for room, takes a
 * spare buffer, fills it and pushes it; the consumer's reads copy the bytes out and recycle the
 * buffer. An idle consumer sleeps on the condition variable, whereas a producer without room
 * returns and is called back later. Buffers left over when a pipe is destroyed go to a pool shared
 * by all pipes.
 */
#include "http/body_pipe.h"

#include <algorithm>
#include <cstring>

namespace zerv {

namespace {

constexpr size_t kSpares = 8;

// Emptied pieces shared by all requests, so that a run of small requests
// (resumable chunks) reuses warm memory instead of faulting in fresh pages
// for every piece. Bounded: at most kPooled pieces are kept.
constexpr size_t kPooled = 16;
// Guards the vector behind pool(); hold it for as long as the returned reference is in use.
std::mutex poolMu;
std::vector<BodyBytes>& pool() {
  static auto* p = new std::vector<BodyBytes>();  // never destroyed: used until exit
  return *p;
}

BodyBytes fromPool() {
  std::lock_guard lk(poolMu);
  auto& p = pool();
  if (p.empty()) return {};
  BodyBytes b = std::move(p.back());
  p.pop_back();
  return b;
}

void toPool(std::vector<BodyBytes>& bufs) {
  std::lock_guard lk(poolMu);
  auto& p = pool();
  for (auto& b : bufs)
    if (p.size() < kPooled && b.capacity() > 0) p.push_back(std::move(b));
  bufs.clear();
}

}  // namespace

// Takes no lock on mu_, so both sides must be done with the pipe by now.
BodyPipe::~BodyPipe() {
  for (auto& c : chunks_) spare_.push_back(std::move(c));
  toPool(spare_);
}

Result<size_t> BodyPipe::read(char* dst, size_t n) {
  bool wake = false;
  size_t k = 0;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !chunks_.empty() || ended_ || !error_.empty(); });
    // Queued pieces go out before an error or the end is reported, so bytes that arrived ahead of
    // a failure are still delivered.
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
      // Room comes back in whole pieces: with pieces of 64 and 36 bytes queued, reading 63 frees
      // nothing, and the 64th byte takes queued_ from 100 to 36.
      queued_ -= front.size();
      // Kept for the producer: a fresh buffer per piece costs page faults.
      if (spare_.size() < kSpares) spare_.push_back(std::move(front));
      chunks_.pop_front();
      frontPos_ = 0;
      if (producerWaiting_ && queued_ < capacity_) {
        producerWaiting_ = false;
        wake = true;
      }
    }
  }
  // Called with mu_ released, because the callback may come straight back into roomOrWait(), which
  // locks it.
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
    for (auto& c : chunks_)
      if (spare_.size() < kSpares) spare_.push_back(std::move(c));
    chunks_.clear();
    queued_ = 0;
    wake = producerWaiting_;
    producerWaiting_ = false;
  }
  if (wake) wake_();
}

bool BodyPipe::roomOrWait() {
  std::lock_guard lk(mu_);
  // A closed pipe reports room so that the producer never waits for a reader that has gone; push()
  // then drops what it is given. A piece may overshoot the capacity, since only the bytes already
  // queued are compared.
  if (closed_ || queued_ < capacity_) return true;
  producerWaiting_ = true;
  return false;
}

bool BodyPipe::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

BodyBytes BodyPipe::spare() {
  {
    std::lock_guard lk(mu_);
    if (!spare_.empty()) {
      BodyBytes b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  return fromPool();
}

void BodyPipe::push(BodyBytes chunk) {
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
