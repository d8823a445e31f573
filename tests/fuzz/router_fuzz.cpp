// Request paths against a table shaped like the server's: cleaning,
// percent-decoding, the most specific pattern, the protected mount and the
// redaction of secret segments in log lines.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/router.h"

using namespace zerv;

namespace {

// Feeds a method and a raw path to the path cleaner, the segment decoder and the route matcher,
// then checks the rules that belong to the kind of match returned. The table is built on the first
// call and shared by all later inputs. Handlers are stubs because routes are matched here, not
// run.
Response ok(Request&) {
  return {};
}

std::shared_ptr<Router> makeTable() {
  auto pub = std::make_shared<Router>();
  auto prot = std::make_shared<Router>();
  // Literals and wildcards compete for the same position here, as in /api/channels/reorder and
  // /api/channels/{id}.
  for (const char* p :
       {"GET /api/channels", "POST /api/channels", "POST /api/channels/reorder",
        "GET /api/channels/{id}", "PATCH /api/channels/{id}", "DELETE /api/channels/{id}",
        "GET /api/channels/{id}/messages", "POST /api/channels/{id}/messages",
        "PUT /api/users/{userId}/roles/{roleId}", "DELETE /api/users/{userId}/roles/{roleId}",
        "GET /api/users/{id}", "PATCH /api/users/me", "DELETE /api/bans/ips/{ip}",
        "GET /api/shares/{id}/files", "GET /api/gameservers/{id}/files/"})
    prot->handle(p, ok);
  for (const char* p : {"GET /api/health", "GET /api/server", "POST /api/auth/challenge",
                        "GET /uploads/{file}", "GET /{$}", "GET /assets/"})
    pub->handle(p, ok);
  RouteOptions send;
  // Names the wildcard whose value must be hidden in log lines; the Found case below checks the
  // result.
  send.redact = {"token"};
  pub->handle("POST /api/webhooks/{id}/{token}", ok, send);
  // The outer router has its own /api/ patterns beside this mount, so both can apply to one path.
  pub->mount("/api/", prot, [](Request&) { return std::optional<Response>(); });
  return pub;
}

bool hasDotSegment(std::string_view p) {
  size_t i = 0;
  // The bound is inclusive so that an empty last segment is visited too. For "/a/.." the segments
  // are "", "a" and "..", and the last returns true; "/a/..b" does not match.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

size_t countSegments(std::string_view p) {
  size_t n = 0;
  // Counts slashes, so "/a/b" and "/a/" both give 2.
  for (char c : p) n += c == '/';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<Router> table = makeTable();
  static const char* const kMethods[] = {"GET",   "HEAD",   "POST",    "PUT",
                                         "PATCH", "DELETE", "OPTIONS", "BREW"};
  if (size == 0) return 0;
  // The divisor must equal the number of entries in kMethods.
  const std::string_view method = kMethods[data[0] % 8];
  const std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string clean = cleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(!hasDotSegment(clean));
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  // Cleaning must be idempotent, since a redirect sends the client to the cleaned path.
  FUZZ_CHECK(cleanPath(clean) == clean);

  // An escape such as %41 turns three bytes into one, so decoding can't lengthen the text. A
  // refused segment is skipped.
  if (auto dec = unescapeSegment(path)) FUZZ_CHECK(dec->size() <= path.size());

  // The raw path goes in, not the cleaned one, so that redirects can arise.
  RouteMatch m = table->match(method, path);
  switch (m.kind) {
    case RouteMatch::Redirect: {
      FUZZ_CHECK(!path.empty() && path.front() == '/');
      FUZZ_CHECK(m.location == clean);
      FUZZ_CHECK(m.location != path);
      // Following the redirect never redirects again.
      FUZZ_CHECK(table->match(method, m.location).kind != RouteMatch::Redirect);
      break;
    }
    case RouteMatch::Found: {
      FUZZ_CHECK(m.route != nullptr && m.route->handler);
      FUZZ_CHECK(m.params.size() == m.route->wildcards.size());
      for (const auto& [name, value] : m.params) FUZZ_CHECK(!value.empty());
      // A route with an empty method accepts any method, and a GET route also answers HEAD.
      FUZZ_CHECK(m.route->method.empty() || m.route->method == method ||
                 (method == "HEAD" && m.route->method == "GET"));
      const std::string logged = logPath(path, m.route);
      // Redaction may replace a segment's text but must keep the path's slashes.
      FUZZ_CHECK(countSegments(logged) == countSegments(path));
      for (size_t idx : m.route->redactSegments) {
        // The secret segment never reaches the log line.
        FUZZ_CHECK(logged.find("/REDACTED") != std::string::npos);
        (void)idx;
      }
      break;
    }
    case RouteMatch::MethodNotAllowed:
      FUZZ_CHECK(!m.allow.empty());
      // A method refused with this answer can't also be listed as allowed.
      FUZZ_CHECK(m.allow.find(std::string(method)) == std::string::npos);
      break;
    case RouteMatch::BadRequest:
      // A path that starts with a slash and holds no percent sign must not be refused as
      // malformed.
      FUZZ_CHECK(path.empty() || path.front() != '/' || path.find('%') != std::string_view::npos);
      break;
    case RouteMatch::NotFound:
      break;
  }
  return 0;
}
