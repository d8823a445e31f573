/*
 * Moves bytes between a socket and OpenSSL without blocking, and turns OpenSSL results into error
 * codes. Reads, writes and handshake steps each clear the error queue and errno, make one OpenSSL
 * call and map a wanted direction to would_block, noting in a flag which direction it is. The
 * waiting code in the header reads these flags, so a wait must follow the call that was refused.
 */
#include "tls/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace zerv::tls {

namespace {

// An OpenSSL failure as an error code, with the queue emptied.
error_code sslFailure(int sslError) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (sslError == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (errno != 0) return error_code(errno, boost::system::system_category());
    return asio::error::eof;
  }
  unsigned long last = 0, code;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return asio::error::connection_reset;
  return error_code(static_cast<int>(last), asio::error::get_ssl_category());
}

}  // namespace

Transport::Transport(tcp::socket sock, ssl_st* ssl) : sock_(std::move(sock)), ssl_(ssl) {
  if (ssl_) {
    error_code ec;
    // OpenSSL uses the descriptor itself, so the descriptor must be non-blocking for it to report
    // WANT_READ or WANT_WRITE instead of stalling the thread.
    sock_.non_blocking(true, ec);
    SSL_set_fd(ssl_, static_cast<int>(sock_.native_handle()));
  }
}

// Leaves o without an SSL object, so only one Transport frees it.
Transport::Transport(Transport&& o) noexcept
    : sock_(std::move(o.sock_)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      readWantsWrite_(o.readWantsWrite_),
      writeWantsRead_(o.writeWantsRead_) {}

Transport& Transport::operator=(Transport&& o) noexcept {
  if (this != &o) {
    if (ssl_) SSL_free(ssl_);
    sock_ = std::move(o.sock_);
    ssl_ = std::exchange(o.ssl_, nullptr);
    readWantsWrite_ = o.readWantsWrite_;
    writeWantsRead_ = o.writeWantsRead_;
  }
  return *this;
}

Transport::~Transport() {
  if (ssl_) SSL_free(ssl_);
}

size_t Transport::tlsRead(asio::mutable_buffer b, error_code& ec) {
  ec = {};
  if (b.size() == 0) return 0;
  size_t n = 0;
  // SSL_get_error also consults this thread's error queue, so a leftover entry would make a mere
  // want look like a failure. errno starts at 0 so that sslFailure can tell a system error from a
  // plain end of stream.
  ERR_clear_error();
  errno = 0;
  const int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
  readWantsWrite_ = false;
  if (r == 1) return n;
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    readWantsWrite_ = err == SSL_ERROR_WANT_WRITE;
    ec = asio::error::would_block;
    return 0;
  }
  ec = sslFailure(err);
  return 0;
}

size_t Transport::tlsWriteChunk(const void* data, size_t size, error_code& ec) {
  ec = {};
  if (size == 0) return 0;
  size_t n = 0;
  ERR_clear_error();
  errno = 0;
  const int r = SSL_write_ex(ssl_, data, size, &n);
  writeWantsRead_ = false;
  if (r == 1) return n;
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    writeWantsRead_ = err == SSL_ERROR_WANT_READ;
    ec = asio::error::would_block;
    return 0;
  }
  ec = sslFailure(err);
  // For a writer a closed peer is a failure, not an end of data.
  if (ec == asio::error::eof) ec = asio::error::broken_pipe;
  return 0;
}

bool Transport::tlsHasPending() const {
  return SSL_has_pending(ssl_) == 1;
}

void Transport::handshakeStep(error_code& ec) {
  ec = {};
  ERR_clear_error();
  errno = 0;
  const int r = SSL_do_handshake(ssl_);
  // The handshake borrows the read flag, which is why callers wait with wait_read even when
  // OpenSSL wants to write.
  readWantsWrite_ = false;
  if (r == 1) return;
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    readWantsWrite_ = err == SSL_ERROR_WANT_WRITE;
    ec = asio::error::would_block;
    return;
  }
  ec = sslFailure(err);
}

void Transport::shutdown(tcp::socket::shutdown_type what, error_code& ec) {
  // close_notify ends only our sending side, so a receive-only shutdown skips it, and OpenSSL
  // refuses SSL_shutdown while a handshake is under way.
  if (ssl_ && what != tcp::socket::shutdown_receive && SSL_is_init_finished(ssl_)) {
    // One try: a peer that does not read gets no close_notify, and nothing
    // here waits for its answer.
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  sock_.shutdown(what, ec);
}

}  // namespace zerv::tls
