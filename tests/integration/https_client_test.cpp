// The server's own HTTPS client (used for ACME) against a small TLS server
// in the test: it trusts only what it is told to, checks the name, and
// bounds both the wait and the size of an answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "harness.h"
#include "http/client.h"
#include "tls_client.h"

namespace zt {
namespace {

using std::chrono::milliseconds;

// Accepts connections on 127.0.0.1, completes the handshake with the given
// pair, reads the request header and hands the connection to `answer`.
class TinyTlsServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once.
  // `answer` runs on the server's thread, so whatever it captures by reference must outlive this
  // object.
  TinyTlsServer(const TestCA::Issued& pair, std::function<void(SSL*)> answer)
      : answer_(std::move(answer)) {
    // A client that gives up mid-answer closes the socket under the writer:
    // that must be an error for the writer, not SIGPIPE for the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pair.certPem.data(), static_cast<int>(pair.certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and the key, so the local ones are
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The address was bound with port 0, so the kernel picked a free port; getsockname reads it
    // back for port().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses the context and the listening socket straight away.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes a blocked accept, join waits for the thread, and only then
  // are the socket and context it used released. The join also waits for a running `answer`, so a
  // callback that never returns would hang here.
  ~TinyTlsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  // Handles one connection at a time, so a slow `answer` keeps later clients waiting.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A failed handshake is an expected outcome when the client refuses the certificate; the
      // connection is dropped and the loop goes on.
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        // A client that leaves before the blank line gets no answer.
        if (head.find("\r\n\r\n") != std::string::npos) answer_(ssl);
        SSL_shutdown(ssl);
      }
      // OpenSSL keeps its error queue per thread, so the remains of a failed handshake would
      // otherwise still be there for the next connection.
      ERR_clear_error();
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::function<void(SSL*)> answer_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on one thread while serve() reads it on another.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Stops quietly on an error, since a client may hang up in the middle of a large answer.
void writeAll(SSL* ssl, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const int n = SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off));
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Every server certificate in these tests is issued by ca_. other_ signs none of them; its file
// serves as a root that does not match.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_.writeCert(dir_.path() / "ca.pem");
    other_.writeCert(dir_.path() / "other.pem");
  }
  std::unique_ptr<zerv::http::HttpsClient> client(const std::string& caName,
                                                  milliseconds io = std::chrono::seconds(10),
                                                  size_t maxBody = 1024 * 1024) {
    zerv::http::ClientOptions o;
    o.caFile = (dir_.path() / caName).string();
    o.ioTimeout = io;
    o.maxBodyBytes = maxBody;
    auto c = zerv::http::HttpsClient::Create(o);
    EXPECT_TRUE(c.ok()) << c.message();
    // A failed Create is reported above and yields null, so callers that use the pointer at once
    // rely on it succeeding.
    return c.ok() ? std::move(*c) : nullptr;
  }
  TempDir dir_;
  TestCA ca_, other_;
};

TEST_F(HttpsClientTest, ReadsAnAnswerFromATrustedAndCorrectlyNamedServer) {
  TinyTlsServer server(ca_.issue({"127.0.0.1"}), [](SSL* ssl) {
    writeAll(ssl,
             "HTTP/1.1 201 Created\r\nReplay-Nonce: abc\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  });
  auto c = client("ca.pem");
  auto r = c->request("POST", "https://127.0.0.1:" + std::to_string(server.port()) + "/new?x=1",
                      "{}", "application/jose+json");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("replay-nonce"), "abc");
  // The chunks of 5 and 6 bytes, "hello" and " world", are joined and their size lines removed.
  EXPECT_EQ(r->body, "hello world");
}

TEST_F(HttpsClientTest, RefusesAServerItCannotTrustOrThatHasAnotherName) {
  const auto answer = [](SSL* ssl) {
    writeAll(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  };
  TinyTlsServer rightName(ca_.issue({"127.0.0.1"}), answer);
  TinyTlsServer wrongName(ca_.issue({"other.zerv.test"}), answer);
  struct Case {
    const char* ca;
    int port;
  } cases[] = {
      {"other.pem", rightName.port()},  // signed by an authority we do not trust
      {"ca.pem", wrongName.port()},     // trusted, but not for this address
  };
  for (const auto& cs : cases) {
    auto c = client(cs.ca);
    auto r = c->request("GET", "https://127.0.0.1:" + std::to_string(cs.port) + "/");
    ASSERT_FALSE(r.ok()) << cs.ca;
    // Both refusals must come from the handshake, so the name is checked there as well, before any
    // HTTP answer is read.
    EXPECT_NE(r.message().find("TLS handshake with 127.0.0.1:"), std::string::npos) << r.message();
  }
}

TEST_F(HttpsClientTest, BoundsTheWaitAndTheSizeOfAnAnswer) {
  // Declared before the server, whose callback reads it by reference until the destructor has
  // joined the thread.
  std::atomic<bool> release{false};
  TinyTlsServer silent(ca_.issue({"127.0.0.1"}), [&](SSL*) {
    while (!release) std::this_thread::sleep_for(milliseconds(10));
  });
  TinyTlsServer huge(ca_.issue({"127.0.0.1"}), [](SSL* ssl) {
    writeAll(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'x'));
  });
  {
    // The server completes the handshake and reads the request, so the 300 ms limit is tested on
    // the wait for the answer, not on connecting.
    auto c = client("ca.pem", milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c->request("GET", "https://127.0.0.1:" + std::to_string(silent.port()) + "/");
    const auto took = std::chrono::steady_clock::now() - t0;
    // Set before the assertions: a failing ASSERT returns from the test, and the server's
    // destructor would then wait forever for its callback.
    release = true;
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find("timed out"), std::string::npos) << r.message();
    // A loose bound for slow machines, yet below the helper's default of 10 seconds, so a client
    // that ignored the 300 ms would fail.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  {
    auto c = client("ca.pem", std::chrono::seconds(10), 1024 * 1024);
    // The answer announces and sends 3000000 bytes against a limit of 1048576. It must be refused
    // as an error, not cut short.
    auto r = c->request("GET", "https://127.0.0.1:" + std::to_string(huge.port()) + "/");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find("larger than 1048576 bytes"), std::string::npos) << r.message();
  }
}

TEST(HttpsClientCreate, RefusesACaFileWithoutACertificate) {
  TempDir dir;
  dir.write("empty.pem", "");
  // A missing file and an empty one give the same message, and both fail in Create, before any
  // connection is tried.
  for (const std::string name : {"missing.pem", "empty.pem"}) {
    zerv::http::ClientOptions o;
    o.caFile = (dir.path() / name).string();
    auto c = zerv::http::HttpsClient::Create(o);
    ASSERT_FALSE(c.ok()) << name;
    EXPECT_NE(c.message().find("no readable PEM certificate"), std::string::npos) << c.message();
  }
  zerv::http::ClientOptions system;  // the system's store
  EXPECT_TRUE(zerv::http::HttpsClient::Create(system).ok());
}

}  // namespace
}  // namespace zt
