/*
 * Serves a built web client from one of two stores: files held in memory, or a directory read on
 * each request. A request path is first decoded and checked, then looked up; a path that names no
 * file is answered with the index page, so that the client can route it itself, while a missing
 * asset or a refused path gets a 404. Both stores then choose between the plain and the gzip copy
 * and share one step that sets the caching headers and may end the answer as a 304. A body is
 * attached only after that step. The small header parsers for lists, tags and encodings work on
 * views into the request's text.
 */
#include "web/site.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "http/router.h"
#include "util/ascii.h"
#include "util/response.h"
#include "web/embedded.h"

namespace zerv::web {

namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kIndex = "index.html";

// One element of a comma-separated header list: its value without
// parameters, and whether a q parameter of zero refuses it.
struct ListItem {
  // Points into the header text passed to forEachItem, so it must not be kept longer than that
  // text.
  std::string_view value;
  bool refused = false;
};

// Calls f once for each non-empty element, in header order. For "gzip;q=0, br" it passes gzip as
// refused, then br as not refused. f cannot stop the walk, so a caller that wants the first match
// keeps a flag of its own.
template <class F>
void forEachItem(std::string_view list, F&& f) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // The list moves on before the item is examined; without a further comma it becomes empty,
    // which ends the loop after this item.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    ListItem it;
    size_t semi = item.find(';');
    it.value = util::trimBlanks(item.substr(0, semi));
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = util::trimBlanks(item.substr(0, semi));
      if (param.size() >= 2 && util::asciiLower(param[0]) == 'q' && param[1] == '=') {
        // q=0, 0.0, 0.000: refused; anything else (even malformed) is not.
        std::string_view q = util::trimBlanks(param.substr(2));
        bool zero = !q.empty() && q[0] == '0';
        // One other character clears the flag: "0.5" stops at the 5 and counts as accepted, "0.00"
        // stays zero.
        for (size_t i = 1; zero && i < q.size(); ++i) zero = q[i] == '.' || q[i] == '0';
        it.refused = zero;
      }
    }
    if (!it.value.empty()) f(it);
  }
}

bool isJSONType(std::string_view type) {
  if (util::asciiIEquals(type, "application/json")) return true;
  size_t slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view sub = type.substr(slash + 1);
  // The size test demands something before the suffix, so "application/ld+json" matches and
  // "application/+json" does not.
  return sub.size() > 5 && util::asciiIEquals(sub.substr(sub.size() - 5), "+json");
}

std::string gzipTag(std::string_view etag) {
  // The gzip copy is another representation and gets a tag of its own.
  std::string t(etag);
  // The suffix goes inside the closing quote, so "abc" in quotes becomes "abc-gz" in quotes and
  // stays a well-formed tag. A tag without a closing quote is returned unchanged.
  if (t.size() >= 2 && t.back() == '"') t.insert(t.size() - 1, "-gz");
  return t;
}

Response notFound() {
  Response r = util::Text(404, "404 page not found");
  addClientHeaders(r);
  return r;
}

// Headers and the 304 shared by both kinds of site. Returns true when the
// client's copy is current (the answer is then complete).
bool conditional(const Request& r, Response& res, std::string_view cacheControl,
                 std::string_view etag, std::string_view gzipEtag, bool hasGzip, bool useGzip) {
  addClientHeaders(res);
  res.setHeader("Cache-Control", std::string(cacheControl));
  // Set even when the plain copy is sent, because a shared cache must know that another client
  // could get the gzip copy at the same address.
  if (hasGzip) res.setHeader("Vary", "Accept-Encoding");
  res.setHeader("ETag", std::string(useGzip ? gzipEtag : etag));
  std::string_view inm = r.header("If-None-Match");
  // Either tag counts, whichever copy would be sent now: both stand for the same version of the
  // file.
  if (!inm.empty() && (etagMatches(inm, etag) || (hasGzip && etagMatches(inm, gzipEtag)))) {
    res.status = 304;
    return true;
  }
  return false;
}

// Opens `rel` below the directory `base` by the kernel's own resolution, so
// that no symbolic link or ".." leads out of it (EXDEV then).
int openBeneath(int base, const std::string& rel) {
  // Zeroed because the kernel rejects a non-zero mode when no file is being created.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
    // Resolution below a directory can fail with EAGAIN when a rename runs at the same time. Up to
    // eight retries follow the first try, then the error is returned with errno still set for the
    // caller.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR) && attempt < 8) continue;
    return static_cast<int>(fd);
  }
}

struct OpenFile {
  enum Outcome { Opened, Missing, Refused };
  // Owned by this object while it is not negative; the destructor closes it.
  int fd = -1;
  struct stat st {};
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  // A regular file below `base`. Missing also for a directory (a client
  // route); Refused for what resolves outside `base` or may not be read.
  Outcome open(int base, const std::string& rel) {
    fd = openBeneath(base, rel);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Missing : Refused;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      // Without this reset the destructor would close the same number again, which might by then
      // belong to another thread's file.
      fd = -1;
      return Missing;
    }
    return Opened;
  }
  std::shared_ptr<FileBody> take() {
    auto b = std::make_shared<FileBody>();
    // Ownership passes to the body and leaves -1 here, so the destructor does not close a
    // descriptor that is still to be sent.
    b->fd = std::exchange(fd, -1);
    b->offset = 0;
    b->length = st.st_size;
    return b;
  }
};

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

void addClientHeaders(Response& r) {
  r.setHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.setHeader("Referrer-Policy", "no-referrer");
}

bool prefersHTML(std::string_view accept) {
  bool html = false, decided = false;
  forEachItem(accept, [&](const ListItem& it) {
    if (decided || it.refused) return;
    if (util::asciiIEquals(it.value, "text/html")) {
      html = true;
      decided = true;
    } else if (isJSONType(it.value)) {
      decided = true;
    }
  });
  return html;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  bool gzip = false, named = false, star = false;
  forEachItem(acceptEncoding, [&](const ListItem& it) {
    if (util::asciiIEquals(it.value, "gzip") || util::asciiIEquals(it.value, "x-gzip")) {
      named = true;
      gzip = !it.refused;
    } else if (it.value == "*") {
      star = !it.refused;
    }
  });
  // An explicit gzip entry outranks the wildcard, so "gzip;q=0, *" gives false. An empty header
  // gives false as well.
  return named ? gzip : star;
}

bool etagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  if (util::trimBlanks(ifNoneMatch) == "*") return true;
  auto opaque = [](std::string_view t) {
    t = util::trimBlanks(t);
    // Weak comparison: the W/ prefix is dropped on both sides, so a tag that a proxy has weakened
    // still matches.
    if (t.size() >= 2 && t[0] == 'W' && t[1] == '/') t.remove_prefix(2);
    return t;
  };
  const std::string_view want = opaque(etag);
  bool found = false;
  forEachItem(ifNoneMatch, [&](const ListItem& it) {
    if (opaque(it.value) == want) found = true;
  });
  return found;
}

// Returns the decoded relative path, empty for the root, or nullopt for a path that must not be
// looked up. "a/b/" gives "a/b", while "a//b" is refused.
std::optional<std::string> clientPath(std::string_view rawRest) {
  std::string out;
  while (!rawRest.empty()) {
    size_t slash = rawRest.find('/');
    std::string_view raw = rawRest.substr(0, slash);
    rawRest = slash == std::string_view::npos ? std::string_view() : rawRest.substr(slash + 1);
    if (raw.empty()) {
      // A trailing slash names the directory, which serves as a client route.
      if (rawRest.empty()) break;
      return std::nullopt;
    }
    // Decoding comes after the split, so an encoded slash shows up inside a segment and is refused
    // instead of forming a new one. The leading-dot test covers "..", "." and hidden files, in
    // encoded form too.
    auto seg = unescapeSegment(raw);
    if (!seg || seg->empty() || (*seg)[0] == '.' ||
        seg->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out += *seg;
  }
  return out;
}

std::string_view cacheControlFor(std::string_view path) {
  // esbuild names hashed files "name-HASH.ext" with an upper-case base32 hash.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.find('.');
  // The dash is sought only before the first dot, so "app-ABCD2345.js.map" yields the hash
  // ABCD2345 just as the script itself does. A name that starts with its only dash has no stem and
  // is not treated as hashed.
  size_t dash = name.substr(0, dot).rfind('-');
  if (dot == std::string_view::npos || dash == std::string_view::npos || dash == 0) return kNoCache;
  std::string_view hash = name.substr(dash + 1, dot - dash - 1);
  if (hash.size() < 8) return kNoCache;
  for (char c : hash)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return kNoCache;
  return kImmutable;
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".gz", "application/gzip"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The dot must lie in the last segment; otherwise "v1.2/readme" would yield the extension
  // ".2/readme".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, t] : kTypes)
      if (util::asciiIEquals(ext, e)) return t;
  }
  return "application/octet-stream";
}

std::shared_ptr<const Site> Site::Embedded() {
  auto site = std::make_shared<Site>();
  for (const EmbeddedFile& f : embeddedFiles()) {
    File file;
    file.type = std::string(contentTypeFor(f.path));
    file.cacheControl = cacheControlFor(f.path);
    file.etag = std::string(f.etag);
    // Held by shared pointer so that answers can refer to the same bytes without copying them per
    // request.
    file.body = std::make_shared<const std::string>(f.body);
    if (!f.gzip.empty()) {
      file.gzipEtag = gzipTag(f.etag);
      file.gzip = std::make_shared<const std::string>(f.gzip);
    }
    site->files_.emplace(std::string(f.path), std::move(file));
  }
  return site;
}

std::shared_ptr<const Site> Site::FromDirectory(std::string dir) {
  auto site = std::make_shared<Site>();
  site->dir_ = std::move(dir);
  return site;
}

Response Site::serve(const Request& r, std::string_view rawRest) const {
  auto rel = clientPath(rawRest);
  if (!rel) return notFound();
  return inMemory() ? fromMemory(r, *rel) : fromDirectory(r, *rel);
}

Response Site::fromMemory(const Request& r, const std::string& rel) const {
  auto it = rel.empty() ? files_.end() : files_.find(rel);
  if (it == files_.end()) {
    // A missing script or stylesheet must not be answered with the index page, which the browser
    // would receive as HTML with status 200.
    if (rel.starts_with("assets/")) return notFound();
    it = files_.find(kIndex);
    if (it == files_.end()) return notFound();
  }
  const File& f = it->second;
  const bool gzip = f.gzip && acceptsGzip(r.header("Accept-Encoding"));
  Response res;
  if (conditional(r, res, f.cacheControl, f.etag, f.gzipEtag, f.gzip != nullptr, gzip)) return res;
  res.contentType = f.type;
  if (gzip) res.setHeader("Content-Encoding", "gzip");
  res.sharedBody = gzip ? f.gzip : f.body;
  return res;
}

Response Site::fromDirectory(const Request& r, const std::string& rel) const {
  // Opened anew each time: a rebuild replaces the whole directory.
  const int base = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The descriptor keeps naming the same directory even if the path is replaced during the
  // request, so the file and its gzip copy come from one build.
  if (base < 0) return notFound();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeBase{base};

  std::string name = rel;
  OpenFile file;
  auto opened = name.empty() ? OpenFile::Missing : file.open(base, name);
  if (opened == OpenFile::Refused) return notFound();  // never the index in its place
  if (opened == OpenFile::Missing) {
    if (name.starts_with("assets/")) return notFound();
    name = std::string(kIndex);
    // The object can be used again here because a Missing outcome leaves no descriptor open in it.
    if (file.open(base, name) != OpenFile::Opened) return notFound();
  }

  // Size and modification time in hex stand in for a content hash, so the file need not be read; a
  // size of 4096 gives a tag that starts with 1000.
  const std::string etag = fmt::format("\"{:x}-{:x}\"", static_cast<uint64_t>(file.st.st_size),
                                       static_cast<uint64_t>(mtimeNanos(file.st)));
  // The build's gzip copy beside the file, when it is not older than the file.
  OpenFile gz;
  const bool hasGzip =
      gz.open(base, name + ".gz") == OpenFile::Opened && mtimeNanos(gz.st) >= mtimeNanos(file.st);
  const bool useGzip = hasGzip && acceptsGzip(r.header("Accept-Encoding"));
  const std::string gzEtag = gzipTag(etag);

  Response res;
  // Uses the name after the fallback, so a client route gets the index page's no-cache policy and
  // not one derived from the requested path.
  if (conditional(r, res, cacheControlFor(name), etag, gzEtag, hasGzip, useGzip)) return res;
  res.contentType = std::string(contentTypeFor(name));
  if (useGzip) res.setHeader("Content-Encoding", "gzip");
  // Only the chosen copy's descriptor moves into the answer; the other is closed on return, and
  // both are after a 304.
  res.file = useGzip ? gz.take() : file.take();
  return res;
}

}  // namespace zerv::web
