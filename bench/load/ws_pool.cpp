#include "ws_pool.h"

namespace zl {

void WsPool::open(size_t n, size_t concurrency, double timeoutSec, size_t batch) {
  n_ = n;
  conns_.resize(n);
  handlers_.resize(n);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
  const size_t newUsers = std::min(n, tokens_.size());
  if (batch == 0) batch = n;
  while (next_ < n_) {
    size_t lo = next_;
    hi_ = lo < newUsers ? std::min(newUsers, lo + batch) : n_;
    size_t workers = std::max<size_t>(1, std::min(concurrency, hi_ - lo));
    for (size_t i = 0; i < workers; ++i) {
      Loop& l = loops_[i % loops_.size()];
      asio::co_spawn(l.ioc, connector(&l), reportException);
    }
    double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !waitUntil([&] { return connected_ + failed_ >= hi_; }, left, 5)) break;
    if (hi_ < n_) settle([&] { return frames(); }, 150, 10);
  }
}

awaitable<void> WsPool::connector(Loop* loop) {
  for (;;) {
    size_t i = next_.load();
    do {
      if (i >= hi_.load()) co_return;
    } while (!next_.compare_exchange_weak(i, i + 1));
    const std::string& token = tokens_[i % tokens_.size()];
    auto r =
        co_await openWebSocket(loop->ioc, target_, src_.next(), token, std::chrono::seconds(30));
    if (!r.conn) {
      err_.set(r.stage + ": " + r.error);
      failed_.fetch_add(1);
      continue;
    }
    countFrame();  // the presence snapshot
    conns_[i] = std::move(r.conn);
    handlers_[i] = make_(i, *loop);
    connected_.fetch_add(1);
    asio::co_spawn(loop->ioc, reader(loop, i), reportException);
  }
}

awaitable<void> WsPool::reader(Loop* loop, size_t i) {
  co_await conns_[i]->readLoop(*loop, *handlers_[i]);
  countClosed();
}

}  // namespace zl
