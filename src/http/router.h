// Method-and-path routing: `{name}` segments, trailing-"/" subtrees, `{$}`,
// GET answering HEAD, the most specific pattern winning, and mounted tables
// guarded by a middleware (the protected side of /api/).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace zerv {

// How the server runs a route.
struct RouteOptions {
  // Runs on the network thread: only for handlers that never block
  // (no database, no file or process work). Everything else runs on the worker pool.
  bool inlineHandler = false;
  // Largest request body read into Request::body; larger bodies get the
  // answer below (some routes answer them like any undecodable body).
  size_t bodyLimit = 32u << 20;
  // When set, the body limit of each request instead of `bodyLimit`: for
  // routes whose bound follows a setting that changes at run time.
  std::function<size_t()> bodyLimitNow;
  size_t limit() const { return bodyLimitNow ? bodyLimitNow() : bodyLimit; }
  int tooLargeStatus = 413;
  std::string tooLargeError = "request body too large";
  // The body is not read before the handler: the handler reads it as it
  // arrives through Request::bodyReader (never more than bodyLimit bytes).
  bool streamBody = false;
  // A short write (a few statements, no files, processes or waiting on
  // others): runs in the write batches when the server has them.
  bool batchedWrite = false;
  // For a batchedWrite route: runs on the workers before the handler goes to
  // the batch, for the handler's work that needs no database (a signature
  // check), so that the one batch thread does none of it. It leaves its
  // findings in Request::prepared; the handler does the work itself when
  // they are absent (prepare found nothing to do, or failed).
  std::function<void(Request&)> prepare;
  // Path values that are secrets: the request log prints "REDACTED" in their place.
  std::vector<std::string> redact;
  // Answers on the network thread from what is remembered in memory, when
  // it can without blocking; nullopt sends the request to the handler on
  // the workers as usual. Only for routes without a body.
  std::function<std::optional<Response>(Request&)> fromMemory;
};

// Returns a response to stop the request, or nothing to pass it on.
using Middleware = std::function<std::optional<Response>(Request&)>;

// A guard's decision where it must not block: the request passes, stops
// with `response`, or cannot be decided without blocking (the request then
// takes the usual way through the guard on the workers).
struct QuickVerdict {
  enum Kind { Pass, Stop, Unknown } kind = Unknown;
  Response response;
};
using QuickGuard = std::function<QuickVerdict(Request&)>;

class Router;

struct Route {
  std::string pattern;
  std::string method;  // empty: any method
  Handler handler;
  RouteOptions options;
  std::vector<size_t> redactSegments;  // indices of path segments to hide in logs
  std::vector<std::pair<size_t, std::string>> wildcards;  // segment index -> name
  // A mount: requests are passed to `sub` after `guard` lets them through.
  std::shared_ptr<Router> sub;
  Middleware guard;
  QuickGuard quickGuard;  // the same decision without blocking, where known
};

struct RouteMatch {
  enum Kind { Found, NotFound, MethodNotAllowed, Redirect, BadRequest };
  Kind kind = NotFound;
  const Route* route = nullptr;
  // Set when the match went through a mount: the middleware to run first.
  const Route* mount = nullptr;
  std::vector<std::pair<std::string_view, std::string>> params;
  std::string allow;     // for MethodNotAllowed
  std::string location;  // for Redirect (cleaned path)
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // pattern: "[METHOD ]/path"; throws std::invalid_argument on a malformed
  // pattern or one registered twice (tables are built once at start-up).
  void handle(std::string_view pattern, Handler h, RouteOptions opts = {});
  // Mounts another table under a subtree pattern such as "/api/".
  void mount(std::string_view pattern, std::shared_ptr<Router> sub, Middleware guard,
             QuickGuard quickGuard = {});

  RouteMatch match(std::string_view method, std::string_view rawPath) const;

 private:
  struct Node;
  Route* add(std::string_view pattern, Route route);
  // Finds the most specific route; `wild` receives the segment indices that
  // matched a wildcard on the way.
  const Route* find(const Node& root, const std::vector<std::string>& segs,
                    std::vector<size_t>& wild) const;

  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method; "" = any
  std::vector<std::unique_ptr<Route>> routes_;
};

// Removes "." and ".." elements and doubled slashes, keeping a trailing slash.
std::string cleanPath(std::string_view p);
// Percent-decodes one path segment; nullopt on a malformed escape.
std::optional<std::string> unescapeSegment(std::string_view s);
// The path as the request log prints it, with redacted segments replaced.
std::string logPath(std::string_view rawPath, const Route* route);

}  // namespace zerv
