// HTTP/1.1 requests as a connection reads them: the same parser and limits
// as the server (header limit, no body limit until the route is known, then
// the route's), the request line split into path and query, header lookups,
// routing and query values. The bytes are read whole and in small pieces,
// and both readings must agree.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/request.h"
#include "http/router.h"
#include "http/server.h"

using namespace zerv;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kBodyLimit = 4096;

struct Parsed {
  bool headerOk = false;
  bool headerTooLarge = false;
  bool bodyOk = false;
  bool bodyTooLarge = false;
  std::string method, target, body, contentType;
  bool keepAlive = false, chunked = false;
  std::optional<uint64_t> contentLength;
  bool operator==(const Parsed&) const = default;
};

class Fields final : public HeaderView {
 public:
  explicit Fields(const bhttp::fields& f) : f_(f) {}
  std::string_view get(std::string_view name) const override {
    auto it = f_.find(name);
    if (it == f_.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
  }

 private:
  const bhttp::fields& f_;
};

// Feeds the parser like a socket would: `piece` bytes at a time, keeping
// what the parser has not taken yet.
class Feeder {
 public:
  Feeder(std::string_view in, size_t piece) : in_(in), piece_(piece) {}
  // Runs the parser until `done()` or an error (also at the end of input).
  template <class Parser, class Done>
  boost::system::error_code run(Parser& p, Done done) {
    boost::system::error_code ec;
    while (!done()) {
      if (pending_.empty() || needMore_) {
        if (in_.empty()) {
          // As the server's read: a connection closed before any byte of
          // the message is the end of the stream, not a message cut short.
          if (!p.got_some()) return make_error_code(bhttp::error::end_of_stream);
          p.put_eof(ec);
          return ec ? ec : make_error_code(bhttp::error::partial_message);
        }
        auto next = in_.substr(0, piece_);
        in_.remove_prefix(next.size());
        pending_.append(next);
        needMore_ = false;
      }
      size_t n = p.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, n);
      if (ec == bhttp::error::need_more) {
        ec = {};
        needMore_ = true;
        continue;
      }
      if (ec) return ec;
    }
    return ec;
  }

 private:
  std::string_view in_;
  size_t piece_;
  std::string pending_;
  bool needMore_ = false;
};

Parsed parse(std::string_view in, size_t piece) {
  Parsed out;
  bhttp::request_parser<bhttp::string_body> hp;
  hp.header_limit(static_cast<std::uint32_t>(ServerOptions{}.headerLimit));
  hp.body_limit(boost::none);
  Feeder feed(in, piece);
  auto ec = feed.run(hp, [&] { return hp.is_header_done(); });
  if (ec) {
    out.headerTooLarge = ec == bhttp::error::header_limit;
    return out;
  }
  out.headerOk = true;
  auto& req = hp.get();
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.keepAlive = req.keep_alive();
  out.chunked = hp.chunked();
  if (auto n = hp.content_length()) out.contentLength = *n;
  Fields fields(req.base());
  out.contentType = std::string(fields.get("Content-Type"));

  const bool hasBody = hp.content_length().value_or(0) > 0 || hp.chunked();
  if (!hasBody) {
    out.bodyOk = true;
    return out;
  }
  if (hp.content_length() && *hp.content_length() > kBodyLimit) {
    out.bodyTooLarge = true;
    return out;
  }
  hp.body_limit(kBodyLimit);
  hp.eager(true);
  ec = feed.run(hp, [&] { return hp.is_done(); });
  if (ec == bhttp::error::body_limit) {
    out.bodyTooLarge = true;
  } else if (!ec) {
    out.bodyOk = true;
    out.body = std::move(req.body());
  }
  return out;
}

Response ok(Request&) {
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto router = [] {
    auto r = std::make_shared<Router>();
    r->handle("GET /api/channels/{id}/messages", ok);
    r->handle("POST /api/uploads", ok);
    r->handle("GET /uploads/{file}", ok);
    return r;
  }();
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 13;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  const Parsed whole = parse(in, in.size() + 1);
  const Parsed pieces = parse(in, piece);
  // However the bytes arrive, the same request is read, and a body is
  // either accepted with the same bytes or refused. Which refusal may
  // differ: Beast charges a chunk's size to the body limit before it has
  // the whole chunk line, so a malformed chunk extension that arrives in
  // pieces is charged again on every retry and refused as too large,
  // where read whole it is refused as malformed.
  FUZZ_CHECK(whole.headerOk == pieces.headerOk && whole.headerTooLarge == pieces.headerTooLarge);
  FUZZ_CHECK(whole.method == pieces.method && whole.target == pieces.target);
  FUZZ_CHECK(whole.contentType == pieces.contentType && whole.keepAlive == pieces.keepAlive);
  FUZZ_CHECK(whole.chunked == pieces.chunked && whole.contentLength == pieces.contentLength);
  FUZZ_CHECK(whole.bodyOk == pieces.bodyOk && whole.body == pieces.body);
  if (!whole.chunked) FUZZ_CHECK(whole.bodyTooLarge == pieces.bodyTooLarge);
  if (!whole.headerOk) return 0;

  FUZZ_CHECK(!whole.method.empty() && !whole.target.empty());
  // A request line and headers hold no line breaks or NUL bytes.
  for (const std::string* s : {&whole.method, &whole.target, &whole.contentType})
    for (char c : *s) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
  // A body framed two ways at once would let a proxy and the server disagree
  // on where the next request starts.
  FUZZ_CHECK(!(whole.chunked && whole.contentLength));
  if (whole.bodyOk && whole.contentLength) FUZZ_CHECK(whole.body.size() == *whole.contentLength);
  if (whole.bodyOk) FUZZ_CHECK(whole.body.size() <= kBodyLimit);

  // The split the server makes.
  Request req;
  req.method = whole.method;
  req.target = whole.target;
  if (auto q = req.target.find('?'); q != std::string_view::npos) {
    req.path = req.target.substr(0, q);
    req.query = req.target.substr(q + 1);
    FUZZ_CHECK(std::string(req.path) + "?" + std::string(req.query) == whole.target);
  } else {
    req.path = req.target;
  }
  for (const char* name : {"limit", "before", "q", ""}) {
    const std::string v = req.queryValue(name);
    FUZZ_CHECK(v.size() <= req.query.size());
  }

  RouteMatch m = router->match(req.method, req.path);
  if (m.kind == RouteMatch::Redirect) {
    std::string loc = m.location;
    if (!req.query.empty()) loc.append("?").append(req.query);
    // The answer carries it in a Location header and an HTML link.
    for (char c : loc) FUZZ_CHECK(c != '\r' && c != '\n');
  }
  return 0;
}
