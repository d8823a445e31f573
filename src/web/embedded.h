// The web client's files as built into the binary (a source generated from
// the client build, web/embed.mjs).
#pragma once

#include <span>
#include <string_view>

namespace zerv::web {

struct EmbeddedFile {
  std::string_view path;  // relative to /app/, e.g. "assets/app-XXXXXXXX.js"
  std::string_view body;
  std::string_view gzip;  // empty when the gzip copy would not be smaller
  std::string_view etag;  // quoted, of the uncompressed body
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace zerv::web
