/*
 * Keeps one tree of path segments per method and walks it to turn a method and raw path into a
 * route, a redirect or an error kind. Registration goes through add, which grows the tree and
 * gives the finished Route to routes_, the owner behind the nodes' bare pointers. match checks the
 * path's form first, then splits, decodes and searches, and asks the mounted table when the route
 * found carries one. Nothing here locks, so the tables must be complete before several threads
 * call match.
 */
#include "http/router.h"

#include <algorithm>
#include <stdexcept>

namespace zerv {

// One position in a tree, reached after consuming a segment. The three endings are separate slots,
// so "/a", "/a/" and "/a/{$}" can all be registered on the node for "a".
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> wild;  // names differ per route, so they live on the route
  Route* exact = nullptr;      // the pattern ends here
  Route* subtree = nullptr;    // the pattern ends with "/" here: everything below
  Route* dollar = nullptr;     // the pattern ends with "/{$}" here
};

// Defined here because trees_ holds unique_ptr<Node>, and Node is complete only in this file.
Router::Router() = default;
Router::~Router() = default;

namespace {

// The result has at least one element, which add relies on to find a slot. The views point into
// `path`, so its text must outlive them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  // "/a/b" -> [a, b]; "/a/" -> [a, ""]; "/" -> [""]
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    auto pos = path.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the '%': in "a%4" i is 1, and 1 + 2 reaches the size 3, so the
    // escape is cut short.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%4a" gives 4 * 16 + 10 = 74, the letter J.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

namespace {
// True when cleanPath would return the path unchanged (the common case,
// checked without allocating).
bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t start = 1;
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view seg = p.substr(start, i - start);
    if (seg == "." || seg == "..") return false;
    // An empty segment is allowed only at the very end, where it stands for the trailing slash of
    // "/a/".
    if (seg.empty() && i < p.size()) return false;  // "//"
    start = i + 1;
  }
  return true;
}
}  // namespace

// Rebuilds the path from a stack of kept segments: "/a//b/../c/" pushes a and b, pops b, pushes c
// and gives "/a/c/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  bool trailing = p.size() > 1 && p.back() == '/';
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so the result can't climb above "/".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

Route* Router::add(std::string_view pattern, Route route) {
  std::string_view method, path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    method = pattern.substr(0, sp);
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  }
  if (path.empty() || path.front() != '/')
    throw std::invalid_argument("bad pattern: " + std::string(pattern));
  route.pattern = std::string(pattern);
  route.method = std::string(method);
  auto& rootPtr = trees_[std::string(method)];
  if (!rootPtr) rootPtr = std::make_unique<Node>();
  Node* node = rootPtr.get();
  auto segs = splitSegments(path);
  Route** slot = nullptr;
  for (size_t i = 0; i < segs.size(); ++i) {
    auto seg = segs[i];
    bool last = i + 1 == segs.size();
    if (last && seg.empty()) {
      slot = &node->subtree;
      break;
    }
    // Must come before the wildcard test, which would take "{$}" for a wildcard named "$".
    if (last && seg == "{$}") {
      slot = &node->dollar;
      break;
    }
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string name(seg.substr(1, seg.size() - 2));
      if (name.empty()) throw std::invalid_argument("empty wildcard in " + std::string(pattern));
      if (!node->wild) node->wild = std::make_unique<Node>();
      // Each segment moves the walk down one node, so this index also fits the segments of a
      // request that matches; match and logPath depend on that.
      route.wildcards.emplace_back(i, name);
      if (std::find(route.options.redact.begin(), route.options.redact.end(), name) !=
          route.options.redact.end())
        route.redactSegments.push_back(i);
      node = node->wild.get();
    } else {
      // Pattern text is stored as written but compared with decoded request segments, so a literal
      // has to be registered in its decoded form.
      auto it = node->literal.find(seg);
      if (it == node->literal.end())
        it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
    if (last) slot = &node->exact;
  }
  // Wildcard names don't tell patterns apart: "GET /u/{id}" and "GET /u/{name}" reach the same
  // slot, and the second throws.
  if (*slot) throw std::invalid_argument("pattern registered twice: " + std::string(pattern));
  routes_.push_back(std::make_unique<Route>(std::move(route)));
  *slot = routes_.back().get();
  return *slot;
}

void Router::handle(std::string_view pattern, Handler h, RouteOptions opts) {
  Route r;
  r.handler = std::move(h);
  r.options = std::move(opts);
  add(pattern, std::move(r));
}

void Router::mount(std::string_view pattern, std::shared_ptr<Router> sub, Middleware guard,
                   QuickGuard quickGuard) {
  Route r;
  r.sub = std::move(sub);
  r.guard = std::move(guard);
  r.quickGuard = std::move(quickGuard);
  add(pattern, std::move(r));
}

const Route* Router::find(const Node& root, const std::vector<std::string>& segs,
                          std::vector<size_t>& wild) const {
  // Depth-first: literal beats wildcard beats subtree, which is exactly
  // "most specific wins" for tables without ambiguous patterns.
  struct Walk {
    static const Route* at(const Node& n, const std::vector<std::string>& s, size_t i,
                           std::vector<size_t>& w) {
      // A subtree doesn't match without its slash: "/api" stops here at the node of "/api/" and
      // sees only `exact`.
      if (i == s.size()) return n.exact;
      if (n.dollar && i + 1 == s.size() && s[i].empty()) return n.dollar;
      if (auto it = n.literal.find(s[i]); it != n.literal.end()) {
        if (auto* r = at(*it->second, s, i + 1, w)) return r;
      }
      // A wildcard needs some text, so "/u/" doesn't match "/u/{id}".
      if (n.wild && !s[i].empty()) {
        w.push_back(i);
        if (auto* r = at(*n.wild, s, i + 1, w)) return r;
        w.pop_back();
      }
      // May be null, which sends the caller back to try its own wildcard or subtree.
      return n.subtree;
    }
  };
  return Walk::at(root, segs, 0, wild);
}

RouteMatch Router::match(std::string_view method, std::string_view rawPath) const {
  RouteMatch m;
  if (rawPath.empty() || rawPath.front() != '/') {
    m.kind = RouteMatch::BadRequest;
    return m;
  }
  if (!isClean(rawPath)) {
    m.kind = RouteMatch::Redirect;
    m.location = cleanPath(rawPath);
    return m;
  }
  std::vector<std::string> segs;
  // Decoding comes after splitting, so an escaped slash stays inside its segment: "/a%2Fb" is the
  // single segment "a/b".
  for (auto raw : splitSegments(rawPath)) {
    auto dec = unescapeSegment(raw);
    if (!dec) {
      m.kind = RouteMatch::BadRequest;
      return m;
    }
    segs.push_back(std::move(*dec));
  }

  auto tryMethod = [&](std::string_view meth) -> const Route* {
    auto it = trees_.find(meth);
    if (it == trees_.end()) return nullptr;
    std::vector<size_t> wild;
    const Route* r = find(*it->second, segs, wild);
    if (r) {
      m.params.clear();
      // The names are views into the Route, so a RouteMatch must not outlive the router that owns
      // it.
      for (const auto& [idx, name] : r->wildcards) m.params.emplace_back(name, segs[idx]);
    }
    return r;
  };
  const Route* r = tryMethod(method);
  if (!r && method == "HEAD") r = tryMethod("GET");
  // The method's own tree goes first even when its pattern is broader: with "GET /" and "/x"
  // registered, GET /x takes "GET /".
  if (!r) r = tryMethod("");
  if (r) {
    if (r->sub) {
      // The inner table gets the full path, so its patterns must include the mount's prefix.
      // `mount` is set even when the inner match fails, which lets the guard run before a 404.
      auto inner = r->sub->match(method, rawPath);
      inner.mount = r;
      return inner;
    }
    m.kind = RouteMatch::Found;
    m.route = r;
    return m;
  }
  // No route for this method: list the methods that would have matched.
  std::vector<std::string> allowed;
  for (const auto& [meth, root] : trees_) {
    // The any-method tree was already searched above without a hit.
    if (meth.empty()) continue;
    std::vector<size_t> scratch;
    if (find(*root, segs, scratch)) {
      allowed.push_back(meth);
      if (meth == "GET") allowed.push_back("HEAD");
    }
  }
  m.params.clear();
  if (allowed.empty()) {
    m.kind = RouteMatch::NotFound;
    return m;
  }
  std::sort(allowed.begin(), allowed.end());
  // Separate GET and HEAD patterns for one path list HEAD twice; sorting puts the copies side by
  // side for unique.
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  m.kind = RouteMatch::MethodNotAllowed;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i) m.allow.append(", ");
    m.allow.append(allowed[i]);
  }
  return m;
}

// Splits the still encoded path as add split the pattern, so the indices agree: with index 1
// redacted, "/t/abc" prints as "/t/REDACTED".
std::string logPath(std::string_view rawPath, const Route* route) {
  if (!route || route->redactSegments.empty()) return std::string(rawPath);
  auto segs = splitSegments(rawPath);
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i) {
    out.push_back('/');
    bool hide = std::find(route->redactSegments.begin(), route->redactSegments.end(), i) !=
                route->redactSegments.end();
    out.append(hide ? std::string_view("REDACTED") : segs[i]);
  }
  return out;
}

}  // namespace zerv
