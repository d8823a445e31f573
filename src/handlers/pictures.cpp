// Avatars, custom emoji and the server icon: one image each, checked to be an
// image by its content, stored under a recognisable name and announced.
#include <unistd.h>

#include <cctype>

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

// Limit given to receiveForm for the avatar form: 524288 bytes, or 512 KiB. The router lets 8 MiB
// through on the picture routes, so this smaller cap is the one a large picture meets first.
constexpr int64_t kAvatarCap = 524288;
constexpr int64_t kIconCap = 524288;
constexpr int64_t kEmojiCap = 262144;

struct iconResponse {
  std::string icon_url;
};
void writeJson(JsonWriter& w, const iconResponse& r) {
  w.beginObject().member("icon_url", r.icon_url).endObject();
}

// Sent with server.update both when the icon is set and when it is removed. The name goes along
// unchanged, read from ServerName at the moment of publishing.
struct serverIconPayload {
  std::string name;
  std::string icon_url;
};
void writeJson(JsonWriter& w, const serverIconPayload& p) {
  w.beginObject().member("name", p.name).member("icon_url", p.icon_url).endObject();
}

struct emojiIDPayload {
  std::string id;
};
void writeJson(JsonWriter& w, const emojiIDPayload& p) {
  w.beginObject().member("id", p.id).endObject();
}

// Searching backwards from index 0 can only match at the very start, so this is a prefix test:
// "image/png" passes, "text/image/" does not.
bool isImage(const std::string& mime) {
  return mime.rfind("image/", 0) == 0;
}

// The length is counted in bytes: "a" is too short, "ok_1" passes. The cast matters because
// isalnum is undefined for negative char values.
bool validEmojiName(std::string_view n) {
  if (n.size() < 2 || n.size() > 32) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Only the view shrinks until the final copy. The empty tests stop the loops on input that is all
// white space, which comes back as an empty string.
std::string trimSpace(std::string_view s) {
  auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A form with its file part read and known to be an image; otherwise the answer.
std::optional<Response> imageFormError(const ReceivedForm& f) {
  // A form that could not be read is answered as the client's error, 400; trouble storing it is
  // the server's, 500. Only None goes on to the checks below.
  switch (f.failure) {
    case ReceivedForm::None:
      break;
    case ReceivedForm::Read:
      return util::Error(400, "failed to read file");
    case ReceivedForm::Save:
      return util::Error(500, "failed to save file");
    case ReceivedForm::Write:
      return util::Error(500, "failed to write file");
  }
  // A form can be read without failure and still carry no file part, so this is tested separately.
  if (!f.hasFile) return util::Error(400, "failed to read file");
  if (!isImage(util::DetectContentType(f.head)))
    return util::Error(400, "only image files are allowed");
  return std::nullopt;
}

}  // namespace

// Old avatar files go first, including one stored without an extension.
void Deps::removeAvatarFiles(const std::string& userID) {
  // The dot closes the ID: for member 12 the prefix "avatar_12." leaves "avatar_123.png" alone.
  // The second argument is the bare name without an extension.
  removeFilesByPrefix(UploadsDir, "avatar_" + userID + ".", "avatar_" + userID);
}

Response Deps::UploadAvatar(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  // The body is received before the quota lock is taken, so a slow upload does not hold up the
  // member's other work under that lock.
  ReceivedForm f = receiveForm(UploadsDir, r, kAvatarCap);
  if (auto err = imageFormError(f)) return std::move(*err);
  // The new avatar takes the old one's place in the member's quota.
  auto quotaGuard = QuotaLocks.lock(caller->ID);
  // The guard is held until the function returns, so the usage read here and the URL update below
  // are not interleaved with another holder of this member's lock. A quota of zero or less skips
  // the check.
  if (MemberQuotaMB.load() > 0) {
    // If the usage cannot be read, nothing is credited for the old avatar and the new file counts
    // in full.
    auto me = MemberUploads.Usage(caller->ID);
    if (auto over = quotaRefusal(*caller, f.size, me ? avatarBytes(me->avatarURL) : 0))
      return std::move(*over);
  }

  // The new file is moved into place before the old ones go and before the
  // stored URL changes, so that whatever fails (or a crash) in between, the
  // stored URL names a whole file: the old one or the new one.
  const std::string stored = "avatar_" + caller->ID + fileExtension(f.filename);
  if (!ensureDir(UploadsDir) || !f.temp.moveTo(UploadsDir + "/" + stored))
    return util::Error(500, "failed to save file");
  const std::string url = std::string(kUploadsURLPrefix) + stored;
  // Suppose member 7 has avatar_7.png. A new .png file has already replaced it under the same URL
  // and must stay; a new .jpg has another URL and is dropped. If the member cannot be read either,
  // the file is left alone, since nothing then tells which name is in use.
  if (!Users.UpdateAvatarURL(caller->ID, url)) {
    // Keep the old avatar: drop the new file unless it now stands in the old one's place.
    if (auto current = Users.GetByID(caller->ID); current && current->AvatarURL != url)
      ::unlink((UploadsDir + "/" + stored).c_str());
    return util::Error(500, "failed to update avatar");
  }
  // The new file matches the prefix as well, so its name is passed as the one to spare.
  removeFilesByPrefix(UploadsDir, "avatar_" + caller->ID + ".", "avatar_" + caller->ID, stored);
  auto user = Users.GetByID(caller->ID);
  if (!user) return util::Error(500, "failed to update avatar");
  publish(ws::NewEvent("member.update", *user));
  return util::JSON(200, *user);
}

Response Deps::DeleteAvatar(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  // Unlike an upload, this names no file to spare, so every avatar file of the member goes.
  removeAvatarFiles(caller->ID);
  if (!Users.UpdateAvatarURL(caller->ID, "")) return util::Error(500, "failed to update avatar");
  auto user = Users.GetByID(caller->ID);
  if (!user) return util::Error(500, "failed to update avatar");
  publish(ws::NewEvent("member.update", *user));
  return util::JSON(200, *user);
}

Response Deps::ListEmojis(Request& r) {
  (void)r;
  auto list = Emojis.List();
  if (!list) return util::Error(500, "failed to list emojis");
  return util::JSON(200, *list);
}

Response Deps::CreateEmoji(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageEmojis))
    return util::Error(403, "insufficient permissions");

  ReceivedForm f = receiveForm(UploadsDir, r, kEmojiCap);
  // A body that cannot be read as a form has no name either.
  const std::string name = f.failure == ReceivedForm::None ? trimSpace(f.value("name")) : "";
  // A form that could not be read has no name, so it is answered here and not by imageFormError
  // further down.
  if (!validEmojiName(name))
    return util::Error(400, "invalid emoji name: only a-z, A-Z, 0-9, _ allowed, 2-32 chars");
  // The outer test is for a failed lookup, the inner value for the answer itself: 500 for the
  // first, 409 for a name already taken.
  auto exists = Emojis.NameExists(name);
  if (!exists) return util::Error(500, "database error");
  if (*exists) return util::Error(409, "emoji name already exists");
  if (auto err = imageFormError(f)) return std::move(*err);

  Emoji e;
  // The ID is made before the path because the file is named after it. The name the member chose
  // never becomes part of the path.
  e.ID = newUUID();
  e.Name = name;
  e.Filepath = "emoji_" + e.ID + fileExtension(f.filename);
  e.MimeType = util::DetectContentType(f.head);
  e.Size = f.size;
  e.UploaderID = caller->ID;
  auto quotaGuard = QuotaLocks.lock(caller->ID);
  if (auto over = quotaRefusal(*caller, f.size)) return std::move(*over);
  const std::string full = UploadsDir + "/" + e.Filepath;
  if (!ensureDir(UploadsDir) || !f.temp.moveTo(full))
    return util::Error(500, "failed to save file");
  // Without a row nothing would refer to the moved file, so it is removed again.
  if (!Emojis.Create(e)) {
    ::unlink(full.c_str());
    return util::Error(500, "failed to save emoji");
  }
  // Filled in after the insert, for the event and the answer. The time is this handler's clock,
  // not a value read back from the database.
  e.URL = std::string(kUploadsURLPrefix) + e.Filepath;
  e.CreatedAt = Time::now();
  publish(ws::NewEvent("emoji.create", e));
  logAudit(caller->ID, "emoji.create", "emoji", e.ID,
           AuditDetails{{"name", boost::json::value(e.Name)}});
  return util::JSON(201, e);
}

Response Deps::DeleteEmoji(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageEmojis))
    return util::Error(403, "insufficient permissions");
  std::string id(r.pathValue("id"));
  // Read before deleting, because the file path and the name for the audit entry come from this
  // row.
  auto e = Emojis.GetByID(id);
  if (!e) return util::Error(404, "emoji not found");
  // The result of unlink is not looked at, so a file that is already gone does not keep the row
  // from being deleted.
  if (std::string name = storedFileName(UploadsDir, e->Filepath); !name.empty())
    ::unlink((UploadsDir + "/" + name).c_str());
  if (!Emojis.Delete(id)) return util::Error(500, "failed to delete emoji");
  publish(ws::NewEvent("emoji.delete", emojiIDPayload{id}));
  logAudit(caller->ID, "emoji.delete", "emoji", id,
           AuditDetails{{"name", boost::json::value(e->Name)}});
  return util::JSON(200, emojiIDPayload{id});
}

Response Deps::UploadServerIcon(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  // The owner flag itself is asked for, so PermAdministrator is not enough here.
  if (!caller->IsOwner) return util::Error(403, "owner only");
  ReceivedForm f = receiveForm(UploadsDir, r, kIconCap);
  if (auto err = imageFormError(f)) return std::move(*err);

  // As for avatars: the new file first, then the URL, then the old files.
  const std::string stored = "server_icon" + fileExtension(f.filename);
  if (!ensureDir(UploadsDir) || !f.temp.moveTo(UploadsDir + "/" + stored))
    return util::Error(500, "failed to save file");
  const std::string url = std::string(kUploadsURLPrefix) + stored;
  (void)Settings.Set("server_icon_url", url);
  ServerIconURL.set(url);
  // The new icon is spared by name: after server_icon.jpg is stored, an earlier server_icon.png
  // goes.
  removeFilesByPrefix(UploadsDir, "server_icon.", "server_icon", stored);
  publish(ws::NewEvent("server.update", serverIconPayload{ServerName.get(), url}));
  return util::JSON(200, iconResponse{url});
}

Response Deps::DeleteServerIcon(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!caller->IsOwner) return util::Error(403, "owner only");
  removeFilesByPrefix(UploadsDir, "server_icon.", "server_icon");
  (void)Settings.Set("server_icon_url", "");
  ServerIconURL.set("");
  publish(ws::NewEvent("server.update", serverIconPayload{ServerName.get(), ""}));
  return util::JSON(200, iconResponse{""});
}

}  // namespace zerv
