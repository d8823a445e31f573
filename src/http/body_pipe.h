// Hands a request body from the network thread that reads it to the worker
// that handles it, a bounded number of bytes at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http/body.h"
#include "http/body_bytes.h"

namespace zerv {

class BodyPipe final : public BodyReader {
 public:
  // `capacity`: bytes the producer may queue before it waits. `wakeProducer`
  // is called (from the consumer's thread) when the producer waits and room
  // has appeared or the consumer has gone.
  BodyPipe(size_t capacity, std::function<void()> wakeProducer)
      : capacity_(capacity), wake_(std::move(wakeProducer)) {}
  ~BodyPipe() override;
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Consumer side (the handler's thread).
  Result<size_t> read(char* dst, size_t n) override;
  void setLimit(int64_t limit) override;
  // The handler has returned: nothing more will be read.
  void close();

  // Producer side (the network thread).
  // True when the producer may push more; otherwise it marks itself waiting
  // and must wait for the wake-up before asking again.
  bool roomOrWait();
  bool closed() const;
  void push(BodyBytes chunk);
  // A buffer the consumer has emptied, for the producer's next piece (its
  // size is whatever it last held); an empty one when none is left over.
  BodyBytes spare();
  void finish();                   // the body has ended
  void fail(std::string message);  // the body cannot be read to its end

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_;
  std::function<void()> wake_;
  std::deque<BodyBytes> chunks_;
  std::vector<BodyBytes> spare_;
  size_t frontPos_ = 0;
  size_t queued_ = 0;
  int64_t consumed_ = 0;
  int64_t limit_ = INT64_MAX;
  bool ended_ = false;
  std::string error_;
  bool closed_ = false;
  bool producerWaiting_ = false;
};

}  // namespace zerv
