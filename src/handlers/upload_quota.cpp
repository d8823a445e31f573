// The per-member upload quota ([uploads] member_quota_mb): one member must not
// be able to fill the disk. Counted are the files they wrote into the uploads
// directory (attachments and stored files, one row each in member_uploads),
// their emoji, their avatar, and the declared size of their unfinished
// resumable uploads, so that a session cannot grow past what was allowed.
#include <fcntl.h>
#include <sys/stat.h>

#include "auth/middleware.h"
#include "handlers/deps.h"
#include "uploads/files.h"
#include "util/response.h"

namespace zerv {

namespace {

constexpr int64_t kMiB = 1048576;

struct myStorageResponse {
  int64_t used_bytes = 0;
  int64_t member_quota_mb = 0;
  bool bound = false;
};
void writeJson(JsonWriter& w, const myStorageResponse& s) {
  w.beginObject()
      .member("used_bytes", s.used_bytes)
      .member("member_quota_mb", s.member_quota_mb)
      .member("bound", s.bound)
      .endObject();
}

}  // namespace

int64_t Deps::avatarBytes(const std::string& avatarURL) {
  if (avatarURL.rfind(kUploadsURLPrefix, 0) != 0) return 0;
  const std::string name = avatarURL.substr(kUploadsURLPrefix.size());
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return 0;
  struct stat st {};
  if (::fstatat(AT_FDCWD, (UploadsDir + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return 0;
  return st.st_size;
}

Result<int64_t> Deps::memberUsageBytes(const std::string& userID) {
  auto u = MemberUploads.Usage(userID);
  if (!u) return u.status();
  return u->files + u->emojis + avatarBytes(u->avatarURL) + Uploads.PendingFor(userID).declared;
}

std::optional<Response> Deps::quotaRefusal(const ContextUser& caller, int64_t adding,
                                           int64_t replacing) {
  const int64_t quotaMB = MemberQuotaMB.load();
  if (quotaMB <= 0 || caller.IsOwner) return std::nullopt;
  auto used = memberUsageBytes(caller.ID);
  // When the figure cannot be read, nothing is let in.
  if (!used) return util::Error(500, "failed to check storage quota");
  const int64_t quota = quotaMB > INT64_MAX / kMiB ? INT64_MAX : quotaMB * kMiB;
  const int64_t after = *used - std::min(replacing, *used);
  if (adding > quota - std::min(after, quota)) return util::Error(413, "storage quota exceeded");
  return std::nullopt;
}

Response Deps::GetMyStorage(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto used = memberUsageBytes(caller->ID);
  if (!used) return util::Error(500, "failed to read storage usage");
  const int64_t quota = MemberQuotaMB.load();
  return util::JSON(200, myStorageResponse{*used, quota, quota > 0 && !caller->IsOwner});
}

}  // namespace zerv
