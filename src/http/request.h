// The request and response values that handlers see. Deliberately free of
// Beast so that handler translation units stay cheap to compile.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body.h"

namespace zerv {

struct ContextUser {
  std::string ID;
  std::string Username;
  bool IsOwner = false;
};

// Read access to the request headers, implemented by the server over its parser.
class HeaderView {
 public:
  virtual ~HeaderView() = default;
  // Value of the first header with that name (case-insensitive), empty when absent.
  virtual std::string_view get(std::string_view name) const = 0;
};

struct Request {
  std::string_view method;
  std::string_view target;  // as received: path and query
  std::string_view path;    // raw (still percent-encoded) path
  std::string_view query;   // raw query, without '?'
  std::string remoteAddr;   // "host:port" of the TCP peer ("[v6]:port" for IPv6)
  const HeaderView* headers = nullptr;
  std::string body;
  // Routes that stream their body (RouteOptions::streamBody) read it here
  // instead of from `body`.
  BodyReader* bodyReader = nullptr;
  // Named path segments of the matched pattern, percent-decoded.
  std::vector<std::pair<std::string_view, std::string>> params;
  // Set by the authentication middleware.
  std::optional<ContextUser> user;
  // What a route's `prepare` step worked out ahead of its handler.
  std::any prepared;

  std::string_view header(std::string_view name) const {
    return headers ? headers->get(name) : std::string_view{};
  }
  // Path value of a `{name}` segment; empty when the pattern has none.
  std::string_view pathValue(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return v;
    return {};
  }
  // First value of a query parameter, decoded ("+" is a space); empty when absent.
  std::string queryValue(std::string_view name) const;
};

// What a handler hands to the connection after its answer, when it takes the
// connection over (WebSocket). Implemented by the module that owns the protocol.
class Takeover {
 public:
  virtual ~Takeover() = default;
};

// An answer body sent from an open file (closed when the answer is done).
struct FileBody {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

struct Response {
  unsigned status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
  // When set, sent instead of `body` without being copied: an answer kept in
  // memory and shared by many requests.
  std::shared_ptr<const std::string> sharedBody;
  // When set, the body is `length` bytes of this file, sent from the kernel's
  // page cache without passing through a buffer of ours.
  std::shared_ptr<FileBody> file;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<Takeover> takeover;

  void setHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

using Handler = std::function<Response(Request&)>;

}  // namespace zerv
