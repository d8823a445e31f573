// A set of authenticated WebSocket connections opened with bounded
// concurrency and kept reading until the tool stops. Shared by idle and fanout.
#pragma once

#include "commands.h"

namespace zl {

class WsPool {
 public:
  // Builds the handler for connection i on the given loop.
  using HandlerFactory = std::function<std::unique_ptr<WsHandler>(size_t i, Loop& loop)>;

  WsPool(Loops& loops, Target t, SourceAddrs& src, std::vector<std::string> tokens,
         HandlerFactory make)
      : loops_(loops),
        target_(std::move(t)),
        src_(src),
        tokens_(std::move(tokens)),
        make_(std::move(make)) {}

  // Opens n connections (token i % tokens) with at most `concurrency` in flight
  // and returns when every attempt has ended or the timeout passed.
  //
  // A user's first connection makes the server announce them to every
  // connected client, and a client whose 256-event queue overflows is dropped.
  // So while connections still bring new users, they are opened in batches of
  // `batch` and the pool waits for the announcements to be delivered before
  // the next batch; connections of users already online go in one stream.
  void open(size_t n, size_t concurrency, double timeoutSec, size_t batch = 100);

  size_t connected() const { return connected_.load(); }
  size_t failed() const { return failed_.load(); }
  size_t closed() const { return closed_.load(); }
  std::string firstError() const { return err_.get(); }
  // Text frames received by all connections.
  uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }

  // Closes every connection; only once the loops have stopped.
  void closeAll() {
    for (auto& c : conns_)
      if (c) c->close();
  }

  // Called by handlers.
  void countFrame() { frames_.fetch_add(1, std::memory_order_relaxed); }
  void countClosed() { closed_.fetch_add(1); }

 private:
  awaitable<void> connector(Loop* loop);
  awaitable<void> reader(Loop* loop, size_t i);

  Loops& loops_;
  Target target_;
  SourceAddrs& src_;
  std::vector<std::string> tokens_;
  HandlerFactory make_;
  size_t n_ = 0;
  std::atomic<size_t> hi_{0};  // connectors stop at this index
  std::vector<std::unique_ptr<WsConn>> conns_;
  std::vector<std::unique_ptr<WsHandler>> handlers_;
  std::atomic<size_t> next_{0}, connected_{0}, failed_{0}, closed_{0};
  std::atomic<uint64_t> frames_{0};
  FirstError err_;

 public:
  ~WsPool() = default;
};

}  // namespace zl
