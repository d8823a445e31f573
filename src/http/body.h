// A request body read as it arrives, for routes that stream large bodies
// instead of having them buffered whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace zerv {

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into dst; 0 means the body has ended. Blocks until
  // bytes arrive. Fails when the connection breaks or the body grows past the
  // limit (the bytes up to the limit are still handed out first).
  virtual Result<size_t> read(char* dst, size_t n) = 0;
  // Caps the body at `limit` bytes from now on; handlers call it before reading.
  virtual void setLimit(int64_t limit) = 0;
};

// A body held in memory (tests and callers that already have the bytes).
class StringBodyReader final : public BodyReader {
 public:
  // `step` bounds each read, to exercise readers against short reads.
  explicit StringBodyReader(std::string_view data, size_t step = SIZE_MAX)
      : data_(data), step_(step) {}
  Result<size_t> read(char* dst, size_t n) override;
  void setLimit(int64_t limit) override { limit_ = limit; }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
  int64_t limit_ = INT64_MAX;
};

}  // namespace zerv
