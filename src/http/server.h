// The HTTP/1.1 server: Asio network threads own the connections; handlers
// that may block run on a separate worker pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.h"
#include "http/write_batch.h"
#include "util/result.h"

namespace zerv {

class RateLimiter;
namespace tls {
class Certificates;
}

struct ServerOptions {
  std::string host = "0.0.0.0";
  uint16_t port = 8080;
  std::chrono::milliseconds readTimeout{15000};   // whole request, body included
  std::chrono::milliseconds writeTimeout{15000};  // whole answer
  std::chrono::milliseconds idleTimeout{60000};   // between keep-alive requests
  size_t headerLimit = 64 * 1024;
  int ioThreads = 1;
  int workerThreads = 8;
  // When above zero, handlers of requests other than GET, HEAD and OPTIONS run
  // on a pool of their own of this size.
  int writeWorkerThreads = 0;
  // When set, routes marked batchedWrite run in write batches on one thread.
  WriteBatchHooks writeBatch;
  // When set, the listener speaks only TLS, with the certificate in use there.
  std::shared_ptr<tls::Certificates> tls;
};

class HttpServer {
 public:
  HttpServer(ServerOptions opts, std::shared_ptr<Router> router,
             std::shared_ptr<RateLimiter> limiter);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; the error reads like "listen tcp 0.0.0.0:8080: bind: address already in
  // use".
  Status listen();
  uint16_t boundPort() const;
  // Starts the network and worker threads and returns.
  void start();
  // Closes the listener at once, then waits for requests in progress, at most `grace`.
  // Connections taken over (WebSocket) are not waited for.
  void shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zerv
