// Content-type detection from a file's first bytes, by the signature tables
// of the WHATWG MIME Sniffing Standard and its text/binary decision.
#pragma once

#include <string>
#include <string_view>

namespace zerv::util {

// Bytes that detection looks at; more are ignored.
constexpr size_t kSniffLen = 512;

// The detected type: a signature's type, "text/plain; charset=utf-8" for text
// (also for empty input), or "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace zerv::util
