#include "handlers/router.h"

#include "auth/middleware.h"
#include "util/response.h"

namespace zerv {

namespace {

// Binds a Deps operation as a route handler.
template <Response (Deps::*Op)(Request&)>
Handler op(Deps& d) {
  return [&d](Request& r) { return (d.*Op)(r); };
}

RouteOptions nonBlocking() {
  RouteOptions o;
  o.inlineHandler = true;
  return o;
}

}  // namespace

std::shared_ptr<Router> NewRouter(Deps& d) {
  auto pub = std::make_shared<Router>();
  auto prot = std::make_shared<Router>();

  pub->handle("GET /api/health", op<&Deps::Health>(d), nonBlocking());
  pub->handle("GET /api/server", op<&Deps::ServerInfo>(d), nonBlocking());
  pub->handle("GET /api/source", op<&Deps::SourceDownload>(d), nonBlocking());
  pub->handle("GET /api/source/info", op<&Deps::SourceInfo>(d), nonBlocking());
  pub->handle("POST /api/auth/challenge", op<&Deps::Challenge>(d));
  pub->handle("POST /api/auth/verify", op<&Deps::Verify>(d));
  pub->handle("POST /api/auth/refresh", op<&Deps::Refresh>(d));
  pub->handle("GET /api/ws", op<&Deps::UpgradeHandler>(d));

  prot->handle("POST /api/auth/logout", op<&Deps::Logout>(d));

  // Channels and messages.
  prot->handle("GET /api/channels", op<&Deps::ListChannels>(d));
  prot->handle("POST /api/channels", op<&Deps::CreateChannel>(d));
  prot->handle("POST /api/channels/reorder", op<&Deps::ReorderChannels>(d));
  prot->handle("GET /api/channels/{id}", op<&Deps::GetChannel>(d));
  prot->handle("PATCH /api/channels/{id}", op<&Deps::UpdateChannel>(d));
  prot->handle("DELETE /api/channels/{id}", op<&Deps::DeleteChannel>(d));
  prot->handle("GET /api/channels/{id}/messages", op<&Deps::ListMessages>(d));
  prot->handle("POST /api/channels/{id}/messages", op<&Deps::CreateMessage>(d));
  prot->handle("PATCH /api/messages/{id}", op<&Deps::UpdateMessage>(d));
  prot->handle("DELETE /api/messages/{id}", op<&Deps::DeleteMessage>(d));
  prot->handle("PUT /api/messages/{id}/reactions", op<&Deps::ToggleReaction>(d));
  prot->handle("PUT /api/messages/{id}/pin", op<&Deps::PinMessage>(d));
  prot->handle("GET /api/channels/{id}/pins", op<&Deps::ListPinnedMessages>(d));

  // Roles and server settings.
  prot->handle("GET /api/roles", op<&Deps::ListRoles>(d));
  prot->handle("POST /api/roles", op<&Deps::CreateRole>(d));
  prot->handle("POST /api/roles/swap", op<&Deps::SwapRolePositions>(d));
  prot->handle("PATCH /api/roles/{id}", op<&Deps::UpdateRole>(d));
  prot->handle("DELETE /api/roles/{id}", op<&Deps::DeleteRole>(d));
  prot->handle("GET /api/users/{userId}/roles", op<&Deps::GetUserRoles>(d));
  prot->handle("PUT /api/users/{userId}/roles/{roleId}", op<&Deps::AssignRole>(d));
  prot->handle("DELETE /api/users/{userId}/roles/{roleId}", op<&Deps::RemoveRole>(d));
  prot->handle("GET /api/server/settings", op<&Deps::GetSettings>(d));
  prot->handle("PATCH /api/server/settings", op<&Deps::UpdateSettings>(d));

  // Categories and message hiding.
  prot->handle("GET /api/categories", op<&Deps::ListCategories>(d));
  prot->handle("POST /api/categories", op<&Deps::CreateCategory>(d));
  prot->handle("POST /api/categories/reorder", op<&Deps::ReorderCategories>(d));
  prot->handle("PATCH /api/categories/{id}", op<&Deps::UpdateCategory>(d));
  prot->handle("DELETE /api/categories/{id}", op<&Deps::DeleteCategory>(d));
  prot->handle("PUT /api/messages/{id}/hide", op<&Deps::HideMessage>(d));

  // Live connections.
  prot->handle("GET /api/voice/state", op<&Deps::VoiceState>(d));
  prot->handle("POST /api/voice/move", op<&Deps::VoiceMove>(d));

  // [storage] Storage accounting, the server file store and the gallery.
  prot->handle("GET /api/server/storage", op<&Deps::GetStorageInfo>(d));
  prot->handle("PATCH /api/server/storage", op<&Deps::UpdateStorageSettings>(d));
  prot->handle("GET /api/storage/folders", op<&Deps::ListStorageFolders>(d));
  prot->handle("POST /api/storage/folders", op<&Deps::CreateStorageFolder>(d));
  prot->handle("PATCH /api/storage/folders/{id}", op<&Deps::RenameStorageFolder>(d));
  prot->handle("DELETE /api/storage/folders/{id}", op<&Deps::DeleteStorageFolder>(d));
  prot->handle("GET /api/storage/files", op<&Deps::ListStorageFiles>(d));
  {
    // The file goes to disk as it arrives; the handler caps it at the
    // running upload size.
    RouteOptions streamedUpload;
    streamedUpload.streamBody = true;
    streamedUpload.bodyLimit = size_t{128} << 20;
    prot->handle("POST /api/storage/files", op<&Deps::UploadStorageFile>(d), streamedUpload);
  }
  prot->handle("PATCH /api/storage/files/{id}", op<&Deps::RenameStorageFile>(d));
  prot->handle("DELETE /api/storage/files/{id}", op<&Deps::DeleteStorageFile>(d));
  prot->handle("GET /api/gallery", op<&Deps::Gallery>(d));
  // [files] Uploads, downloads and pictures. Multipart and chunk bodies are
  // streamed to disk; each handler sets its own cap below the route's.
  {
    auto streamed = [](size_t limit) {
      RouteOptions o;
      o.streamBody = true;
      o.bodyLimit = limit;
      return o;
    };
    pub->handle("GET /api/uploads/", op<&Deps::ServeUpload>(d));
    prot->handle("POST /api/users/me/avatar", op<&Deps::UploadAvatar>(d), streamed(8u << 20));
    prot->handle("DELETE /api/users/me/avatar", op<&Deps::DeleteAvatar>(d));
    prot->handle("POST /api/server/icon", op<&Deps::UploadServerIcon>(d), streamed(8u << 20));
    prot->handle("DELETE /api/server/icon", op<&Deps::DeleteServerIcon>(d));
    prot->handle("GET /api/emojis", op<&Deps::ListEmojis>(d));
    prot->handle("POST /api/emojis", op<&Deps::CreateEmoji>(d), streamed(8u << 20));
    prot->handle("DELETE /api/emojis/{id}", op<&Deps::DeleteEmoji>(d));
    prot->handle("POST /api/upload", op<&Deps::Upload>(d), streamed(size_t{128} << 20));
    prot->handle("POST /api/upload/init", op<&Deps::InitUpload>(d));
    prot->handle("PATCH /api/upload/{id}", op<&Deps::UploadChunk>(d), streamed(8u << 20));
    prot->handle("HEAD /api/upload/{id}", op<&Deps::UploadStatus>(d));
  }

  pub->mount("/api/", prot,
             auth::NewAuthMiddleware(d.JWTService.get(), [&d](const std::string& userID) {
               return d.Bans.IsBanned(userID);
             }));
  pub->handle("GET /{$}", op<&Deps::ServerInfo>(d), nonBlocking());
  return pub;
}

}  // namespace zerv
