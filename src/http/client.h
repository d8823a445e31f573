// A small blocking HTTP/1.1 client over TLS, for the few outgoing requests
// the server makes itself (the ACME certificate authority). One connection
// per request; every phase has a time limit and the answer a size cap, so a
// slow or hostile peer costs the calling thread a bounded wait. Never call
// it on a network thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace zerv::http {

struct ClientOptions {
  // PEM file of the authorities to trust; empty: the system's store.
  std::string caFile;
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);  // TCP and TLS handshake
  std::chrono::milliseconds ioTimeout = std::chrono::seconds(30);       // request and answer
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
};

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;
  // The first value of the header, or empty text.
  std::string header(std::string_view lowerName) const;
};

class HttpsClient {
 public:
  // Loads the trust store once; an unreadable or empty CA file is an error.
  static Result<std::unique_ptr<HttpsClient>> Create(ClientOptions opts);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // One exchange with an https:// URL. The peer's certificate must chain to
  // the trust store and name the URL's host. `contentType` is sent only with
  // a body.
  Result<ClientResponse> request(std::string_view method, std::string_view url,
                                 std::string_view body = {}, std::string_view contentType = {});

  struct Impl;

 private:
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zerv::http
