/*
 * Takes a file in from a multipart request and sends stored files out over HTTP. On the way in,
 * receiveForm streams the file part into a ".part" file owned by the TempFile in its result, which
 * unlinks it unless moveTo has renamed it into place. On the way out, serveFile settles the
 * conditional headers with parseHTTPTime, picks a content type and lets parseRanges choose the
 * bytes. The open descriptor travels in the answer's body; only the first bytes are read here,
 * when the type must be sniffed.
 */
#include "handlers/upload_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

#include "database/uuid.h"
#include "http/multipart.h"
#include "uploads/files.h"
#include "util/sniff.h"

namespace zerv {

// The file held so far is removed by reset. Without the self check, the clear at the end would
// forget the path of a file still held, and it would stay on disk.
TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    reset(std::move(o.path_));
    o.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  reset({});
}

// Unlinks the held file before taking the new path, so passing the path already held would delete
// that very file.
void TempFile::reset(std::string path) {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_ = std::move(path);
}

// On failure the path is kept, so the destructor still removes the file. rename cannot cross file
// systems, so `dest` must lie on the same one.
bool TempFile::moveTo(const std::string& dest) {
  if (path_.empty() || ::rename(path_.c_str(), dest.c_str()) != 0) return false;
  path_.clear();
  return true;
}

ReceivedForm receiveForm(const std::string& uploadsDir, Request& r, int64_t cap) {
  ReceivedForm out;
  if (!r.bodyReader) {
    out.failure = ReceivedForm::Read;
    return out;
  }
  r.bodyReader->setLimit(cap);
  auto boundary = multipart::Boundary(r.header("Content-Type"));
  if (!boundary) {
    out.failure = ReceivedForm::Read;
    return out;
  }
  const std::string tmpDir = uploadsDir + "/" + std::string(kUploadsTmp);
  multipart::PathSink sink;
  multipart::Options opts;
  // Called while the form is being parsed. The client's file name is ignored here and a fresh UUID
  // names the file, so the client has no say in the path.
  opts.openFile = [&](const std::string&) -> Result<multipart::FileSink*> {
    if (auto st = ensureDir(tmpDir); !st) return st.error();
    std::string path = tmpDir + "/" + newUUID() + ".part";
    if (auto st = sink.open(path); !st) return st.error();
    // Owned only once open has succeeded; from here a failed form removes the file.
    out.temp.reset(path);
    return &sink;
  };
  multipart::Outcome res = multipart::Read(*r.bodyReader, *boundary, opts);
  // Closed whatever the outcome, and before it is judged: a write error may show up only at close,
  // and then turns an otherwise good form into a Write failure.
  Status closed = sink.close();
  switch (res.kind) {
    case multipart::Outcome::Ok:
      break;
    case multipart::Outcome::Malformed:
      out.failure = ReceivedForm::Read;
      break;
    case multipart::Outcome::Open:
      out.failure = ReceivedForm::Save;
      break;
    case multipart::Outcome::Write:
      out.failure = ReceivedForm::Write;
      break;
  }
  if (out.failure == ReceivedForm::None && !closed) out.failure = ReceivedForm::Write;
  if (out.failure != ReceivedForm::None) {
    out.temp.reset({});
    return out;
  }
  out.fields = std::move(res.form.fields);
  out.hasFile = res.form.hasFile;
  out.filename = res.form.filename;
  out.head = sink.head();
  out.size = sink.size();
  return out;
}

namespace {

std::string httpTime(time_t t) {
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
  return std::string(buf, n);
}

}  // namespace

std::optional<time_t> parseHTTPTime(std::string_view v) {
  std::string s(v);
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each form, since a failed attempt may leave some fields filled.
    struct tm tmv = {};
    const char* end = strptime(s.c_str(), fmt, &tmv);
    // Text left after the date refuses it. timegm reads the fields as UTC, where mktime would
    // apply the local zone.
    if (end && *end == '\0') return timegm(&tmv);
  }
  return std::nullopt;
}

namespace {

Response textError(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body.assign(text);
  r.body.push_back('\n');
  return r;
}

// Headers on every answer of the download route: the browser must take the
// declared type as final and must treat the document as a sandboxed origin,
// so that an uploaded page or picture with scripts cannot act as the viewer.
void addDownloadHeaders(Response& r) {
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.setHeader("Content-Security-Policy", "sandbox");
}

// from_chars takes a minus sign, so the check on v is what refuses "--5", whose suffix part is
// "-5".
bool parseInt(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v >= 0;
}

std::string_view trimWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// With a size of 1000, "bytes=0-499" gives start 0 and length 500, "bytes=900-" gives 900 and 100,
// and "bytes=-200" gives 800 and 200.
std::variant<std::vector<ByteRange>, std::string> parseRanges(std::string_view h, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (h.substr(0, kPrefix.size()) != kPrefix) return std::string("invalid range");
  std::vector<ByteRange> out;
  bool noOverlap = false;
  std::string_view rest = h.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = trimWS(rest.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return std::string("invalid range");
      std::string_view a = trimWS(ra.substr(0, dash)), b = trimWS(ra.substr(dash + 1));
      ByteRange r;
      if (a.empty()) {
        int64_t n;
        if (b.empty() || !parseInt(b, n)) return std::string("invalid range");
        if (n > size) n = size;
        r.start = size - n;
        r.length = n;
      } else {
        if (!parseInt(a, r.start)) return std::string("invalid range");
        if (r.start < size) {
          int64_t en = size - 1;
          if (!b.empty()) {
            if (!parseInt(b, en) || r.start > en) return std::string("invalid range");
            // An end past the file is cut: 990-2000 of 1000 bytes becomes 990-999, length 10.
            if (en >= size) en = size - 1;
          }
          r.length = en - r.start + 1;
        }
      }
      if (r.length > 0) {
        out.push_back(r);
      } else {
        noOverlap = true;  // starts past the end, or an empty suffix
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Ranges that miss the file are dropped as long as one fits. A header with no range at all, such
  // as "bytes=", yields an empty list, and serveFile then sends the whole file.
  if (noOverlap && out.empty()) return std::string("invalid range: failed to overlap");
  return out;
}

Response serveFile(const Request& r, const std::string& path, const std::string& name,
                   const std::string& disposition) {
  return serveFile(r, ::open(path.c_str(), O_RDONLY | O_CLOEXEC), name, disposition);
}

Response serveFile(const Request& r, int fd, const std::string& name,
                   const std::string& disposition) {
  // errno still belongs to the caller's open, so no other call may come between the two.
  if (fd < 0) {
    // ELOOP: a link where the caller asked for none is as good as missing.
    Response e = errno == EACCES ? textError(403, "403 Forbidden")
                 : (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
                     ? textError(404, "404 page not found")
                     : textError(500, "500 Internal Server Error");
    return e;
  }
  auto body = std::make_shared<FileBody>();
  body->fd = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return textError(500, "500 Internal Server Error");
  if (!S_ISREG(st.st_mode)) return textError(404, "404 page not found");
  const int64_t size = st.st_size;
  const time_t mtime = st.st_mtim.tv_sec;

  Response res;
  if (!disposition.empty()) res.setHeader("Content-Disposition", disposition);
  addDownloadHeaders(res);
  if (mtime > 0) res.setHeader("Last-Modified", httpTime(mtime));

  // Preconditions, in the order HTTP gives them.
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  std::string_view ifMatch = r.header("If-Match");
  // No ETag is set here, so a listed tag cannot match; "*" asks only that the file exists.
  if (!ifMatch.empty() && trimWS(ifMatch) != "*") {
    res.status = 412;
    return res;
  }
  if (ifMatch.empty()) {
    if (auto ius = parseHTTPTime(r.header("If-Unmodified-Since")); ius && mtime > *ius) {
      res.status = 412;
      return res;
    }
  }
  std::string_view ifNoneMatch = r.header("If-None-Match");
  // The header's presence alone rules out If-Modified-Since; a tag other than "*" matches nothing
  // and the request goes on.
  if (!ifNoneMatch.empty()) {
    if (trimWS(ifNoneMatch) == "*") {
      res.status = getOrHead ? 304 : 412;
      return res;
    }
  } else if (getOrHead) {
    if (auto ims = parseHTTPTime(r.header("If-Modified-Since")); ims && mtime <= *ims) {
      res.status = 304;
      return res;
    }
  }

  std::string type = typeByExtension(fileExtension(name));
  if (type.empty()) {
    std::string head(util::kSniffLen, '\0');
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    if (n < 0) return textError(500, "500 Internal Server Error");
    head.resize(static_cast<size_t>(n));
    type = util::DetectContentType(head);
  }
  res.contentType = type;
  res.setHeader("Accept-Ranges", "bytes");

  body->offset = 0;
  body->length = size;
  res.status = 200;
  std::string_view range = r.header("Range");
  if (!range.empty()) {
    // If-Range with a date other than the file's: the whole file.
    std::string_view ifRange = r.header("If-Range");
    if (!ifRange.empty()) {
      auto t = parseHTTPTime(ifRange);
      // The client already holds part of the file as of that date; if the time differs, old and
      // new bytes would not fit together. An entity tag does not parse as a date and also gets the
      // whole file.
      if (!t || *t != mtime) range = {};
    }
  }
  if (!range.empty() && getOrHead) {
    auto parsed = parseRanges(range, size);
    if (auto* err = std::get_if<std::string>(&parsed)) {
      // A fresh response, so the download headers must be set again; the size in Content-Range
      // tells the client what it may ask for.
      Response e = textError(416, *err);
      addDownloadHeaders(e);
      e.setHeader("Content-Range", "bytes */" + std::to_string(size));
      return e;
    }
    auto& ranges = std::get<std::vector<ByteRange>>(parsed);
    int64_t sum = 0;
    for (const auto& br : ranges) sum += br.length;
    // One range is answered with its bytes; several (or ranges adding up to
    // more than the file) get the whole file, which HTTP allows.
    if (ranges.size() == 1 && sum <= size) {
      const ByteRange& br = ranges.front();
      body->offset = br.start;
      body->length = br.length;
      res.status = 206;
      // The last position is inclusive: start 0 and length 500 of 1000 give "bytes 0-499/1000".
      res.setHeader("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                         std::to_string(br.start + br.length - 1) + "/" +
                                         std::to_string(size));
    }
  }
  res.file = std::move(body);
  return res;
}

}  // namespace zerv
