// multipart/form-data read as it arrives: text fields are collected, the one
// file part is copied to a sink piece by piece, never held whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body.h"
#include "util/result.h"

namespace zerv::multipart {

// The boundary of a "multipart/form-data" Content-Type; nothing when the type
// is another one or the parameter is missing or empty.
std::optional<std::string> Boundary(std::string_view contentType);

// Where the file part goes.
class FileSink {
 public:
  virtual ~FileSink() = default;
  virtual Status write(const char* data, size_t n) = 0;
};

// A sink that creates (truncating) a file and appends to it; it keeps the
// first `kHeadBytes` for content-type detection.
class PathSink final : public FileSink {
 public:
  static constexpr size_t kHeadBytes = 512;
  ~PathSink() override;
  // Creates the file with mode 0666 (less the umask).
  Status open(const std::string& path);
  Status write(const char* data, size_t n) override;
  // Closes the file, reporting a failed final write-back.
  Status close();
  const std::string& head() const { return head_; }
  int64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::string head_;
  int64_t size_ = 0;
};

struct Options {
  // Field name of the file part; other file parts are read past.
  std::string fileField = "file";
  // Bound on the bytes of all text fields together.
  size_t maxFieldBytes = 1u << 20;
  // Called when the file part begins, with its file name (the last element of
  // the client's name); returns where to write, or an error that stops reading.
  std::function<Result<FileSink*>(const std::string& filename)> openFile;
};

struct Form {
  std::map<std::string, std::string, std::less<>> fields;  // first value of each name
  bool hasFile = false;
  std::string filename;
  int64_t fileSize = 0;

  std::string value(std::string_view name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string{} : it->second;
  }
};

struct Outcome {
  enum Kind { Ok, Malformed, Open, Write };
  Kind kind = Ok;
  std::string error;  // empty when Ok
  Form form;
  bool ok() const { return kind == Ok; }
};

// Reads the whole body. Malformed covers bodies that end early, lack the
// boundary, break the syntax or fail to arrive (the reader's own error, such
// as a body over its limit); Open and Write are the sink's failures.
Outcome Read(BodyReader& body, std::string_view boundary, const Options& opts);

}  // namespace zerv::multipart
