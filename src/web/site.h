// The web client's files under /app/: the build embedded in the binary, or
// a directory served in its place while working on the client.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace zerv::web {

// The page may load its own scripts, styles and media, talk to its own
// origin, and nothing else; no framing, no <base>, forms only back here.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

// The headers every answer of the client carries (redirects included).
void addClientHeaders(Response& r);

// True when the Accept header lists text/html before any JSON type (a
// browser navigating); media ranges refused with q=0 do not count.
bool prefersHTML(std::string_view accept);
// True when Accept-Encoding allows gzip.
bool acceptsGzip(std::string_view acceptEncoding);
// True when an If-None-Match value names `etag` (weak comparison) or is "*".
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);
// The client file a path below /app/ names: its percent-decoded segments
// joined by "/" ("" for /app/ itself); nothing when a segment is "." or "..",
// begins with ".", or decodes to something holding "/", "\" or NUL.
std::optional<std::string> clientPath(std::string_view rawRest);
// "public, max-age=31536000, immutable" for a name that carries its content
// hash (esbuild's "name-HASH.ext"), "no-cache" for any other.
std::string_view cacheControlFor(std::string_view path);
// The media type by the name's extension.
std::string_view contentTypeFor(std::string_view path);

class Site {
 public:
  // The build compiled into the binary.
  static std::shared_ptr<const Site> Embedded();
  // The files of `dir`, read on every request (confined below it).
  static std::shared_ptr<const Site> FromDirectory(std::string dir);

  // True when answers come from memory (never block: fit for the network thread).
  bool inMemory() const { return dir_.empty(); }
  const std::string& directory() const { return dir_; }
  size_t fileCount() const { return files_.size(); }

  // The answer to GET or HEAD of "/app/" + rawRest: the file it names;
  // index.html for any other path (the client's own routes), except below
  // assets/, where a missing file is a 404.
  Response serve(const Request& r, std::string_view rawRest) const;

  struct File {
    std::string type;
    std::string_view cacheControl;
    std::string etag, gzipEtag;
    std::shared_ptr<const std::string> body, gzip;  // gzip null when there is none
  };

 private:
  Response fromMemory(const Request& r, const std::string& rel) const;
  Response fromDirectory(const Request& r, const std::string& rel) const;

  std::string dir_;
  std::map<std::string, File, std::less<>> files_;
};

}  // namespace zerv::web
