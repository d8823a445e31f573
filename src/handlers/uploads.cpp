// Uploads: single and resumable uploads, their completion, and the public
// download route that serves every stored file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/describe.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "auth/middleware.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "handlers/upload_form.h"
#include "http/router.h"
#include "uploads/files.h"
#include "util/log.h"
#include "util/response.h"
#include "util/sniff.h"

namespace zerv {

namespace {

constexpr int64_t kChunkAdvice = 262144;
constexpr int64_t kChunkCap = 307200;

struct uploadResponse {
  std::string filename;
  std::string original;
  std::string mime_type;
  int64_t size = 0;
  std::string url;
};
void writeJson(JsonWriter& w, const uploadResponse& u) {
  w.beginObject()
      .member("filename", u.filename)
      .member("original", u.original)
      .member("mime_type", u.mime_type)
      .member("size", u.size)
      .member("url", u.url)
      .endObject();
}

struct initUploadRequest {
  std::string filename;
  int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(initUploadRequest, (), (filename, size))

struct initUploadResponse {
  std::string upload_id;
  int64_t chunk_size = 0;
};
void writeJson(JsonWriter& w, const initUploadResponse& u) {
  w.beginObject().member("upload_id", u.upload_id).member("chunk_size", u.chunk_size).endObject();
}

struct offsetResponse {
  int64_t offset = 0;
};
void writeJson(JsonWriter& w, const offsetResponse& o) {
  w.beginObject().member("offset", o.offset).endObject();
}

// Entries match as prefixes: "image/" admits "image/png". An empty list admits nothing, while an
// empty entry would admit every type.
bool typeAllowed(const std::vector<std::string>& allowed, const std::string& type) {
  for (const auto& a : allowed)
    if (type.compare(0, a.size(), a) == 0) return true;
  return false;
}

AuditDetails uploadDetails(const std::string& original, int64_t size, const std::string& mime) {
  return AuditDetails{{"original", boost::json::value(original)},
                      {"size", boost::json::value(size)},
                      {"mime_type", boost::json::value(mime)}};
}

// Go-style decimal: an optional sign, then digits only.
std::optional<int64_t> parseOffset(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is removed by hand. A negative result
  // does no harm, as the caller demands equality with the session's offset.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Response notFoundText() {
  return util::Text(404, "404 page not found");
}

}  // namespace

Response Deps::Upload(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermUploadFiles))
    return util::Error(403, "insufficient permissions");
  if (!UploadLimiter.Allow(caller->ID)) return util::Error(429, "upload rate limit exceeded");
  // A member with no room left is refused before the body is read.
  if (auto full = quotaRefusal(*caller, 1)) return std::move(*full);

  ReceivedForm form = receiveForm(UploadsDir, r, MaxUploadSize.load());
  switch (form.failure) {
    case ReceivedForm::None:
      break;
    case ReceivedForm::Read:
      return util::Error(400, "failed to read file");
    case ReceivedForm::Save:
      return util::Error(500, "failed to save file");
    case ReceivedForm::Write:
      return util::Error(500, "failed to write file");
  }
  if (!form.hasFile) return util::Error(400, "failed to read file");
  const std::string mime = util::DetectContentType(form.head);
  if (!typeAllowed(AllowedTypes, mime)) return util::Error(400, "file type not allowed");

  const std::string stored = newUUID() + fileExtension(form.filename);
  {
    auto quotaGuard = QuotaLocks.lock(caller->ID);
    if (auto over = quotaRefusal(*caller, form.size)) return std::move(*over);
    // Recorded first: a file that is in place always counts.
    if (!MemberUploads.Record(stored, caller->ID, form.size))
      return util::Error(500, "failed to save file");
    if (!form.temp.moveTo(UploadsDir + "/" + stored)) {
      (void)MemberUploads.Forget({stored});
      return util::Error(500, "failed to save file");
    }
  }

  logAudit(caller->ID, "upload", "file", stored, uploadDetails(form.filename, form.size, mime));
  return util::JSON(201, uploadResponse{stored, form.filename, mime, form.size,
                                        std::string(kUploadsURLPrefix) + stored});
}

Response Deps::InitUpload(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermUploadFiles))
    return util::Error(403, "insufficient permissions");
  if (!UploadLimiter.Allow(caller->ID)) return util::Error(429, "upload rate limit exceeded");

  initUploadRequest req;
  if (!DecodeJSON(r.body, req) || req.filename.empty() || req.size <= 0)
    return util::Error(400, "filename and size required");
  const int64_t max = MaxUploadSize.load();
  if (req.size > max)
    return util::Error(400, "file too large (max " + std::to_string(max) + " bytes)");

  // The session's declared size counts against the quota from now on, and
  // one member keeps only a few sessions open at once.
  auto quotaGuard = QuotaLocks.lock(caller->ID);
  if (Uploads.PendingFor(caller->ID).count >= kMaxUnfinishedUploads)
    return util::Error(429, "too many unfinished uploads");
  if (auto over = quotaRefusal(*caller, req.size)) return std::move(*over);

  auto s = std::make_shared<UploadSession>();
  s->ID = newUUID();
  s->UserID = caller->ID;
  s->Filename = req.filename;
  s->Size = req.size;
  const std::string tmpDir = UploadsDir + "/" + std::string(kUploadsTmp);
  s->TempPath = tmpDir + "/" + s->ID + ".part";
  if (!ensureDir(tmpDir)) return util::Error(500, "failed to create temp file");
  int fd = ::open(s->TempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::Error(500, "failed to create temp file");
  ::close(fd);
  s->ExpiresAt = std::chrono::system_clock::now() + UploadSessionLife;
  std::string id = s->ID;
  Uploads.Put(std::move(s));
  return util::JSON(200, initUploadResponse{id, kChunkAdvice});
}

Response Deps::UploadChunk(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto s = Uploads.Get(std::string(r.pathValue("id")));
  if (!s) return util::Error(404, "upload session not found");
  std::unique_lock lk(s->mu);
  // Completed, rejected or swept while this request waited for its turn.
  if (s->dropped) return util::Error(404, "upload session not found");
  if (s->UserID != caller->ID) return util::Error(403, "not your upload");

  std::string_view offsetHeader = r.header("Upload-Offset");
  if (offsetHeader.empty()) return util::Error(400, "Upload-Offset header required");
  auto offset = parseOffset(offsetHeader);
  if (!offset || *offset != s->Offset)
    return util::Error(409, "offset mismatch: expected " + std::to_string(s->Offset));

  int fd = ::open(s->TempPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return util::Error(500, "failed to open temp file");
  // Whatever goes wrong below, the file is cut back to the accepted bytes so
  // that the next chunk at `Offset` continues a correct file.
  auto cutBack = [&] {
    (void)::ftruncate(fd, static_cast<off_t>(s->Offset));
    ::close(fd);
  };
  if (r.bodyReader) r.bodyReader->setLimit(kChunkCap);
  int64_t appended = 0;
  // Bytes are gathered into writes that end on a boundary of the file: the
  // body arrives in pieces of any size, and the page cache takes unaligned
  // writes at about two thirds of the rate of aligned ones.
  constexpr size_t kWriteAlign = 64 * 1024;
  // One buffer per worker thread: a fresh one per chunk costs page faults.
  thread_local std::vector<char> buf(kWriteAlign);
  size_t have = 0;
  auto flush = [&]() -> bool {
    const char* p = buf.data();
    size_t left = have;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      left -= static_cast<size_t>(w);
    }
    appended += static_cast<int64_t>(have);
    have = 0;
    return true;
  };
  for (;;) {
    const auto at = static_cast<uint64_t>(s->Offset + appended) + have;
    const size_t want = kWriteAlign - static_cast<size_t>(at % kWriteAlign);
    Result<size_t> n = r.bodyReader ? r.bodyReader->read(buf.data() + have, want) : size_t{0};
    if (!n) {
      cutBack();
      return util::Error(500, "failed to write chunk");
    }
    if (*n == 0) break;
    if (s->Offset + appended + static_cast<int64_t>(have + *n) > s->Size) {
      cutBack();
      return util::Error(400, "chunk exceeds declared size");
    }
    have += *n;
    if (*n == want && !flush()) {
      cutBack();
      return util::Error(500, "failed to write chunk");
    }
  }
  if (!flush()) {
    cutBack();
    return util::Error(500, "failed to write chunk");
  }
  if (::close(fd) != 0) {
    if (int t = ::truncate(s->TempPath.c_str(), static_cast<off_t>(s->Offset)); t != 0) {
      (void)t;
    }
    return util::Error(500, "failed to write chunk");
  }
  s->Offset += appended;
  // Only bytes keep a session alive: empty chunks would hold its declared
  // size against the disk and the quota for ever.
  if (appended > 0) s->ExpiresAt = std::chrono::system_clock::now() + UploadSessionLife;
  if (s->Offset < s->Size) return util::JSON(200, offsetResponse{s->Offset});
  return completeUpload(*s);
}

// Runs under the session's lock, inside the last chunk's request.
Response Deps::completeUpload(UploadSession& s) {
  int fd = ::open(s.TempPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Error(500, "failed to read temp file");
  std::string head(util::kSniffLen, '\0');
  ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (n < 0) return util::Error(500, "failed to read temp file");
  head.resize(static_cast<size_t>(n));
  const std::string mime = util::DetectContentType(head);

  if (!typeAllowed(AllowedTypes, mime)) {
    ::unlink(s.TempPath.c_str());
    s.dropped = true;
    Uploads.Delete(s.ID);
    return util::Error(400, "file type not allowed: " + mime);
  }
  const std::string stored = newUUID() + fileExtension(s.Filename);
  {
    // The file's row takes over from the session's declared size in one
    // step as far as the quota sees it.
    auto quotaGuard = QuotaLocks.lock(s.UserID);
    if (!MemberUploads.Record(stored, s.UserID, s.Offset))
      return util::Error(500, "failed to finalize file");
    if (::rename(s.TempPath.c_str(), (UploadsDir + "/" + stored).c_str()) != 0) {
      (void)MemberUploads.Forget({stored});
      return util::Error(500, "failed to finalize file");
    }
    s.dropped = true;
    Uploads.Delete(s.ID);
  }
  logAudit(s.UserID, "upload", "file", stored, uploadDetails(s.Filename, s.Size, mime));
  return util::JSON(201, uploadResponse{stored, s.Filename, mime, s.Size,
                                        std::string(kUploadsURLPrefix) + stored});
}

// Tells a client where to resume after a broken connection. It takes the same lock as UploadChunk,
// so it waits for a running chunk and reports the offset after it.
Response Deps::UploadStatus(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto s = Uploads.Get(std::string(r.pathValue("id")));
  if (!s) return util::Error(404, "upload session not found");
  std::unique_lock lk(s->mu);
  if (s->dropped) return util::Error(404, "upload session not found");
  if (s->UserID != caller->ID) return util::Error(403, "not your upload");
  Response res;
  res.status = 204;
  res.setHeader("Upload-Offset", std::to_string(s->Offset));
  res.setHeader("Upload-Length", std::to_string(s->Size));
  return res;
}

Response Deps::ServeUpload(Request& r) {
  constexpr std::string_view prefix = "/api/uploads/";
  std::string_view raw = r.path;
  if (raw.size() < prefix.size()) return notFoundText();
  auto rest = unescapeSegment(raw.substr(prefix.size()));
  if (!rest || rest->empty() || rest->find("..") != std::string::npos) return notFoundText();
  // Only finished files, which lie directly in the directory: nothing below
  // "tmp/" (unfinished uploads) and no directory is served.
  if (rest->find('/') != std::string::npos || rest->find('\0') != std::string::npos)
    return notFoundText();

  std::string disposition;
  if (r.query.find("name") != std::string_view::npos) {
    std::string clean = sanitizeFilename(r.queryValue("name"));
    if (!clean.empty()) disposition = "attachment; filename=" + quoteFilename(clean);
  }
  // The name is one component directly below the uploads directory, and it
  // is opened without following a link: a link planted there must not serve
  // the rest of the host. Non-blocking, so that a named pipe cannot hold a
  // worker (it is then refused as no regular file).
  const int fd =
      ::open((UploadsDir + "/" + *rest).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  return serveFile(r, fd, *rest, disposition);
}

// [files] Attachment files go only when nothing refers to them any more.
void Deps::DeleteAttachmentFiles(const std::vector<std::string>& paths,
                                 std::string_view failureLog) {
  std::vector<std::string> gone;
  removeUnreferencedFiles(
      UploadsDir, paths,
      [this](const std::string& name, const std::string& stored) {
        auto ref = FileRefs.IsReferenced(name, stored);
        return !ref || *ref;  // when unsure, keep the file
      },
      failureLog, [&gone](const std::string& name) { gone.push_back(name); });
  // The files no longer count against their uploaders' quota.
  (void)MemberUploads.Forget(gone);
}

}  // namespace zerv
