// The server file store (folders and files members upload outside any
// channel) and the gallery of all message attachments.
#include <unistd.h>

#include <boost/describe.hpp>
#include <charconv>
#include <optional>

#include "auth/middleware.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "handlers/upload_form.h"
#include "uploads/files.h"
#include "util/response.h"
#include "util/sniff.h"

namespace zerv {

namespace {

// An unset parent_id makes a folder without a parent. An empty string counts as a value, and
// CreateStorageFolder answers it with 404.
struct createFolderRequest {
  std::string name;
  std::optional<std::string> parent_id;
};
BOOST_DESCRIBE_STRUCT(createFolderRequest, (), (name, parent_id))

struct renameFolderRequest {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(renameFolderRequest, (), (name))

struct updateFileRequest {
  // The flag decides which of the other two fields counts. It has to be sent explicitly because an
  // unset folder_id is a valid destination (no folder) and so cannot itself signal that no move is
  // wanted.
  std::string name;
  std::optional<std::string> folder_id;
  bool move = false;
};
BOOST_DESCRIBE_STRUCT(updateFileRequest, (), (name, folder_id, move))

struct idPayload {
  std::string id;
};
void writeJson(JsonWriter& w, const idPayload& p) {
  w.beginObject().member("id", p.id).endObject();
}

// Folder names are counted as sent, without trimming.
bool validFolderName(std::string_view name) {
  // size() counts bytes, so the limit comes sooner for non-ASCII names: 60 letters of two bytes
  // each make 120 and are refused.
  return !name.empty() && name.size() <= 100;
}

// The current time as the database writes it, so answers match later reads.
Time nowSeconds() {
  Time t = Time::now();
  // The fraction is cut off, not rounded: 5.9 seconds past the minute becomes 5.
  t.nsec = 0;
  return t;
}

// The store admits a type that equals an entry, or that an entry ending in
// "/" begins (attachments use a plain prefix test instead).
bool storageTypeAllowed(const std::vector<std::string>& allowed, const std::string& type) {
  // With the entries "image/" and "text/plain", the type "image/png" passes by prefix and
  // "text/plain" by equality, while "text/plainer" fails both tests. An empty list admits nothing.
  for (const auto& a : allowed) {
    if (type == a) return true;
    // The emptiness test must come first, as back() on an empty string is undefined. A type
    // shorter than the entry is no problem: compare stops at its end and reports a difference.
    if (!a.empty() && a.back() == '/' && type.compare(0, a.size(), a) == 0) return true;
  }
  return false;
}

constexpr int64_t kGalleryDefaultLimit = 50;
constexpr int64_t kGalleryMaxLimit = 100;

// Falls back to the default instead of failing or clamping: "20" gives 20, but "0", "101", "20x",
// an empty string and a number too large for int64_t all give 50.
int64_t galleryLimit(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not part of the number and still reports
  // success, so the end pointer has to be compared to reject "20x".
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return kGalleryDefaultLimit;
  if (v < 1 || v > kGalleryMaxLimit) return kGalleryDefaultLimit;
  return v;
}

}  // namespace

// ---- folders ----

Response Deps::ListStorageFolders(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  // Listing and the gallery need PermReadContent, while every change to the store needs
  // PermUploadFiles. The null test above has to come first because caller is dereferenced here.
  if (!requirePermission(*caller, PermReadContent))
    return util::Error(403, "insufficient permissions");
  std::string parent = r.queryValue("parent_id");
  // An empty query value stands for no parent. The explicit optional is needed because the two
  // branches of the conditional must have a common type, which nullopt and a plain string lack.
  auto folders =
      FileStorage.ListFolders(parent.empty() ? std::nullopt : std::optional<std::string>(parent));
  if (!folders) return util::Error(500, "failed to list folders");
  return util::JSON(200, *folders);
}

Response Deps::CreateStorageFolder(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermUploadFiles))
    return util::Error(403, "insufficient permissions");
  createFolderRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (!validFolderName(req.name)) return util::Error(400, "name must be 1-100 characters");
  // The parent is looked up before anything is written, so a bad ID gets a 404 of its own and does
  // not surface as a failed insert.
  if (req.parent_id && (req.parent_id->empty() || !FileStorage.GetFolder(*req.parent_id)))
    return util::Error(404, "parent folder not found");

  // The same object is stored, published and returned, so nothing is read back and all three carry
  // the same ID and time.
  StorageFolder f;
  f.ID = newUUID();
  f.Name = req.name;
  f.ParentID = req.parent_id;
  f.CreatorID = caller->ID;
  f.CreatedAt = nowSeconds();
  if (!FileStorage.CreateFolder(f)) return util::Error(500, "failed to create folder");
  // Published only once the record is stored, so clients never hear of a folder whose creation
  // failed.
  publish(ws::NewEvent("storage.folder.create", f));
  return util::JSON(201, f);
}

Response Deps::RenameStorageFolder(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermUploadFiles))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  // Another member's folder is for moderators; an unknown one changes nothing.
  auto folder = FileStorage.GetFolder(id);
  if (!folder && !folder.notFound()) return util::Error(500, "failed to rename folder");
  if (folder && folder->CreatorID != caller->ID && !requirePermission(*caller, PermManageMessages))
    return util::Error(403, "insufficient permissions");
  renameFolderRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (!validFolderName(req.name)) return util::Error(400, "name must be 1-100 characters");
  if (!FileStorage.RenameFolder(id, req.name)) return util::Error(500, "failed to rename folder");
  return util::OK();
}

Response Deps::DeleteStorageFolder(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermUploadFiles))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  // The records go first and the files after, so that a failed delete leaves
  // no record without its content, and the removal sees that no record of
  // this folder names a file any more. Subfolders go with the folder; their
  // files keep record and content and move to the root.
  // Moderators delete any folder; anyone else only one in which everything
  // that would go is their own (checked in the same transaction as the delete).
  std::vector<std::string> stored;
  if (requirePermission(*caller, PermManageMessages)) {
    auto all = FileStorage.DeleteFolder(id);
    if (!all) return util::Error(500, "failed to delete folder");
    stored = std::move(*all);
  } else {
    auto own = FileStorage.DeleteOwnFolder(id, caller->ID);
    if (!own) return util::Error(500, "failed to delete folder");
    if (own->refused) return util::Error(403, "insufficient permissions");
    stored = std::move(own->stored);
  }
  DeleteAttachmentFiles(stored, "Failed to delete storage file");
  publish(ws::NewEvent("storage.folder.delete", idPayload{id}));
  return util::OK();
}

// ---- files ----

// A stored file is changed by its uploader or by a moderator. An unknown id
// passes: the routes answer it as they always have. The uploader of a row
// never changes, so the answer holds for the change that follows.
bool Deps::mayChangeStoredFile(const ContextUser& caller, const std::string& fileID) {
  auto uploader = FileStorage.FileUploader(fileID);
  if (!uploader) return uploader.notFound() || requirePermission(caller, PermManageMessages).ok();
  return *uploader == caller.ID || requirePermission(caller, PermManageMessages).ok();
}

Response Deps::ListStorageFiles(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermReadContent))
    return util::Error(403, "insufficient permissions");
  // As with folders, an empty value asks for the files that are in no folder.
  std::string folder = r.queryValue("folder_id");
  auto files =
      FileStorage.ListFiles(folder.empty() ? std::nullopt : std::optional<std::string>(folder));
  if (!files) return util::Error(500, "failed to list files");
  return util::JSON(200, *files);
}

Response Deps::UploadStorageFile(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermUploadFiles))
    return util::Error(403, "insufficient permissions");
  // The same bounds as attachments: the per-member rate and the quota.
  if (!UploadLimiter.Allow(caller->ID)) return util::Error(429, "upload rate limit exceeded");
  if (auto full = quotaRefusal(*caller, 1)) return std::move(*full);
  ReceivedForm form = receiveForm(UploadsDir, r, MaxUploadSize.load());
  switch (form.failure) {
    case ReceivedForm::None:
      break;
    case ReceivedForm::Read:
      return util::Error(400, "file too large");
    case ReceivedForm::Save:
      return util::Error(500, "failed to save file");
    case ReceivedForm::Write:
      return util::Error(500, "failed to write file");
  }
  if (!form.hasFile) return util::Error(400, "missing file");
  const std::string mime = util::DetectContentType(form.head);
  if (!storageTypeAllowed(AllowedTypes, mime)) return util::Error(400, "file type not allowed");

  StorageFile f;
  f.ID = newUUID();
  f.Filepath = f.ID + fileExtension(form.filename);
  auto quotaGuard = QuotaLocks.lock(caller->ID);
  if (auto over = quotaRefusal(*caller, form.size)) return std::move(*over);
  if (!MemberUploads.Record(f.Filepath, caller->ID, form.size))
    return util::Error(500, "failed to save file");
  if (!form.temp.moveTo(UploadsDir + "/" + f.Filepath)) {
    (void)MemberUploads.Forget({f.Filepath});
    return util::Error(500, "failed to save file");
  }
  const std::string folder = form.value("folder_id");
  if (!folder.empty()) f.FolderID = folder;
  f.Name = form.filename;
  f.MimeType = mime;
  f.Size = form.size;
  f.URL = std::string(kUploadsURLPrefix) + f.Filepath;
  f.UploaderID = caller->ID;
  f.Username = caller->Username;
  f.CreatedAt = nowSeconds();
  if (!FileStorage.CreateFile(f)) {
    // No file without its record.
    ::unlink((UploadsDir + "/" + f.Filepath).c_str());
    (void)MemberUploads.Forget({f.Filepath});
    return util::Error(500, "failed to save file record");
  }
  publish(ws::NewEvent("storage.file.create", f));
  return util::JSON(201, f);
}

Response Deps::RenameStorageFile(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermUploadFiles))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  if (!mayChangeStoredFile(*caller, id)) return util::Error(403, "insufficient permissions");
  updateFileRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.move) {
    if (!FileStorage.MoveFile(id, req.folder_id)) return util::Error(500, "failed to move file");
  } else if (!req.name.empty()) {
    if (!FileStorage.RenameFile(id, req.name)) return util::Error(500, "failed to rename file");
  }
  return util::OK();
}

Response Deps::DeleteStorageFile(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermUploadFiles))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  if (!mayChangeStoredFile(*caller, id)) return util::Error(403, "insufficient permissions");
  auto stored = FileStorage.DeleteFile(id);
  if (!stored) return util::Error(404, "file not found");
  // Kept on disk while an attachment (or another record) still names it.
  DeleteAttachmentFiles({*stored}, "Failed to delete storage file");
  publish(ws::NewEvent("storage.file.delete", idPayload{id}));
  return util::OK();
}

// ---- gallery ----

Response Deps::Gallery(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermReadContent))
    return util::Error(403, "insufficient permissions");
  // A malformed limit does not fail the request, it just yields the default page size.
  const int64_t limit = galleryLimit(r.queryValue("limit"));
  const std::string search = r.queryValue("search");
  // A search term takes over completely: type, channel_id, user_id and before are read only when
  // it is empty. The lambda is called on the spot so that either query can initialise items
  // directly.
  Result<std::vector<GalleryItem>> items = !search.empty() ? Media.Search(search, limit) : [&] {
    std::string type = r.queryValue("type");
    // The slash turns a major type into a whole prefix: "image" becomes "image/". An empty type
    // stays empty and does not become a lone "/".
    if (!type.empty()) type += "/";
    return Media.ListMedia(type, r.queryValue("channel_id"), r.queryValue("user_id"),
                           r.queryValue("before"), limit);
  }();
  if (!items) return util::Error(500, "failed to query gallery");
  return util::JSON(200, *items);
}

}  // namespace zerv
