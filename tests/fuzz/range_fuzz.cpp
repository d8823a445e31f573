// Range and conditional headers of the download route. The input is a
// header block ("Name: value" lines) after a first byte that picks the
// method and the file. The route is driven over a real file; every answer
// must be one HTTP allows, and a partial answer must lie within the file.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "handlers/upload_form.h"

using namespace zerv;

namespace {

constexpr time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const int64_t kSizes[] = {0, 1, 100, 5000};

class Headers final : public HeaderView {
 public:
  std::vector<std::pair<std::string, std::string>> h;
  std::string_view get(std::string_view name) const override {
    for (const auto& [k, v] : h)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return {};
  }
};

std::vector<std::string> makeFiles() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zerv-range-fuzz-XXXXXX").string();
  const char* dir = mkdtemp(tmpl.data());
  FUZZ_CHECK(dir != nullptr);
  static std::string made;
  made = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  std::vector<std::string> paths;
  for (int64_t n : kSizes) {
    std::string p = std::string(dir) + "/f" + std::to_string(n);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(fd >= 0);
    std::string bytes(static_cast<size_t>(n), 'x');
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    FUZZ_CHECK(::futimens(fd, times) == 0);
    ::close(fd);
    paths.push_back(p);
  }
  return paths;
}

int64_t toInt(std::string_view s) {
  FUZZ_CHECK(!s.empty());
  int64_t v = 0;
  for (char c : s) {
    FUZZ_CHECK(c >= '0' && c <= '9');
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string_view header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> files = makeFiles();
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  const int which = (data[0] >> 2) % 4;
  const int64_t fileSize = kSizes[which];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  Headers hv;
  while (!in.empty()) {
    auto [line, rest] = fuzz::splitAt(in, "\n");
    in = rest;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    hv.h.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  Request req;
  req.method = kMethods[data[0] % 4];
  req.headers = &hv;

  // The parser alone: satisfiable ranges lie within the file.
  if (auto range = hv.get("Range"); !range.empty()) {
    auto parsed = parseRanges(range, fileSize);
    if (auto* ranges = std::get_if<std::vector<ByteRange>>(&parsed)) {
      for (const auto& br : *ranges) {
        FUZZ_CHECK(br.start >= 0 && br.length > 0);
        FUZZ_CHECK(br.start + br.length <= fileSize);
      }
    } else {
      const auto& err = std::get<std::string>(parsed);
      FUZZ_CHECK(err == "invalid range" || err == "invalid range: failed to overlap");
    }
  }
  if (auto t = parseHTTPTime(hv.get("If-Modified-Since"))) {
    // A date read back from its own form (the one the server writes) is the same date.
    struct tm tmv;
    gmtime_r(&*t, &tmv);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    if (n > 0 && tmv.tm_year >= 0 && tmv.tm_year <= 8099) {
      auto again = parseHTTPTime(std::string_view(buf, n));
      FUZZ_CHECK(again && *again == *t);
    }
  }

  Response res = serveFile(req, files[which], "file.bin", "attachment");
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  switch (res.status) {
    case 200:
      FUZZ_CHECK(res.file && res.file->offset == 0 && res.file->length == fileSize);
      break;
    case 206: {
      FUZZ_CHECK(getOrHead && res.file);
      FUZZ_CHECK(res.file->length > 0 && res.file->offset >= 0);
      FUZZ_CHECK(res.file->offset + res.file->length <= fileSize);
      // "bytes first-last/size" names exactly the bytes sent.
      std::string_view cr = header(res, "Content-Range");
      FUZZ_CHECK(cr.rfind("bytes ", 0) == 0);
      cr.remove_prefix(6);
      auto dash = cr.find('-'), slash = cr.find('/');
      FUZZ_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
      FUZZ_CHECK(toInt(cr.substr(0, dash)) == res.file->offset);
      FUZZ_CHECK(toInt(cr.substr(dash + 1, slash - dash - 1)) ==
                 res.file->offset + res.file->length - 1);
      FUZZ_CHECK(toInt(cr.substr(slash + 1)) == fileSize);
      break;
    }
    case 304:
      FUZZ_CHECK(getOrHead && !res.file);
      break;
    case 412:
      FUZZ_CHECK(!res.file);
      break;
    case 416:
      FUZZ_CHECK(getOrHead && !res.file);
      FUZZ_CHECK(header(res, "Content-Range") == "bytes */" + std::to_string(fileSize));
      break;
    default:
      FUZZ_CHECK(false);
  }
  // Whatever happens, the browser is told not to run the file as a page.
  if (res.status != 304) FUZZ_CHECK(header(res, "Content-Security-Policy") == "sandbox");
  return 0;
}
