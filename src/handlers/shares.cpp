// Share routes: directories that members publish from their own computers,
// the rights on them, their file index, and the transfer and upload requests
// that the server passes on to the owner's client. Only ownership and the
// share's own rights matter here; no permission bit is consulted and nothing
// is audited.
#include <boost/describe.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <limits>

#include "auth/middleware.h"
#include "database/uuid.h"
#include "database/uuid_batch.h"
#include "handlers/deps.h"
#include "handlers/share_paths.h"
#include "util/response.h"
#include "ws/hub.h"

namespace zerv {

namespace {

// Handed to Shares.CreateDirectory, which answers with an empty result when the owner is already
// at the limit; CreateShare turns that into a 400.
constexpr int64_t kMaxSharesPerOwner = 50;
// Counted in bytes, because it is compared with std::string::size(). A name in a multi-byte
// encoding reaches the limit with fewer than 128 characters.
constexpr size_t kMaxDisplayName = 128;
// Applies to the raw list in decodeSync, so folders and entries that would later be skipped count
// as well.
constexpr size_t kMaxSyncEntries = 50000;
constexpr int64_t kMiB = 1048576;

struct createShareRequest {
  std::string path_hash;
  std::string display_name;
};
// Boost.Describe sees just the members named in this list. A field added to the struct must be
// added here too, or code that walks the description will not know it.
BOOST_DESCRIBE_STRUCT(createShareRequest, (), (path_hash, display_name))

struct updateShareRequest {
  // An absent field means "leave the stored value alone", which is why these are optionals rather
  // than plain values with defaults. UpdateShare treats an empty display_name the same way as an
  // absent one.
  std::optional<std::string> display_name;
  std::optional<bool> is_active;
  std::optional<int64_t> max_file_size_mb;
  std::optional<int64_t> storage_quota_mb;
  std::optional<int64_t> max_files_count;
  // Relative to the moment of the update. A positive number sets a new expiry, zero or less
  // removes it, and an absent field keeps the present one.
  std::optional<int64_t> expiry_hours;
};
BOOST_DESCRIBE_STRUCT(updateShareRequest, (),
                      (display_name, is_active, max_file_size_mb, storage_quota_mb, max_files_count,
                       expiry_hours))

struct setPermissionRequest {
  // Left unset, the row is stored without a grantee, the same form CreateShare uses for the row
  // that covers every member.
  std::optional<std::string> grantee_id;
  bool can_read = false;
  bool can_write = false;
  bool can_delete = false;
  bool is_blocked = false;
};
BOOST_DESCRIBE_STRUCT(setPermissionRequest, (),
                      (grantee_id, can_read, can_write, can_delete, is_blocked))

struct updatePermissionRequest {
  // Optionals again, so that a body such as {"is_blocked": true} changes the block and leaves the
  // granted rights as they were.
  std::optional<bool> can_read;
  std::optional<bool> can_write;
  std::optional<bool> can_delete;
  std::optional<bool> is_blocked;
};
BOOST_DESCRIBE_STRUCT(updatePermissionRequest, (), (can_read, can_write, can_delete, is_blocked))

struct syncFileEntry {
  std::string relative_path;
  std::string file_name;
  int64_t file_size = 0;
  bool is_dir = false;
  std::string file_hash;
  // Kept as text here. SyncShareFiles parses it, so an unreadable time costs the entry its time
  // and not its place in the index.
  std::string modified_at;
};
BOOST_DESCRIBE_STRUCT(syncFileEntry, (),
                      (relative_path, file_name, file_size, is_dir, file_hash, modified_at))

struct transferRequest {
  std::string file_id;
};
BOOST_DESCRIBE_STRUCT(transferRequest, (), (file_id))

struct uploadRequest {
  std::string file_name;
  int64_t file_size = 0;
  std::string relative_path;
};
BOOST_DESCRIBE_STRUCT(uploadRequest, (), (file_name, file_size, relative_path))

struct deleteFileRequest {
  std::string relative_path;
  std::string file_name;
};
BOOST_DESCRIBE_STRUCT(deleteFileRequest, (), (relative_path, file_name))

// ---- answers and event payloads ----

struct listSharesResponse {
  // References to the handler's own vectors, so this struct must not outlive them. ListShares
  // builds it as a temporary inside its return statement.
  const std::vector<SharedDirectory>& own;
  const std::vector<SharedDirectory>& accessible;
};
void writeJson(JsonWriter& w, const listSharesResponse& r) {
  w.beginObject().member("own", r.own).member("accessible", r.accessible).endObject();
}

struct shareDetailResponse {
  const SharedDirectory& directory;
  // Null leaves the "permissions" key out of the answer, while a pointer to an empty vector writes
  // an empty list. GetShare uses the difference to tell the two views apart.
  const std::vector<SharePermission>* permissions;  // the owner's view only
};
void writeJson(JsonWriter& w, const shareDetailResponse& r) {
  w.beginObject().member("directory", r.directory);
  if (r.permissions) w.member("permissions", *r.permissions);
  w.endObject();
}

struct statsResponse {
  ShareStats stats;
};
void writeJson(JsonWriter& w, const statsResponse& r) {
  w.beginObject()
      .member("total_size", r.stats.TotalSize)
      .member("files_count", r.stats.FilesCount)
      .endObject();
}

struct syncResponse {
  int64_t count;
};
void writeJson(JsonWriter& w, const syncResponse& r) {
  w.beginObject().member("status", "ok").member("count", r.count).endObject();
}

struct idAnswer {
  // A view, so it must point at text that outlives the answer; the handlers pass string literals.
  std::string_view key;  // "transfer_id" or "upload_id"
  std::string id;
  bool ownerOnline;
};
void writeJson(JsonWriter& w, const idAnswer& r) {
  w.beginObject().member(r.key, r.id).member("owner_online", r.ownerOnline).endObject();
}

struct shareUnregisteredPayload {
  std::string id;
  std::string ownerID;
};
void writeJson(JsonWriter& w, const shareUnregisteredPayload& p) {
  w.beginObject().member("id", p.id).member("owner_id", p.ownerID).endObject();
}

struct directoryPayload {
  std::string directoryID;
};
void writeJson(JsonWriter& w, const directoryPayload& p) {
  w.beginObject().member("directory_id", p.directoryID).endObject();
}

struct filesChangedPayload {
  std::string directoryID;
  std::string ownerID;
};
void writeJson(JsonWriter& w, const filesChangedPayload& p) {
  w.beginObject().member("directory_id", p.directoryID).member("owner_id", p.ownerID).endObject();
}

struct transferRequestPayload {
  std::string transferID;
  // The file's name, size, hash and path come from this stored index entry, not from the
  // requester, who supplies nothing but the file's id.
  const SharedFileEntry& file;
  std::string requesterID;
};
void writeJson(JsonWriter& w, const transferRequestPayload& p) {
  w.beginObject()
      .member("transfer_id", p.transferID)
      .member("directory_id", p.file.DirectoryID)
      .member("file_id", p.file.ID)
      .member("file_name", p.file.FileName)
      .member("file_size", p.file.FileSize)
      .member("file_hash", p.file.FileHash)
      .member("relative_path", p.file.RelativePath)
      .member("requester_id", p.requesterID)
      .endObject();
}

struct uploadRequestPayload {
  std::string uploadID;
  std::string directoryID;
  // Refers to the request after UploadRequest has filled in the default folder, so the owner's
  // client receives "/" where the uploader sent no path.
  const uploadRequest& req;
  std::string uploaderID;
};
void writeJson(JsonWriter& w, const uploadRequestPayload& p) {
  w.beginObject()
      .member("upload_id", p.uploadID)
      .member("directory_id", p.directoryID)
      .member("file_name", p.req.file_name)
      .member("file_size", p.req.file_size)
      .member("relative_path", p.req.relative_path)
      .member("uploader_id", p.uploaderID)
      .endObject();
}

struct fileDeletedPayload {
  std::string directoryID;
  const deleteFileRequest& req;
  std::string deletedBy;
};
void writeJson(JsonWriter& w, const fileDeletedPayload& p) {
  w.beginObject()
      .member("directory_id", p.directoryID)
      .member("relative_path", p.req.relative_path)
      .member("file_name", p.req.file_name)
      .member("deleted_by", p.deletedBy)
      .endObject();
}

// ---- rules ----

bool isHex(std::string_view s) {
  // An empty string passes, so the caller has to check the length itself; CreateShare does so
  // first.
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// bytes > mb MiB, without overflow for any stored limit.
bool overMiB(__int128 bytes, int64_t mb) {
  // The limit itself is still allowed: with mb = 1, 1048576 bytes is not over and 1048577 is. The
  // cast comes before the multiplication so that the product is computed in 128 bits.
  return bytes > static_cast<__int128>(mb) * kMiB;
}

// now + hours, saturating far beyond any real expiry instead of overflowing.
Time hoursFromNow(int64_t hours) {
  // The largest whole number of hours whose nanoseconds fit in an int64_t, 2562047, or about 292
  // years. Larger requests are cut down to it before the duration is built.
  constexpr int64_t kMaxHours = std::numeric_limits<int64_t>::max() / 3600 / 1000000000;
  if (hours > kMaxHours) hours = kMaxHours;
  return Time::now().add(std::chrono::hours(hours));
}

bool isOwner(const ContextUser& caller, const SharedDirectory& dir) {
  return caller.ID == dir.OwnerID;
}

// Decodes a sync body {"files": [...]}. The list's length is judged before
// any entry is looked at. nullopt with `tooMany` unset means undecodable.
std::optional<std::vector<syncFileEntry>> decodeSync(std::string_view body, bool& tooMany) {
  // Set on entry so that a value left by the caller cannot be mistaken for a verdict on this body.
  tooMany = false;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  // One arena for the whole parse: a 50,000-entry list makes many small
  // objects, all released together once the entries are copied out.
  boost::json::monotonic_resource arena;
  // The parser and the document released from it both use the arena's memory. The arena is
  // declared first and therefore destroyed last; keep that order.
  boost::json::stream_parser p(&arena);
  boost::system::error_code ec;
  // write_some stops after one complete JSON value and its count is not used, so text after the
  // closing brace is ignored.
  p.write_some(body.data(), body.size(), ec);
  // A body that ends in the middle of a value gives no error from write_some. finish() reports it,
  // so a cut-off list is refused instead of being taken as a shorter one.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return std::nullopt;
  boost::json::value doc = p.release();
  if (!doc.is_object()) return std::nullopt;
  const boost::json::value* files = nullptr;
  for (const auto& kv : doc.get_object()) {
    // Any key other than "files" makes the whole body undecodable, so a misspelled key cannot pass
    // as an empty list.
    if (kv.key() != "files") return std::nullopt;
    files = &kv.value();
  }
  std::vector<syncFileEntry> out;
  // Both {} and {"files": null} decode to an empty list, which is a valid sync that empties the
  // index.
  if (!files || files->is_null()) return out;
  if (!files->is_array()) return std::nullopt;
  const auto& arr = files->get_array();
  // Checked before the output is sized, so an oversized list costs no further memory or decoding.
  // Exactly 50,000 entries still pass.
  if (arr.size() > kMaxSyncEntries) {
    tooMany = true;
    return std::nullopt;
  }
  out.resize(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    // One entry of the wrong shape refuses the whole body. This differs from entries that decode
    // but break a rule, which SyncShareFiles skips one by one.
    if (!detail::decodeInto(arr[i], out[i], "files")) return std::nullopt;
  }
  return out;
}

}  // namespace

// ---- access ----

bool Deps::checkShareExpired(SharedDirectory& dir) {
  // A share without an expiry time never expires, and one whose time equals the present moment has
  // not expired yet.
  if (!dir.ExpiresAt || !(Time::now() > *dir.ExpiresAt)) return false;
  // Changes the caller's copy too, so it agrees with the flag being stored. The answer is true
  // even if that write fails, since expiry is judged by the time and not by the flag.
  dir.IsActive = false;
  // Only the flag is written, so a concurrent change of the share is not undone.
  (void)Shares.DeactivateDirectory(dir.ID);
  return true;
}

namespace {

// There is no separate delete right here: DeleteShareFile asks for Write, in line with the
// permission handlers, which store delete together with write.
enum class ShareRight { Read, Write };

// The owner has every right; anyone else has what the effective row grants
// unless that row blocks them.
bool hasShareRight(const ShareQueries& q, const ContextUser& caller, const SharedDirectory& dir,
                   ShareRight right) {
  // Decided before the lookup, so no permission row, not even a blocking one, can shut owners out
  // of their own share.
  if (isOwner(caller, dir)) return true;
  auto perm = q.GetEffectivePermission(dir.ID, caller.ID);
  // No row means no access. The block is tested before the grants, so a row with both CanRead and
  // IsBlocked set gives nothing.
  if (!perm || perm->IsBlocked) return false;
  return right == ShareRight::Read ? perm->CanRead : perm->CanWrite;
}

}  // namespace

// ---- shares ----

Response Deps::ListShares(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto own = Shares.ListByOwner(caller->ID);
  if (!own) return util::Error(500, "failed to list shares");
  // Read once, so that the whole list is judged against the same moment.
  const Time now = Time::now();
  for (SharedDirectory& d : *own) {
    // Shares already inactive are passed over, so an expired share is not written again on later
    // listings. The flag is changed in the list as well, so this answer already shows it as
    // inactive.
    if (d.ExpiresAt && d.IsActive && *d.ExpiresAt < now) {
      d.IsActive = false;
      (void)Shares.DeactivateDirectory(d.ID);
    }
  }
  // Carries the effective write and delete rights already.
  auto accessible = Shares.ListAccessible(caller->ID);
  if (!accessible) return util::Error(500, "failed to list accessible shares");
  return util::JSON(200, listSharesResponse{*own, *accessible});
}

// Validates the body, stores the share, adds the row that opens it to members, then reads the
// share back before announcing it. The event is published after the permission row has been
// attempted, so clients that react to it do not run ahead of that step.
Response Deps::CreateShare(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  createShareRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.path_hash.empty() || req.display_name.empty())
    return util::Error(400, "path_hash and display_name are required");
  if (req.display_name.size() > kMaxDisplayName) return util::Error(400, "display_name too long");
  // The length is tested before isHex, which by itself would accept a string of any length.
  if (req.path_hash.size() != 64) return util::Error(400, "path_hash must be 64 hex characters");
  if (!isHex(req.path_hash)) return util::Error(400, "path_hash must be valid hex");

  SharedDirectory dir;
  dir.ID = newUUID();
  dir.OwnerID = caller->ID;
  dir.PathHash = req.path_hash;
  dir.DisplayName = req.display_name;
  dir.IsActive = true;
  auto created = Shares.CreateDirectory(dir, kMaxSharesPerOwner);
  // Two different failures: a successful call with an empty result means the limit was reached,
  // which is the caller's problem, while a failed call is a server error.
  if (created.ok() && !*created) return util::Error(400, "share limit reached");
  if (!created) return util::Error(500, "failed to create share");

  // Every member may read a new share until the owner changes this row.
  SharePermission everyone;
  // GranteeID stays unset, which is what makes this row apply to everyone rather than to one
  // member.
  everyone.ID = newUUID();
  everyone.DirectoryID = dir.ID;
  everyone.CanRead = true;
  (void)Shares.SetPermission(everyone);

  // Read back so that the event and the answer show the row as stored. If that fails, the locally
  // built copy is sent, since the share already exists.
  if (auto stored = Shares.GetDirectory(dir.ID)) dir = std::move(*stored);
  publish(ws::NewEvent("share.registered", dir));
  return util::JSON(201, dir);
}

Response Deps::GetShare(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto dir = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!dir) return util::Error(404, "share not found");
  // Others need the read right and get the directory without its permission list; who else has
  // access is shown to the owner alone.
  if (!isOwner(*caller, *dir)) {
    if (!hasShareRight(Shares, *caller, *dir, ShareRight::Read))
      return util::Error(403, "no access");
    return util::JSON(200, shareDetailResponse{*dir, nullptr});
  }
  auto perms = Shares.ListPermissions(dir->ID);
  std::vector<SharePermission> none;
  // A failed permission query still gives the owner the share, with an empty list. `none` is a
  // named local because the answer holds a pointer to it.
  return util::JSON(200, shareDetailResponse{*dir, perms ? &*perms : &none});
}

// Loads the share, lays the sent fields over it, saves it and reads it back. Ownership is settled
// before the body is decoded, so a non-owner gets 403 whatever was sent.
Response Deps::UpdateShare(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto found = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!found) return util::Error(404, "share not found");
  if (!isOwner(*caller, *found)) return util::Error(403, "only owner can update");
  SharedDirectory dir = std::move(*found);
  updateShareRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");

  if (req.display_name && !req.display_name->empty()) {
    if (req.display_name->size() > kMaxDisplayName)
      return util::Error(400, "display_name too long");
    dir.DisplayName = *req.display_name;
  }
  if (req.is_active) dir.IsActive = *req.is_active;
  // The limits are enforced just when they are above zero, so sending 0 for any of these three
  // switches that limit off.
  if (req.max_file_size_mb) dir.MaxFileSizeMB = *req.max_file_size_mb;
  if (req.storage_quota_mb) dir.StorageQuotaMB = *req.storage_quota_mb;
  if (req.max_files_count) dir.MaxFilesCount = *req.max_files_count;
  // For example, 24 sets the expiry a day from now, not a day after the old one, and 0 makes the
  // share permanent.
  if (req.expiry_hours) {
    if (*req.expiry_hours > 0)
      dir.ExpiresAt = hoursFromNow(*req.expiry_hours);
    else
      dir.ExpiresAt.reset();
  }
  if (!Shares.UpdateDirectory(dir)) return util::Error(500, "failed to update share");

  if (auto stored = Shares.GetDirectory(dir.ID)) dir = std::move(*stored);
  publish(ws::NewEvent("share.updated", dir));
  return util::JSON(200, dir);
}

Response Deps::DeleteShare(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto dir = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!dir) return util::Error(404, "share not found");
  if (!isOwner(*caller, *dir)) return util::Error(403, "only owner can delete");
  (void)Shares.DeleteDirectory(dir->ID);
  // The ids come from the copy loaded before the deletion, so the event does not depend on the row
  // still being there.
  publish(ws::NewEvent("share.unregistered", shareUnregisteredPayload{dir->ID, caller->ID}));
  return util::OK();
}

Response Deps::GetShareStats(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto dir = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!dir) return util::Error(404, "share not found");
  if (!isOwner(*caller, *dir)) return util::Error(403, "only owner can view stats");
  // The same totals that UploadRequest compares with the share's limits.
  auto stats = Shares.GetShareStats(dir->ID);
  if (!stats) return util::Error(500, "failed to get stats");
  return util::JSON(200, statsResponse{*stats});
}

// ---- permissions ----

Response Deps::ListSharePermissions(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto dir = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!dir) return util::Error(404, "share not found");
  if (!isOwner(*caller, *dir)) return util::Error(403, "only owner can view permissions");
  auto perms = Shares.ListPermissions(dir->ID);
  if (!perms) return util::Error(500, "failed to list permissions");
  return util::JSON(200, *perms);
}

// Answers with the share's full permission list rather than the new row, so the owner's view can
// be replaced in one step.
Response Deps::AddSharePermission(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto dir = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!dir) return util::Error(404, "share not found");
  if (!isOwner(*caller, *dir)) return util::Error(403, "only owner can manage permissions");
  setPermissionRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");

  // Writing implies reading; delete always follows write.
  SharePermission perm;
  perm.ID = newUUID();
  perm.DirectoryID = dir->ID;
  perm.GranteeID = req.grantee_id;
  // {"can_write": true} is stored with read, write and delete all set; {"can_read": true} is
  // stored with read alone.
  perm.CanRead = req.can_read || req.can_write;
  perm.CanWrite = req.can_write;
  perm.CanDelete = req.can_write;
  // Grants are kept next to the block. hasShareRight ignores them while the block is set, and they
  // count again once it is lifted.
  perm.IsBlocked = req.is_blocked;
  if (!Shares.SetPermission(perm)) return util::Error(500, "failed to set permission");

  publish(ws::NewEvent("share.permission_changed", directoryPayload{dir->ID}));
  auto perms = Shares.ListPermissions(dir->ID);
  // The row is saved and announced by now, so a failed listing gives an empty list instead of an
  // error that would suggest nothing was stored.
  if (!perms) return util::JSON(200, std::vector<SharePermission>{});
  return util::JSON(200, *perms);
}

Response Deps::UpdateSharePermission(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto dir = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!dir) return util::Error(404, "share not found");
  if (!isOwner(*caller, *dir)) return util::Error(403, "only owner can manage permissions");
  auto found = Shares.GetPermission(std::string(r.pathValue("pid")));
  if (!found) return util::Error(404, "permission not found");
  // The share id and the permission id are separate parts of the URL. Without this check, the
  // owner of one share could change rows that belong to another.
  if (found->DirectoryID != dir->ID)
    return util::Error(400, "permission does not belong to this share");
  SharePermission perm = std::move(*found);
  updatePermissionRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");

  if (req.can_read) perm.CanRead = *req.can_read;
  if (req.can_write) {
    perm.CanWrite = *req.can_write;
    perm.CanDelete = *req.can_write;
  }
  if (req.is_blocked) perm.IsBlocked = *req.is_blocked;
  // Must come after the changes above. On a row that has write, {"can_read": false} clears read
  // and this line sets it again; taking read away needs "can_write": false in the same body.
  if (perm.CanWrite) perm.CanRead = true;
  if (!Shares.SetPermission(perm)) return util::Error(500, "failed to update permission");

  publish(ws::NewEvent("share.permission_changed", directoryPayload{dir->ID}));
  return util::JSON(200, perm);
}

Response Deps::DeleteSharePermission(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto dir = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!dir) return util::Error(404, "share not found");
  if (!isOwner(*caller, *dir)) return util::Error(403, "only owner can manage permissions");
  auto perm = Shares.GetPermission(std::string(r.pathValue("pid")));
  if (!perm) return util::Error(404, "permission not found");
  // Ownership was proved for the share in the URL, not for the permission, so the two must be
  // matched before anything is deleted.
  if (perm->DirectoryID != dir->ID)
    return util::Error(400, "permission does not belong to this share");
  (void)Shares.DeletePermission(perm->ID);
  publish(ws::NewEvent("share.permission_changed", directoryPayload{dir->ID}));
  return util::OK();
}

// ---- file index ----

Response Deps::ListShareFiles(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  std::string path = r.queryValue("path");
  // No path means the root folder. The default is set first so that the check below sees a
  // non-empty path.
  if (path.empty()) path = "/";
  if (!isValidSharePath(path)) return util::Error(400, "invalid path");
  auto dir = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!dir) return util::Error(404, "share not found");
  if (!hasShareRight(Shares, *caller, *dir, ShareRight::Read)) return util::Error(403, "no access");
  auto files = Shares.ListFiles(dir->ID, path);
  if (!files) return util::Error(500, "failed to list files");
  return util::JSON(200, *files);
}

// Replaces the share's file index with the list sent by its owner. Entries that break a rule are
// dropped one by one, while exceeding the share's totals refuses the whole sync and leaves the old
// index in place.
Response Deps::SyncShareFiles(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto found = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!found) return util::Error(404, "share not found");
  SharedDirectory& dir = *found;
  if (!isOwner(*caller, dir)) return util::Error(403, "only owner can sync files");
  // Tested before decoding, so an expired share does not cost the parse of a large list.
  if (checkShareExpired(dir)) return util::Error(410, "share has expired");

  bool tooMany = false;
  auto entries = decodeSync(r.body, tooMany);
  // Must come before the next test: decodeSync returns nullopt in both cases, and the flag alone
  // tells them apart.
  if (tooMany) return util::Error(400, "too many files");
  if (!entries) return util::Error(400, "invalid request body");
  // The body is no longer needed; give its memory back before building the index.
  std::string().swap(r.body);

  std::vector<SharedFileEntry> accepted;
  accepted.reserve(entries->size());
  // Made in one batch for the largest number that could be needed. nextID moves forward for kept
  // entries only, so skipped ones leave spare ids at the end.
  std::vector<std::string> ids = newUUIDs(entries->size());
  size_t nextID = 0;
  int64_t files = 0;
  // 128 bits wide because up to 50,000 sizes, each as large as an int64_t allows, would not fit in
  // 64.
  __int128 total = 0;
  for (syncFileEntry& e : *entries) {
    // Skipped without an error; the owner's client can notice from the count in the answer, which
    // covers accepted entries.
    if (!isValidSharePath(e.relative_path) || !isValidFileName(e.file_name)) continue;
    if (e.file_size < 0) continue;
    if (!e.is_dir) {
      // With a limit of 10, a file of 10485760 bytes is kept and one of 10485761 is dropped.
      // Dropped files are not added to the totals below, and folders are never counted there.
      if (dir.MaxFileSizeMB > 0 && overMiB(e.file_size, dir.MaxFileSizeMB)) continue;
      ++files;
      total += e.file_size;
    }
    SharedFileEntry f;
    f.ID = std::move(ids[nextID++]);
    f.DirectoryID = dir.ID;
    // The strings are moved, not copied, to avoid holding a long list twice. From here on `e` must
    // not be read for its path, name or hash.
    f.RelativePath = std::move(e.relative_path);
    f.FileName = std::move(e.file_name);
    f.FileSize = e.file_size;
    f.IsDir = e.is_dir;
    f.FileHash = std::move(e.file_hash);
    // Times the client writes in a form we cannot read are left out.
    if (!e.modified_at.empty()) f.ModifiedAt = parseDBTime(e.modified_at);
    accepted.push_back(std::move(f));
  }
  entries.reset();
  // Both totals are known only after the loop. They are tested before ReplaceFileCache, so a
  // refusal changes nothing stored.
  if (dir.MaxFilesCount > 0 && files > dir.MaxFilesCount)
    return util::Error(400, "too many files for this share's limit");
  if (dir.StorageQuotaMB > 0 && overMiB(total, dir.StorageQuotaMB))
    return util::Error(400, "storage quota exceeded");

  if (!Shares.ReplaceFileCache(dir.ID, accepted)) return util::Error(500, "failed to sync files");

  publish(ws::NewEvent("share.files_changed", filesChangedPayload{dir.ID, caller->ID}));
  // Counts folders too, unlike `files`, which exists just for the limit.
  return util::JSON(200, syncResponse{static_cast<int64_t>(accepted.size())});
}

// Sends no file data. It passes the request to the owner's client and gives the requester a
// transfer id, the same one that is in the event.
Response Deps::TransferRequest(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto dir = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!dir) return util::Error(404, "share not found");
  if (!hasShareRight(Shares, *caller, *dir, ShareRight::Read)) return util::Error(403, "no access");
  transferRequest req;
  if (!DecodeJSON(r.body, req) || req.file_id.empty())
    return util::Error(400, "file_id is required");
  auto file = Shares.GetFile(req.file_id);
  if (!file) return util::Error(404, "file not found");
  // The read right was checked for the share in the URL, while the file is looked up by its id
  // alone. This ties the two together, so access to one share does not reach files in another.
  if (file->DirectoryID != dir->ID) return util::Error(400, "file does not belong to this share");

  std::string transferID = newUUID();
  publishToUser(dir->OwnerID, ws::NewEvent("transfer.request",
                                           transferRequestPayload{transferID, *file, caller->ID}));
  // The event is sent whether or not the owner is connected; this merely tells the requester what
  // to expect. Without a Hub the owner is reported as offline.
  const bool online = Hub && Hub->IsUserOnline(dir->OwnerID);
  return util::JSON(200, idAnswer{"transfer_id", transferID, online});
}

// Checks the announced upload against the rights and limits of the share, then passes it to the
// owner's client. Nothing is added to the index here; that happens when the owner syncs.
Response Deps::UploadRequest(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto found = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!found) return util::Error(404, "share not found");
  SharedDirectory& dir = *found;
  if (checkShareExpired(dir)) return util::Error(410, "share has expired");
  if (!hasShareRight(Shares, *caller, dir, ShareRight::Write))
    return util::Error(403, "no write access");
  uploadRequest req;
  if (!DecodeJSON(r.body, req) || req.file_name.empty())
    return util::Error(400, "file_name is required");
  if (!isValidFileName(req.file_name)) return util::Error(400, "invalid file_name");
  // Filled in before validation, because isValidSharePath refuses an empty path.
  if (req.relative_path.empty()) req.relative_path = "/";
  if (!isValidSharePath(req.relative_path)) return util::Error(400, "invalid relative_path");
  if (dir.MaxFileSizeMB > 0 && overMiB(req.file_size, dir.MaxFileSizeMB))
    return util::Error(413, "file exceeds max file size limit");
  // Spares the statistics query when neither limit is set.
  if (dir.MaxFilesCount > 0 || dir.StorageQuotaMB > 0) {
    // Unreadable statistics skip these two checks rather than refuse the upload.
    if (auto stats = Shares.GetShareStats(dir.ID)) {
      // The new file is counted in advance: with a limit of 100, an index of 99 files accepts one
      // more and an index of 100 does not.
      if (dir.MaxFilesCount > 0 && stats->FilesCount + 1 > dir.MaxFilesCount)
        return util::Error(400, "max files count exceeded");
      if (dir.StorageQuotaMB > 0 &&
          overMiB(static_cast<__int128>(stats->TotalSize) + req.file_size, dir.StorageQuotaMB))
        return util::Error(400, "storage quota exceeded");
    }
  }

  std::string uploadID = newUUID();
  publishToUser(dir.OwnerID, ws::NewEvent("upload.request",
                                          uploadRequestPayload{uploadID, dir.ID, req, caller->ID}));
  const bool online = Hub && Hub->IsUserOnline(dir.OwnerID);
  return util::JSON(200, idAnswer{"upload_id", uploadID, online});
}

// Removes the entry from the index and then tells the owner's client, which holds the real file.
// The Write right is what is asked for.
Response Deps::DeleteShareFile(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto dir = Shares.GetDirectory(std::string(r.pathValue("id")));
  if (!dir) return util::Error(404, "share not found");
  if (!hasShareRight(Shares, *caller, *dir, ShareRight::Write))
    return util::Error(403, "no write access");
  deleteFileRequest req;
  if (!DecodeJSON(r.body, req) || req.file_name.empty())
    return util::Error(400, "file_name is required");
  if (!isValidFileName(req.file_name)) return util::Error(400, "invalid file_name");
  // The same default as in UploadRequest, so a file sent without a folder can be deleted without
  // one.
  if (req.relative_path.empty()) req.relative_path = "/";
  if (!isValidSharePath(req.relative_path)) return util::Error(400, "invalid relative_path");
  if (!Shares.DeleteFileEntry(dir->ID, req.relative_path, req.file_name))
    return util::Error(404, "file not found in cache");

  // Sent after the index entry is gone, so a name that was not in the index gives 404 and never
  // reaches the owner's client.
  publishToUser(dir->OwnerID,
                ws::NewEvent("file.deleted", fileDeletedPayload{dir->ID, req, caller->ID}));
  return util::OK();
}

}  // namespace zerv
