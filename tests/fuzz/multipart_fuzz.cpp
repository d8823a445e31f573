// multipart/form-data bodies as the upload routes read them. The first
// line is the Content-Type header; the rest is the body. The same body is
// read whole and in small pieces: the outcome must not depend on where the
// reads split it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/multipart.h"

using namespace zerv;
using namespace zerv::multipart;

namespace {

class MemorySink final : public FileSink {
 public:
  Status write(const char* data, size_t n) override {
    bytes.append(data, n);
    if (bytes.size() > kCap) return Error{"no space left on device"};
    return {};
  }
  static constexpr size_t kCap = 1 << 16;
  std::string bytes;
};

struct Run {
  Outcome out;
  std::string file;
  std::string openedName;
  int opened = 0;
};

Run readForm(std::string_view body, std::string_view boundary, size_t step) {
  Run r;
  MemorySink sink;
  Options opts;
  opts.maxFieldBytes = 4096;
  opts.openFile = [&](const std::string& name) -> Result<FileSink*> {
    ++r.opened;
    r.openedName = name;
    if (name == "refuse.me") return Error{"refused"};
    return static_cast<FileSink*>(&sink);
  };
  StringBodyReader reader(body, step);
  r.out = Read(reader, boundary, opts);
  r.file = std::move(sink.bytes);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 7;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto [contentType, body] = fuzz::splitAt(in, "\n");

  auto boundary = Boundary(contentType);
  if (boundary) {
    FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);
    // A boundary written back as a quoted parameter reads the same.
    std::string quoted = "multipart/form-data; boundary=\"";
    for (char c : *boundary) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
    auto again = Boundary(quoted);
    FUZZ_CHECK(again && *again == *boundary);
  }
  const std::string b = boundary ? *boundary : std::string("XyZ");

  Run whole = readForm(body, b, SIZE_MAX);
  Run pieces = readForm(body, b, step);

  FUZZ_CHECK(whole.out.kind == pieces.out.kind);
  FUZZ_CHECK(whole.out.error == pieces.out.error);
  FUZZ_CHECK(whole.opened == pieces.opened && whole.opened <= 1);
  FUZZ_CHECK(whole.openedName == pieces.openedName);
  if (whole.out.ok()) {
    const Form& f = whole.out.form;
    FUZZ_CHECK(f.fields == pieces.out.form.fields);
    FUZZ_CHECK(f.hasFile == pieces.out.form.hasFile);
    FUZZ_CHECK(whole.file == pieces.file);
    FUZZ_CHECK(f.fileSize == static_cast<int64_t>(whole.file.size()));
    size_t fieldBytes = 0;
    for (const auto& [k, v] : f.fields) {
      FUZZ_CHECK(!k.empty());
      fieldBytes += v.size();
    }
    FUZZ_CHECK(fieldBytes <= 4096);
    if (f.hasFile) {
      FUZZ_CHECK(whole.opened == 1 && f.filename == whole.openedName);
      // Only the last element of the client's name is kept.
      FUZZ_CHECK(!f.filename.empty());
      FUZZ_CHECK(f.filename == "/" || f.filename.find('/') == std::string::npos);
    }
    // The file's bytes are a piece of the body, never more than it.
    FUZZ_CHECK(whole.file.size() <= body.size());
    if (!whole.file.empty()) FUZZ_CHECK(body.find(whole.file) != std::string_view::npos);
  }
  return 0;
}
