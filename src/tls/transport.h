// A connection's byte stream after the HTTP exchange: a plain TCP socket, or
// TLS over it. The WebSocket code frames, gathers and waits by itself and
// needs only non-blocking reads and writes and readiness waits; this gives
// it those with the socket's own names, so the same code runs over both and
// the plain path is the socket call it always was.
//
// TLS runs directly on the descriptor (OpenSSL's socket BIO): nothing is
// copied through a second buffer, and OpenSSL gives its record buffers back
// whenever they are empty, so an idle connection holds none.
#pragma once

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstring>

struct ssl_st;

namespace zerv::tls {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class Transport {
 public:
  using executor_type = tcp::socket::executor_type;

  // Takes the connection object (SSL_free at the end), or none for plain TCP.
  explicit Transport(tcp::socket sock, ssl_st* ssl = nullptr);
  Transport(Transport&& o) noexcept;
  Transport& operator=(Transport&& o) noexcept;
  ~Transport();

  bool secure() const { return ssl_ != nullptr; }
  ssl_st* ssl() const { return ssl_; }
  tcp::socket& socket() { return sock_; }
  executor_type get_executor() { return sock_.get_executor(); }
  bool is_open() const { return sock_.is_open(); }

  void non_blocking(bool on, error_code& ec) { sock_.non_blocking(on, ec); }

  // Non-blocking: would_block when nothing can be read now; eof at the end.
  size_t read_some(asio::mutable_buffer b, error_code& ec) {
    if (!ssl_) return sock_.read_some(b, ec);
    return tlsRead(b, ec);
  }

  // Non-blocking gathered write: the bytes taken, or would_block when none.
  // Over TLS, bytes refused with would_block must be offered again, first
  // and unchanged, before anything else is written (they may sit half-sent
  // in the record layer); the connection code keeps what was not taken and
  // writes it first anyway.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs, error_code& ec) {
    if (!ssl_) return sock_.write_some(bufs, ec);
    return tlsWriteGathered(asio::buffer_sequence_begin(bufs), asio::buffer_sequence_end(bufs), ec);
  }

  // Completes when read_some (wait_read) or write_some (wait_write) can make
  // progress: at once when TLS holds bytes already read from the socket, and
  // on the socket direction the record layer waits for.
  template <class Token>
  auto async_wait(tcp::socket::wait_type w, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, w](auto handler) {
          if (ssl_ && w == tcp::socket::wait_read && tlsHasPending()) {
            auto ex = asio::get_associated_executor(handler, sock_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
            return;
          }
          sock_.async_wait(socketDirection(w), std::move(handler));
        },
        token);
  }

  // For asio::async_write: writes what it can, waiting as needed.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(
        WriteSomeOp<ConstBuffers>{*this, bufs}, token, sock_);
  }

  // Ends our direction: the TLS close_notify (best effort, never waits),
  // then the TCP shutdown.
  void shutdown(tcp::socket::shutdown_type what, error_code& ec);
  void close(error_code& ec) { sock_.close(ec); }

  // Non-blocking server handshake step: ok when done, would_block while it
  // waits for the socket (then async_wait(wait_read) waits the right way).
  void handshakeStep(error_code& ec);

  // Gives back the socket (plain connections only).
  tcp::socket release() { return std::move(sock_); }

 private:
  template <class ConstBuffers>
  struct WriteSomeOp {
    Transport& t;
    ConstBuffers bufs;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (ec) return self.complete(ec, 0);
      const size_t n = t.write_some(bufs, ec);
      if (ec == asio::error::would_block)
        return t.async_wait(tcp::socket::wait_write, std::move(self));
      self.complete(ec, n);
    }
  };

  size_t tlsRead(asio::mutable_buffer b, error_code& ec);
  // One SSL_write of at most one record.
  size_t tlsWriteChunk(const void* data, size_t size, error_code& ec);
  bool tlsHasPending() const;
  tcp::socket::wait_type socketDirection(tcp::socket::wait_type w) const {
    if (!ssl_) return w;
    const bool wantRead = w == tcp::socket::wait_read ? !readWantsWrite_ : writeWantsRead_;
    return wantRead ? tcp::socket::wait_read : tcp::socket::wait_write;
  }

  static constexpr size_t kRecord = 16384;  // TLS's largest record

  // Small pieces are gathered into records of their own size; a piece of a
  // whole record or more goes to OpenSSL in place.
  template <class It>
  size_t tlsWriteGathered(It it, It end, error_code& ec) {
    thread_local std::array<char, kRecord> stage;
    size_t total = 0, used = 0;
    auto flush = [&]() -> bool {
      const size_t n = tlsWriteChunk(stage.data(), used, ec);
      used = 0;
      if (n == 0) return false;
      total += n;
      return true;
    };
    ec = {};
    for (; it != end; ++it) {
      asio::const_buffer b(*it);
      while (b.size() > 0) {
        if (used == 0 && b.size() >= kRecord) {
          const size_t n = tlsWriteChunk(b.data(), b.size(), ec);
          if (n == 0) return done(total, ec);
          total += n;
          b += n;
          continue;
        }
        const size_t take = std::min(b.size(), kRecord - used);
        std::memcpy(stage.data() + used, b.data(), take);
        used += take;
        b += take;
        if (used == kRecord && !flush()) return done(total, ec);
      }
    }
    if (used > 0 && !flush()) return done(total, ec);
    return total;
  }
  // What a gathered write reports when one record could not go: the bytes
  // before it, with no error when there were some.
  static size_t done(size_t total, error_code& ec) {
    if (total > 0 && ec == asio::error::would_block) ec = {};
    return total;
  }

  tcp::socket sock_;
  ssl_st* ssl_ = nullptr;
  bool readWantsWrite_ = false;
  bool writeWantsRead_ = false;
};

}  // namespace zerv::tls
