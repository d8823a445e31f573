// Storage accounting for the owner, and the two ways of bounding what the
// server keeps: the per-channel history limit and the size limit of the
// uploads directory.
#include "handlers/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/describe.hpp>
#include <optional>

#include "auth/middleware.h"
#include "handlers/deps.h"
#include "util/log.h"
#include "util/response.h"

namespace zerv {

namespace {

// uploads_bytes is the sum of the attachments, emojis, icon and avatars figures, since scanUploads
// puts a counted file into exactly one of them; db_bytes stands apart.
struct storageInfoResponse {
  int64_t db_bytes = 0;
  int64_t uploads_bytes = 0;
  int64_t attachments_bytes = 0;
  int64_t emojis_bytes = 0;
  int64_t icon_bytes = 0;
  int64_t avatars_bytes = 0;
  int64_t total_files = 0;
  int64_t max_mb = 0;
  int64_t channel_history_limit = 0;
};
void writeJson(JsonWriter& w, const storageInfoResponse& s) {
  w.beginObject()
      .member("db_bytes", s.db_bytes)
      .member("uploads_bytes", s.uploads_bytes)
      .member("attachments_bytes", s.attachments_bytes)
      .member("emojis_bytes", s.emojis_bytes)
      .member("icon_bytes", s.icon_bytes)
      .member("avatars_bytes", s.avatars_bytes)
      .member("total_files", s.total_files)
      .member("max_mb", s.max_mb)
      .member("channel_history_limit", s.channel_history_limit)
      .endObject();
}

// An absent member leaves its setting as it is, which a plain integer could not tell from an
// explicit 0; 0 is a valid value and switches that bound off.
struct updateStorageRequest {
  std::optional<int64_t> max_mb;
  std::optional<int64_t> channel_history_limit;
  std::optional<int64_t> member_quota_mb;
};
BOOST_DESCRIBE_STRUCT(updateStorageRequest, (), (max_mb, channel_history_limit, member_quota_mb))

// The per-member quota is named in the answer only to a request that set it,
// so that every other answer keeps exactly its two members.
struct updateStorageResponse {
  int64_t channel_history_limit = 0;
  int64_t max_mb = 0;
  std::optional<int64_t> member_quota_mb;
};
void writeJson(JsonWriter& w, const updateStorageResponse& s) {
  w.beginObject()
      .member("channel_history_limit", s.channel_history_limit)
      .member("max_mb", s.max_mb);
  if (s.member_quota_mb) w.member("member_quota_mb", *s.member_quota_mb);
  w.endObject();
}

// Attachments the size clean-up removes in one pass.
constexpr int64_t kCleanupBatch = 100;

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

namespace {

// The files directly in the uploads directory's "tmp" (unfinished uploads):
// they take disk like any other, so they count as attachments.
void addUnfinished(int uploadsFd, UploadsUsage& u) {
  // A missing "tmp" is normal, because uploads create it on demand, and then nothing is added.
  // O_NOFOLLOW keeps a link in its place from drawing another directory into the figures.
  const int fd = ::openat(uploadsFd, "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  // On success the stream owns fd and closedir closes it; only after a failure must it be closed
  // here.
  if (!d) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An upload may finish or be removed between readdir and this call; such an entry is skipped
    // and the scan goes on.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    u.total += st.st_size;
    u.files += 1;
    u.attachments += st.st_size;
  }
  ::closedir(d);
}

}  // namespace

// Adds up one listing of the directory plus that of its "tmp", without descending further. Names
// alone decide the category: 500 bytes in "avatar_7.png" add 500 to total and avatars and 1 to
// files.
UploadsUsage scanUploads(const std::string& dir) {
  UploadsUsage u;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return u;
  // Set as soon as the directory opens, so that an empty directory (listed, total 0) differs from
  // one that could not be opened.
  u.listed = true;
  const int dfd = ::dirfd(d);
  addUnfinished(dfd, u);
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // This also passes over "tmp" itself, whose files addUnfinished has already counted.
    if (S_ISDIR(st.st_mode)) continue;
    const int64_t size = st.st_size;
    u.total += size;
    u.files += 1;
    if (startsWith(name, "emoji_"))
      u.emojis += size;
    else if (startsWith(name, "server_icon."))
      u.icon += size;
    else if (startsWith(name, "avatar_"))
      u.avatars += size;
    else
      u.attachments += size;
  }
  ::closedir(d);
  return u;
}

// Measures the disk on each call instead of keeping running totals, so the cost grows with the
// number of files.
Response Deps::GetStorageInfo(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!caller->IsOwner) return util::Error(403, "owner only");
  storageInfoResponse out;
  struct stat st {};
  if (::stat(DBPath.c_str(), &st) == 0) out.db_bytes = st.st_size;
  UploadsUsage u = scanUploads(UploadsDir);
  out.uploads_bytes = u.total;
  out.attachments_bytes = u.attachments;
  out.emojis_bytes = u.emojis;
  out.icon_bytes = u.icon;
  out.avatars_bytes = u.avatars;
  out.total_files = u.files;
  out.max_mb = StorageMaxMB.load();
  out.channel_history_limit = ChannelHistoryLimit.load();
  return util::JSON(200, out);
}

Response Deps::UpdateStorageSettings(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!caller->IsOwner) return util::Error(403, "owner only");
  updateStorageRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.max_mb) {
    if (*req.max_mb < 0) return util::Error(400, "max_mb must be >= 0");
    (void)Settings.Set("storage_max_mb", std::to_string(*req.max_mb));
    StorageMaxMB = *req.max_mb;
  }
  if (req.channel_history_limit) {
    if (*req.channel_history_limit < 0)
      return util::Error(400, "channel_history_limit must be >= 0");
    (void)Settings.Set("channel_history_limit", std::to_string(*req.channel_history_limit));
    ChannelHistoryLimit = *req.channel_history_limit;
    // With 0 TrimAllChannels would return at once, so only a positive limit asks for a trim.
    if (*req.channel_history_limit > 0) StorageTrimmer.request();
  }
  if (req.member_quota_mb) {
    if (*req.member_quota_mb < 0) return util::Error(400, "member_quota_mb must be >= 0");
    (void)Settings.Set("member_quota_mb", std::to_string(*req.member_quota_mb));
    MemberQuotaMB = *req.member_quota_mb;
  }
  // Read back from the running values, so a member the request left out shows its current setting.
  updateStorageResponse out{ChannelHistoryLimit.load(), StorageMaxMB.load(), std::nullopt};
  if (req.member_quota_mb) out.member_quota_mb = MemberQuotaMB.load();
  return util::JSON(200, out);
}

void Deps::TrimAllChannels() {
  // Loaded once, so that one pass applies the same limit to each channel even if the setting
  // changes meanwhile.
  const int64_t keep = ChannelHistoryLimit.load();
  if (keep <= 0) return;
  auto channels = Storage.AllChannelIDs();
  if (!channels) {
    logf("Storage cleanup: failed to list channels: {}", channels.message());
    return;
  }
  for (const auto& id : *channels) {
    StorageQueries::TrimOutcome out = Storage.TrimChannelHistory(id, keep);
    if (!out.status.ok())
      logf("Storage cleanup: failed to trim channel {}: {}", id, out.status.message());
    // Only files of messages that are gone: a failed batch kept its own.
    DeleteAttachmentFiles(out.paths);
  }
}

// A pass is not repeated until the size fits: it takes at most one batch, and whatever is still
// over the limit waits for the next call.
void storageCleanupBySize(Deps& d) {
  const int64_t maxMB = d.StorageMaxMB.load();
  if (maxMB <= 0) return;
  UploadsUsage u = scanUploads(d.UploadsDir);
  if (!u.listed) return;
  // The limit itself is still allowed: with max_mb 1, 1048576 bytes pass and 1048577 start the
  // clean-up. The total includes emoji, avatars, the icon and unfinished uploads, although only
  // messages with attachments are removed to lower it.
  if (u.total <= maxMB * 1048576) return;
  auto paths = d.Storage.OldestAttachmentPaths(kCleanupBatch);
  if (!paths || paths->empty()) return;
  // Messages go before files: if the deletion fails, the files stay for the messages that still
  // point to them. DeleteAttachmentFiles then keeps a path that something else still refers to.
  auto deleted = d.Storage.DeleteMessagesWithAttachments(*paths);
  if (!deleted) {
    logf("Storage size cleanup: failed to delete messages: {}", deleted.message());
    return;
  }
  d.DeleteAttachmentFiles(*paths);
  if (*deleted > 0) logf("Storage size cleanup: deleted {} messages with attachments", *deleted);
}

void runStorageJob(Deps& d) {
  // Trimming comes first because it can delete attachment files itself, and the size scan that
  // follows then sees the smaller total.
  if (d.ChannelHistoryLimit.load() > 0) d.TrimAllChannels();
  if (d.StorageMaxMB.load() > 0) storageCleanupBySize(d);
}

}  // namespace zerv
