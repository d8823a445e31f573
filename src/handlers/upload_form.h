// Shared by the routes that receive one file in a multipart form (uploads,
// avatars, emoji, the server icon) and by the download route.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/request.h"

namespace zerv {

// A temporary file that is removed unless moved into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile();
  void reset(std::string path);
  const std::string& path() const { return path_; }
  // Renames the file to `dest` (replacing it); true on success.
  bool moveTo(const std::string& dest);

 private:
  std::string path_;
};

struct ReceivedForm {
  // Read: the body could not be read as a form (too large, cut short,
  // malformed, not multipart). Save: the file could not be created. Write:
  // writing it failed.
  enum Failure { None, Read, Save, Write } failure = None;
  std::map<std::string, std::string, std::less<>> fields;
  bool hasFile = false;
  std::string filename;  // the client's name for the file part
  std::string head;      // its first bytes, for type detection
  int64_t size = 0;
  TempFile temp;  // in the uploads directory's "tmp"; removed unless moved

  std::string value(std::string_view name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string{} : it->second;
  }
};

// Reads the request's multipart body (at most `cap` bytes) and puts its
// "file" part into a temporary file under `uploadsDir`/tmp.
ReceivedForm receiveForm(const std::string& uploadsDir, Request& r, int64_t cap);

// Answers with the file at `path` as a static file: type from the name's
// extension or else from the content, Last-Modified with 304 for conditional
// requests, single byte ranges (206, 416), and headers that keep browsers
// from running it as a page of this site.
Response serveFile(const Request& r, const std::string& path, const std::string& name,
                   const std::string& disposition);
// The same for a file the caller has opened (and whose descriptor the answer
// takes over); a negative `fd` answers by errno as a failed open.
Response serveFile(const Request& r, int fd, const std::string& name,
                   const std::string& disposition);

// One satisfiable byte range of a file: `length` > 0 bytes from `start`.
struct ByteRange {
  int64_t start = 0, length = 0;
};

// A Range header against a file of `size` bytes: its satisfiable ranges in
// the order given, or the error text of a 416 answer.
std::variant<std::vector<ByteRange>, std::string> parseRanges(std::string_view h, int64_t size);

// A date in one of the three forms HTTP allows; nothing for any other text.
std::optional<time_t> parseHTTPTime(std::string_view v);

}  // namespace zerv
