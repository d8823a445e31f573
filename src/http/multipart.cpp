#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "http/body_bytes.h"
#include "util/ascii.h"

namespace zerv::multipart {

namespace {

constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kHeaderLimit = 16 * 1024;

// "type; a=1; b=\"x y\"": the type (lower case) and its parameters (names in
// lower case, quoted values unescaped). Nothing on a broken parameter list.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

std::optional<MediaType> parseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  for (char c : util::trimBlanks(v.substr(0, semi))) mt.type.push_back(util::asciiLower(c));
  if (semi == std::string_view::npos) return mt;
  std::string_view rest = v.substr(semi + 1);
  while (true) {
    rest = util::trimBlanks(rest);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name;
    for (char c : util::trimBlanks(rest.substr(0, eq))) name.push_back(util::asciiLower(c));
    if (name.empty()) return std::nullopt;
    rest = util::trimBlanks(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (c == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
      rest = util::trimBlanks(rest.substr(i));
      if (!rest.empty() && rest.front() != ';') return std::nullopt;
    } else {
      size_t end = rest.find(';');
      value = std::string(util::trimBlanks(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (!rest.empty()) rest.remove_prefix(1);  // the ';'
    mt.params.emplace(std::move(name), std::move(value));
  }
  return mt;
}

// The last element of a client's file name, as clients on any system send it
// with or without directories.
std::string baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Trailing slashes are gone by now: "docs/a.txt/" gives "a.txt", and a name made only of slashes
  // has shrunk to "/".
  if (name == "/") return "/";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  return name.empty() ? "." : std::string(name);
}

class Parser {
 public:
  Parser(BodyReader& body, std::string_view boundary)
      : body_(body), delim_("\r\n--" + std::string(boundary)) {
    // The first boundary may open the body without a line break before it.
    buf_.assign({'\r', '\n'});
    buf_.reserve(kReadSize + delim_.size() + 64);
  }

  Outcome run(const Options& opts);

 private:
  // Reads more bytes, keeping [pos_, end) at the front. False at the end of
  // the body or on a read failure (then readErr_ is set).
  bool fill() {
    if (eof_ || !readErr_.empty()) return false;
    // Dropping the consumed bytes keeps the buffer from growing with the body. It also moves the
    // rest, so pointers and views into buf_ are stale after any fill.
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadSize);
    auto n = body_.read(buf_.data() + old, kReadSize);
    if (!n) {
      // The space added for the read is taken back, or avail would count bytes that never arrived.
      buf_.resize(old);
      readErr_ = n.message();
      return false;
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return *n > 0;
  }
  size_t avail() const { return buf_.size() - pos_; }
  // On true, n bytes can be read from pos_ on. On false, the body ended or failed first, and
  // whatever did arrive is still in the buffer.
  bool need(size_t n) {
    while (avail() < n)
      if (!fill()) return false;
    return true;
  }

  // Broken covers bad syntax, an early end, a read failure and a failed write alike. The caller
  // tells them apart by writeErr and readErr_.
  enum class After { Next, Final, Broken };
  // Streams the current part's bytes to `out` (may be null: skip them) up to
  // the next boundary, then reads the rest of the boundary line.
  After copyPart(const std::function<Status(const char*, size_t)>& out, Status& writeErr);
  bool readHeaders(std::string& name, std::string& filename, bool& hasFilename);

  Outcome fail(Outcome::Kind k, std::string msg) {
    Outcome o;
    o.kind = k;
    // A read failure is the real cause of whatever parse error follows from it, so its message
    // wins.
    o.error = readErr_.empty() ? std::move(msg) : readErr_;
    return o;
  }

  BodyReader& body_;
  std::string delim_;
  BodyBytes buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::string readErr_;
};

Parser::After Parser::copyPart(const std::function<Status(const char*, size_t)>& out,
                               Status& writeErr) {
  const std::string_view d(delim_);
  for (;;) {
    std::string_view hay(buf_.data() + pos_, avail());
    // memmem: the C library's search is much faster than a byte loop here.
    const void* hit = ::memmem(hay.data(), hay.size(), d.data(), d.size());
    size_t at = hit ? static_cast<size_t>(static_cast<const char*>(hit) - hay.data())
                    : std::string_view::npos;
    if (at == std::string_view::npos) {
      // Everything except a possible start of the delimiter can go out now.
      size_t keep = std::min(hay.size(), d.size() - 1);
      // With the delimiter "\r\n--AB" (6 bytes) and 100 bytes held, 95 go out and 5 stay, because
      // a closing "\r\n--A" could be completed by the next read.
      size_t emit = hay.size() - keep;
      if (emit > 0 && out && writeErr.ok()) writeErr = out(hay.data(), emit);
      pos_ += emit;
      if (!writeErr.ok()) return After::Broken;
      if (!fill()) return After::Broken;
      continue;
    }
    if (at > 0 && out && writeErr.ok()) writeErr = out(hay.data(), at);
    pos_ += at;
    if (!writeErr.ok()) return After::Broken;
    // What follows the delimiter decides whether it really is a boundary.
    if (!need(d.size() + 2)) return After::Broken;
    // Taken only now, because need may have moved the buffer. pos_ still points at the start of
    // the delimiter.
    const char* p = buf_.data() + pos_ + d.size();
    // The closing boundary ends the parse at once; bytes after it are not examined.
    if (p[0] == '-' && p[1] == '-') {
      pos_ += d.size() + 2;
      return After::Final;
    }
    if (p[0] == ' ' || p[0] == '\t' || p[0] == '\r' || p[0] == '\n') {
      pos_ += d.size();
      // Transport padding, then the line break.
      for (;;) {
        if (!need(1)) return After::Broken;
        char c = buf_[pos_];
        if (c == ' ' || c == '\t') {
          ++pos_;
          continue;
        }
        if (c == '\n') {
          ++pos_;
          return After::Next;
        }
        if (c == '\r') {
          if (!need(2)) return After::Broken;
          if (buf_[pos_ + 1] != '\n') return After::Broken;
          pos_ += 2;
          return After::Next;
        }
        return After::Broken;
      }
    }
    // Delimiter text inside the content: it is content.
    if (out && writeErr.ok()) writeErr = out(buf_.data() + pos_, 1);
    // Moving on by one byte rather than the whole delimiter means a real boundary starting inside
    // this text is still found. With boundary "AB", content "\r\n--ABC" gives up its '\r' and the
    // search resumes at '\n'.
    pos_ += 1;
    if (!writeErr.ok()) return After::Broken;
  }
}

bool Parser::readHeaders(std::string& name, std::string& filename, bool& hasFilename) {
  name.clear();
  filename.clear();
  hasFilename = false;
  // The header block ends at the first empty line.
  size_t end;
  for (;;) {
    std::string_view hay(buf_.data() + pos_, avail());
    if (hay.substr(0, 2) == "\r\n") {
      pos_ += 2;
      return true;  // no headers at all
    }
    end = hay.find("\r\n\r\n");
    if (end != std::string_view::npos) break;
    if (hay.size() > kHeaderLimit) return false;
    if (!fill()) return false;
  }
  std::string_view block(buf_.data() + pos_, end);
  pos_ += end + 4;
  while (!block.empty()) {
    size_t nl = block.find("\r\n");
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (!util::asciiIEquals(util::trimBlanks(line.substr(0, colon)), "content-disposition"))
      continue;
    auto mt = parseMediaType(line.substr(colon + 1));
    if (!mt || mt->type != "form-data") continue;
    if (auto it = mt->params.find("name"); it != mt->params.end()) name = it->second;
    if (auto it = mt->params.find("filename"); it != mt->params.end() && !it->second.empty()) {
      hasFilename = true;
      filename = baseName(it->second);
    }
  }
  return true;
}

Outcome Parser::run(const Options& opts) {
  Outcome res;
  Status writeErr;
  // The preamble: anything before the first boundary is read past.
  After a = copyPart(nullptr, writeErr);
  if (a == After::Final) return res;  // an empty form
  if (a != After::Next) return fail(Outcome::Malformed, "multipart: NextPart: EOF");
  // Shared by all plain fields, so the bound is on their sum: with a maximum of 10, fields of 6
  // and 5 bytes fail at the second.
  size_t fieldBytes = 0;
  for (;;) {
    std::string name, filename;
    bool hasFilename = false;
    if (!readHeaders(name, filename, hasFilename))
      return fail(Outcome::Malformed, "multipart: malformed part header");
    // Left empty for a part nobody wants, such as a second file or one under another field name.
    // copyPart then reads past its content.
    std::function<Status(const char*, size_t)> out;
    std::string value;
    bool isValue = false;
    if (hasFilename) {
      if (name == opts.fileField && !res.form.hasFile) {
        FileSink* sink = nullptr;
        if (opts.openFile) {
          auto s = opts.openFile(filename);
          if (!s) return fail(Outcome::Open, s.message());
          sink = *s;
        }
        res.form.hasFile = true;
        res.form.filename = filename;
        // sink is captured by value because the local variable is gone before copyPart runs.
        // Without a sink the bytes are only counted.
        out = [&res, sink](const char* p, size_t n) -> Status {
          res.form.fileSize += static_cast<int64_t>(n);
          return sink ? sink->write(p, n) : Status{};
        };
      }
    } else if (!name.empty()) {
      isValue = true;
      out = [&value, &fieldBytes, &opts](const char* p, size_t n) -> Status {
        fieldBytes += n;
        if (fieldBytes > opts.maxFieldBytes) return Error{"multipart: message too large"};
        value.append(p, n);
        return {};
      };
    }
    a = copyPart(out, writeErr);
    // Must come before the Broken test: copyPart also answers Broken when out fails, and a failed
    // disk write would otherwise pass for a malformed body.
    if (!writeErr.ok()) {
      // A field over its bound is the client's fault; a sink failure is ours.
      if (isValue) return fail(Outcome::Malformed, writeErr.message());
      return fail(Outcome::Write, writeErr.message());
    }
    if (a == After::Broken) return fail(Outcome::Malformed, "multipart: NextPart: unexpected EOF");
    if (isValue) res.form.fields.emplace(name, std::move(value));
    if (a == After::Final) return res;
  }
}

}  // namespace

std::optional<std::string> Boundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") return std::nullopt;
  auto it = mt->params.find("boundary");
  // An empty boundary would make the delimiter just "\r\n--", which ordinary content can easily
  // contain.
  if (it == mt->params.end() || it->second.empty() || it->second.size() > 70) return std::nullopt;
  return it->second;
}

// Covers paths that never reached close; an error from closing is lost here, so callers who care
// call close themselves.
PathSink::~PathSink() {
  if (fd_ >= 0) ::close(fd_);
}

Status PathSink::open(const std::string& path) {
  // O_TRUNC empties a file that already exists at this path.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  return {};
}

Status PathSink::write(const char* data, size_t n) {
  // Keeps a copy of the first kHeadBytes bytes, gathered across calls when the early writes are
  // short.
  if (head_.size() < kHeadBytes) head_.append(data, std::min(n, kHeadBytes - head_.size()));
  // One write may take only part of the data, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("write: ") + std::strerror(errno)};
    }
    data += w;
    n -= static_cast<size_t>(w);
    size_ += w;
  }
  return {};
}

Status PathSink::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared before the result is checked, so neither the destructor nor a second close touches the
  // descriptor again, even after a failure.
  fd_ = -1;
  if (rc != 0) return Error{std::string("close: ") + std::strerror(errno)};
  return {};
}

Outcome Read(BodyReader& body, std::string_view boundary, const Options& opts) {
  Parser p(body, boundary);
  return p.run(opts);
}

}  // namespace zerv::multipart
