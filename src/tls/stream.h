// A Transport as an asynchronous stream for Beast (the HTTP parser and
// serializer, the WebSocket handshake), with the deadlines of
// beast::tcp_stream: expires_after applies to every later operation, and
// an operation that waits past it fails with beast::error::timeout.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <chrono>

#include "tls/transport.h"

namespace zerv::tls {

// Runs non-blocking Transport calls as asynchronous operations: try at once, wait for readiness
// only on would_block, then try again. Pending operations refer to this object, so it must not be
// moved or destroyed before they complete. One reader and one writer may wait side by side; the
// handshake uses the reader's timer and flag, so it must not overlap a read.
class Stream {
 public:
  using executor_type = Transport::executor_type;
  using clock = std::chrono::steady_clock;

  explicit Stream(Transport t)
      : t_(std::move(t)), readTimer_(t_.get_executor()), writeTimer_(t_.get_executor()) {}
  Stream(Stream&&) = default;

  executor_type get_executor() { return t_.get_executor(); }
  Transport& transport() { return t_; }
  const Transport& transport() const { return t_; }
  tcp::socket& socket() { return t_.socket(); }
  // The transport, for a connection that leaves the HTTP server.
  Transport release() {
    readTimer_.cancel();
    writeTimer_.cancel();
    return std::move(t_);
  }

  // A fixed point in time, not an idle limit: progress does not move it. An operation already
  // waiting keeps the deadline it armed with until it has to wait again.
  void expires_after(clock::duration d) { deadline_ = clock::now() + d; }
  void expires_never() { deadline_ = clock::time_point::max(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(
        IoOp<MutableBuffers, Kind::Read>{*this, bufs}, token, t_.socket());
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(
        IoOp<ConstBuffers, Kind::Write>{*this, bufs}, token, t_.socket());
  }
  // The server side of the TLS handshake.
  template <class Token>
  auto async_handshake(Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(
        IoOp<asio::const_buffer, Kind::Handshake>{*this, {}}, token, t_.socket());
  }

  void close() {
    error_code ec;
    t_.close(ec);
  }

 private:
  enum class Kind { Read, Write, Handshake };

  template <class Buffers, Kind K>
  struct IoOp {
    Stream& s;
    Buffers bufs;
    // Starting is the first call, Waiting a resume after a readiness wait, Posted a resume only to
    // deliver a stored result.
    enum { Starting, Waiting, Posted } state = Starting;
    error_code result{};
    size_t n = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (state == Posted) return self.complete(result, n);
      if (state == Waiting) {
        s.timer(K).cancel();
        // The timer stops a wait by cancelling the socket, which arrives here as an ordinary abort
        // in ec. The flag must be looked at first, or a timeout would be reported as that abort.
        if (s.timedOut(K)) return self.complete(boost::beast::error::timeout, 0);
        if (ec) return self.complete(ec, 0);
      } else if (s.deadline_ <= clock::now()) {
        // A deadline already past fails a new operation before any I/O, even if data is ready.
        return finish(self, boost::beast::error::timeout);
      }
      if constexpr (K == Kind::Read) {
        n = s.t_.read_some(firstBuffer(bufs), ec);
      } else if constexpr (K == Kind::Write) {
        n = s.t_.write_some(bufs, ec);
      } else {
        s.t_.handshakeStep(ec);
      }
      if (ec == asio::error::would_block) {
        state = Waiting;
        // Must come before the wait starts, since std::move(self) gives this operation away. arm
        // also clears the flag left by an earlier timeout.
        s.arm(K);
        return s.t_.async_wait(K == Kind::Write ? tcp::socket::wait_write : tcp::socket::wait_read,
                               std::move(self));
      }
      finish(self, ec);
    }

    // A result found without waiting is delivered through the executor, as
    // any completion must be.
    template <class Self>
    void finish(Self& self, error_code ec) {
      // After a wait the code already runs from a completion handler, so the caller can be called
      // directly. In Starting it is still inside the initiating function, hence the post.
      if (state != Starting) return self.complete(ec, n);
      result = ec;
      state = Posted;
      asio::post(s.get_executor(), std::move(self));
    }

    template <class B>
    static asio::mutable_buffer firstBuffer(const B& b) {
      // A read takes one buffer, so leading empty ones are skipped; over TLS, stopping at one
      // would give 0 bytes without an error.
      for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
        asio::mutable_buffer m(*it);
        if (m.size() > 0) return m;
      }
      return {};
    }
  };

  asio::steady_timer& timer(Kind k) { return k == Kind::Write ? writeTimer_ : readTimer_; }
  bool timedOut(Kind k) const { return k == Kind::Write ? writeTimedOut_ : readTimedOut_; }

  void arm(Kind k) {
    bool& flag = k == Kind::Write ? writeTimedOut_ : readTimedOut_;
    flag = false;
    if (deadline_ == clock::time_point::max()) return;
    auto& t = timer(k);
    t.expires_at(deadline_);
    t.async_wait([this, &flag](error_code ec) {
      if (ec) return;  // cancelled: the wait ended first (or the stream is gone)
      flag = true;
      error_code ignored;
      t_.socket().cancel(ignored);
    });
  }

  Transport t_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  clock::time_point deadline_ = clock::time_point::max();
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
};

// What Beast's WebSocket code calls to close a stream it gives up on.
inline void beast_close_socket(Stream& s) {
  s.close();
}

inline void teardown(boost::beast::role_type, Stream& s, error_code& ec) {
  // ec reports the shutdown; the result of close is dropped. Both roles are treated alike.
  s.transport().shutdown(tcp::socket::shutdown_both, ec);
  s.close();
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Stream& s, TeardownHandler&& handler) {
  error_code ec;
  // The work is done at once and only the handler is deferred, so it never runs inside this call.
  teardown(role, s, ec);
  asio::post(s.get_executor(),
             [h = std::forward<TeardownHandler>(handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace zerv::tls
