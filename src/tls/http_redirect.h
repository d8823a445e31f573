// The plain-HTTP listener beside an ACME-managed HTTPS one: it answers the
// certificate authority's HTTP-01 challenges and sends every other request
// to the same path over HTTPS (301). It faces the internet, so each
// connection gets one request, a small header and a short time limit, and
// the number of open connections is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zerv::tls {

class ChallengeResponder;

struct RedirectOptions {
  std::string host = "0.0.0.0";
  int64_t port = 80;
  int64_t httpsPort = 443;  // the main listener's port, added to Location unless 443
  std::chrono::milliseconds readTimeout = std::chrono::seconds(10);  // the whole exchange
  size_t maxHeaderBytes = 8192;
  size_t maxConnections = 1024;
};

class HttpRedirectServer {
 public:
  // Binds host:port and serves on a thread of its own. The error reads like
  // the main listener's ("listen tcp 0.0.0.0:80: bind: permission denied").
  static Result<std::unique_ptr<HttpRedirectServer>> Start(
      RedirectOptions opts, std::shared_ptr<const ChallengeResponder> challenges);
  ~HttpRedirectServer();  // closes the listener and every connection, joins the thread
  HttpRedirectServer(const HttpRedirectServer&) = delete;
  HttpRedirectServer& operator=(const HttpRedirectServer&) = delete;

  uint16_t port() const;

  struct Impl;

 private:
  explicit HttpRedirectServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The whole answer (status line to body) to one request header block
// ("GET / HTTP/1.1\r\nHost: ...\r\n\r\n"): the key authorization of a pending
// challenge, a 301 to https://<host without port>[:httpsPort]<target>, or
// 400 for a request without a usable Host or target.
std::string redirectAnswer(std::string_view head, int64_t httpsPort,
                           const ChallengeResponder& challenges);

}  // namespace zerv::tls
