#include "http/body.h"

#include <algorithm>
#include <cstring>

namespace zerv {

Result<size_t> StringBodyReader::read(char* dst, size_t n) {
  if (static_cast<int64_t>(pos_) >= limit_ && pos_ < data_.size())
    return Error{"http: request body too large"};
  size_t k = std::min(
      {n, step_, data_.size() - pos_, static_cast<size_t>(limit_ - static_cast<int64_t>(pos_))});
  // An empty view may have no storage at all: nothing to copy then.
  if (k > 0) std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace zerv
