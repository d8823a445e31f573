/*
 * Builds the server's route table, tying each method and path to a Deps operation. Two routers are
 * filled: one reachable without a login and one that is mounted under /api/ behind the
 * authentication middleware, so the router a route is put on decides whether a login is required.
 * Route options settle how a handler is run, how large a body may be and which path values stay
 * out of the log. The handlers hold a reference to the Deps object, which must therefore outlive
 * the returned router. Optional features are looked at once, while the table is being built.
 */
#include "handlers/router.h"

#include <algorithm>

#include "auth/middleware.h"
#include "util/response.h"

namespace zerv {

namespace {

// Binds a Deps operation as a route handler.
template <Response (Deps::*Op)(Request&)>
Handler op(Deps& d) {
  // The operation is a template argument, so the lambda captures nothing but the reference, and an
  // operation with another signature fails to compile.
  return [&d](Request& r) { return (d.*Op)(r); };
}

// For operations that answer straight from memory on the network thread. One that waited for a
// disk or the database there would hold up the other connections of that thread.
RouteOptions nonBlocking() {
  RouteOptions o;
  o.inlineHandler = true;
  return o;
}

// A few statements and nothing else that blocks: runs in the write batches.
RouteOptions quickWrite() {
  RouteOptions o;
  o.batchedWrite = true;
  return o;
}

// A route answered on the network thread when the answer is remembered.
template <std::optional<Response> (Deps::*Op)(Request&)>
RouteOptions fromMemory(Deps& d) {
  // The operation returns an empty optional when it has nothing remembered; the request then goes
  // to the route's ordinary handler, so a route with this option needs both.
  RouteOptions o;
  o.fromMemory = [&d](Request& r) { return (d.*Op)(r); };
  return o;
}

}  // namespace

std::shared_ptr<Router> NewRouter(Deps& d) {
  auto pub = std::make_shared<Router>();
  // Patterns added here carry the full path including /api/, although the router is mounted under
  // that prefix.
  auto prot = std::make_shared<Router>();

  // These paths also lie under /api/, but they are registered on the public router itself and so
  // do not pass through the authentication of the mounted one.
  pub->handle("GET /api/health", op<&Deps::Health>(d), nonBlocking());
  pub->handle("GET /api/server", op<&Deps::ServerInfo>(d), nonBlocking());
  pub->handle("GET /api/source", op<&Deps::SourceDownload>(d), nonBlocking());
  pub->handle("GET /api/source/info", op<&Deps::SourceInfo>(d), nonBlocking());
  pub->handle("POST /api/auth/challenge", op<&Deps::Challenge>(d), quickWrite());
  {
    // Verify runs in the write batches. PrepareVerify is attached as a step of its own, which
    // keeps its work out of the batched handler.
    RouteOptions o = quickWrite();
    o.prepare = [&d](Request& r) { d.PrepareVerify(r); };
    pub->handle("POST /api/auth/verify", op<&Deps::Verify>(d), std::move(o));
  }
  // Refresh and the socket upgrade are public routes too, so the middleware has not identified a
  // caller for them and their handlers must do any such check themselves.
  pub->handle("POST /api/auth/refresh", op<&Deps::Refresh>(d));
  pub->handle("GET /api/ws", op<&Deps::UpgradeHandler>(d));

  prot->handle("POST /api/auth/logout", op<&Deps::Logout>(d));

  // Channels and messages.
  prot->handle("GET /api/channels", op<&Deps::ListChannels>(d),
               fromMemory<&Deps::ListChannelsFromMemory>(d));
  prot->handle("POST /api/channels", op<&Deps::CreateChannel>(d));
  // The fixed word does not compete with {id}: no POST route takes a bare channel ID.
  prot->handle("POST /api/channels/reorder", op<&Deps::ReorderChannels>(d));
  prot->handle("GET /api/channels/{id}", op<&Deps::GetChannel>(d));
  prot->handle("PATCH /api/channels/{id}", op<&Deps::UpdateChannel>(d));
  prot->handle("DELETE /api/channels/{id}", op<&Deps::DeleteChannel>(d));
  prot->handle("GET /api/channels/{id}/messages", op<&Deps::ListMessages>(d));
  // Of the message routes, only creation is batched; editing, deleting, reactions and pins run
  // with the default options.
  prot->handle("POST /api/channels/{id}/messages", op<&Deps::CreateMessage>(d), quickWrite());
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
  // The names in braces are the keys the handler passes to pathValue. The role handlers read
  // "userId" and "roleId", so renaming one here means changing it there too.
  prot->handle("PUT /api/users/{userId}/roles/{roleId}", op<&Deps::AssignRole>(d));
  prot->handle("DELETE /api/users/{userId}/roles/{roleId}", op<&Deps::RemoveRole>(d));
  // GET /api/server is public but matches only that exact path, so the settings below it still
  // need a login.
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
  prot->handle("GET /api/voice/ice-servers", op<&Deps::IceServers>(d));

  // Members, moderation, invites and webhooks.
  {
    // Outside services post small texts; the token is a secret the log must not show.
    RouteOptions send;
    // 64u << 10 is 65536 bytes, or 64 KiB.
    send.bodyLimit = 64u << 10;  // also checked by the handler
    // Must match the name used in braces in the pattern below; otherwise the value to hide would
    // not be found.
    send.redact = {"token"};
    // Public because the sender has no login here: the ID and token in the path are what it
    // presents. Creating, listing, changing and deleting webhooks is on the protected router.
    pub->handle("POST /api/webhooks/{id}/{token}", op<&Deps::WebhookSend>(d), send);
  }
  prot->handle("GET /api/users", op<&Deps::ListUsers>(d));
  prot->handle("GET /api/users/{id}", op<&Deps::GetUser>(d));
  // Here "me" is a fixed word, so no member ID reaches the handler from the path.
  prot->handle("PATCH /api/users/me", op<&Deps::UpdateMe>(d));
  prot->handle("GET /api/users/me/storage", op<&Deps::GetMyStorage>(d));
  prot->handle("GET /api/invites", op<&Deps::ListInvites>(d));
  prot->handle("POST /api/invites", op<&Deps::CreateInvite>(d));
  prot->handle("DELETE /api/invites/{id}", op<&Deps::DeleteInvite>(d));
  prot->handle("GET /api/bans", op<&Deps::ListBans>(d));
  prot->handle("POST /api/bans", op<&Deps::CreateBan>(d));
  prot->handle("DELETE /api/bans/{userId}", op<&Deps::DeleteBan>(d));
  // "ips" would also fit {userId}, but that pattern is registered for DELETE only, so listing IP
  // bans is not mistaken for it.
  prot->handle("GET /api/bans/ips", op<&Deps::ListIPBans>(d));
  prot->handle("DELETE /api/bans/ips/{ip}", op<&Deps::DeleteIPBan>(d));
  prot->handle("POST /api/users/{id}/timeout", op<&Deps::KickUser>(d));
  prot->handle("PUT /api/users/{id}/messages/hide", op<&Deps::HideUserMessages>(d));
  prot->handle("DELETE /api/users/{id}/messages", op<&Deps::DeleteUserMessages>(d));
  prot->handle("GET /api/users/{id}/activity", op<&Deps::ListUserActivity>(d));
  prot->handle("GET /api/users/{id}/messages", op<&Deps::ListUserMessages>(d));
  prot->handle("GET /api/webhooks", op<&Deps::ListWebhooks>(d));
  prot->handle("POST /api/webhooks", op<&Deps::CreateWebhook>(d));
  prot->handle("PATCH /api/webhooks/{id}", op<&Deps::UpdateWebhook>(d));
  prot->handle("DELETE /api/webhooks/{id}", op<&Deps::DeleteWebhook>(d));
  // LAN parties: only when the WireGuard manager exists.
  if (d.WG) {
    // Without the manager these paths are not registered at all, so they are answered like any
    // unknown path and the handlers are not reached. The test is made once; a manager created
    // later would not add the routes.
    prot->handle("GET /api/lan", op<&Deps::GetLANParties>(d));
    prot->handle("POST /api/lan", op<&Deps::CreateLANParty>(d));
    prot->handle("DELETE /api/lan/{id}", op<&Deps::DeleteLANParty>(d));
    prot->handle("POST /api/lan/{id}/join", op<&Deps::JoinLANParty>(d));
    prot->handle("DELETE /api/lan/{id}/leave", op<&Deps::LeaveLANParty>(d));
  }
  // Friends, blocks, direct messages and groups.
  prot->handle("GET /api/friends", op<&Deps::ListFriends>(d));
  prot->handle("DELETE /api/friends/{userId}", op<&Deps::RemoveFriend>(d));
  // "requests" stands where the removal route has {userId}, but that one is DELETE and these are
  // GET and POST.
  prot->handle("GET /api/friends/requests", op<&Deps::ListFriendRequests>(d));
  prot->handle("POST /api/friends/requests", op<&Deps::SendFriendRequest>(d));
  prot->handle("POST /api/friends/requests/{id}/accept", op<&Deps::AcceptFriendRequest>(d));
  prot->handle("POST /api/friends/requests/{id}/decline", op<&Deps::DeclineFriendRequest>(d));
  prot->handle("GET /api/blocks", op<&Deps::ListBlocks>(d));
  prot->handle("POST /api/blocks", op<&Deps::BlockUser>(d));
  prot->handle("DELETE /api/blocks/{userId}", op<&Deps::UnblockUser>(d));
  prot->handle("GET /api/dm", op<&Deps::ListDMConversations>(d));
  prot->handle("POST /api/dm", op<&Deps::CreateDMConversation>(d));
  prot->handle("DELETE /api/dm/{id}", op<&Deps::DeleteDMConversation>(d));
  prot->handle("GET /api/dm/{id}/pending", op<&Deps::GetDMPending>(d));
  prot->handle("POST /api/dm/{id}/messages", op<&Deps::CreateDMMessage>(d));
  prot->handle("GET /api/groups", op<&Deps::ListGroups>(d));
  prot->handle("POST /api/groups", op<&Deps::CreateGroup>(d));
  prot->handle("GET /api/groups/{id}", op<&Deps::GetGroup>(d));
  prot->handle("DELETE /api/groups/{id}", op<&Deps::DeleteGroup>(d));
  prot->handle("POST /api/groups/{id}/members", op<&Deps::JoinGroup>(d));
  prot->handle("DELETE /api/groups/{id}/members/{userId}", op<&Deps::LeaveGroup>(d));
  prot->handle("POST /api/groups/{id}/messages", op<&Deps::RelayGroupMessage>(d));
  prot->handle("POST /api/groups/{id}/invites", op<&Deps::CreateGroupInvite>(d));
  prot->handle("GET /api/groups/{id}/invites", op<&Deps::ListGroupInvites>(d));
  {
    RouteOptions lookup;
    lookup.redact = {"code"};  // the code admits to the group
    prot->handle("GET /api/group-invites/{code}", op<&Deps::GetGroupInvite>(d), lookup);
  }
  // Shares: directories, permissions, file index and transfer requests.
  {
    RouteOptions syncLimit;
    // 50u << 20 is 52428800 bytes, which leaves a little over 1 KB for each of 50,000 entries.
    syncLimit.bodyLimit = 50u << 20;  // a whole file index: 50,000 entries at most
    // An index that is too large gets the status and text that handlers such as CreateRole give
    // for a body that cannot be decoded, so a client has one case to handle.
    syncLimit.tooLargeStatus = 400;
    syncLimit.tooLargeError = "invalid request body";
    prot->handle("GET /api/shares", op<&Deps::ListShares>(d));
    prot->handle("POST /api/shares", op<&Deps::CreateShare>(d));
    prot->handle("GET /api/shares/{id}", op<&Deps::GetShare>(d));
    prot->handle("PATCH /api/shares/{id}", op<&Deps::UpdateShare>(d));
    prot->handle("DELETE /api/shares/{id}", op<&Deps::DeleteShare>(d));
    prot->handle("GET /api/shares/{id}/stats", op<&Deps::GetShareStats>(d));
    prot->handle("GET /api/shares/{id}/permissions", op<&Deps::ListSharePermissions>(d));
    prot->handle("POST /api/shares/{id}/permissions", op<&Deps::AddSharePermission>(d));
    // A second wildcard in a pattern needs a name of its own: {id} is the share, {pid} the
    // permission entry.
    prot->handle("PATCH /api/shares/{id}/permissions/{pid}", op<&Deps::UpdateSharePermission>(d));
    prot->handle("DELETE /api/shares/{id}/permissions/{pid}", op<&Deps::DeleteSharePermission>(d));
    prot->handle("GET /api/shares/{id}/files", op<&Deps::ListShareFiles>(d));
    // Only this route gets the larger bound; the other share routes keep the default one.
    prot->handle("POST /api/shares/{id}/files/sync", op<&Deps::SyncShareFiles>(d), syncLimit);
    prot->handle("POST /api/shares/{id}/transfer/request", op<&Deps::TransferRequest>(d));
    prot->handle("POST /api/shares/{id}/upload/request", op<&Deps::UploadRequest>(d));
    // The path names just the share, so the file to delete has to be given elsewhere in the
    // request.
    prot->handle("DELETE /api/shares/{id}/files", op<&Deps::DeleteShareFile>(d));
  }
  // Game servers; the log socket is public and checks the token itself.
  pub->handle("GET /api/gameservers/{id}/logs", op<&Deps::GameServerLogs>(d));
  // The fixed words "presets" and, further down, "docker-status" stand in the place of an ID. No
  // GET route takes a bare server ID, so they cannot be mistaken for one.
  prot->handle("GET /api/gameservers/presets", op<&Deps::GetGameServerPresets>(d));
  prot->handle("GET /api/gameservers", op<&Deps::GetGameServers>(d));
  prot->handle("POST /api/gameservers", op<&Deps::CreateGameServer>(d));
  prot->handle("DELETE /api/gameservers/{id}", op<&Deps::DeleteGameServer>(d));
  prot->handle("POST /api/gameservers/{id}/start", op<&Deps::StartGameServer>(d));
  prot->handle("POST /api/gameservers/{id}/stop", op<&Deps::StopGameServer>(d));
  prot->handle("POST /api/gameservers/{id}/restart", op<&Deps::RestartGameServer>(d));
  prot->handle("GET /api/gameservers/{id}/stats", op<&Deps::GameServerStats>(d));
  prot->handle("GET /api/gameservers/{id}/files", op<&Deps::GameServerFiles>(d));
  prot->handle("GET /api/gameservers/{id}/files/content", op<&Deps::GameServerFileContent>(d));
  prot->handle("PUT /api/gameservers/{id}/files/content", op<&Deps::GameServerFileWrite>(d));
  prot->handle("DELETE /api/gameservers/{id}/files", op<&Deps::GameServerFileDelete>(d));
  prot->handle("POST /api/gameservers/{id}/files/mkdir", op<&Deps::GameServerMkdir>(d));
  {
    // Streamed to disk as it arrives; the handler caps the form at 50 MiB.
    RouteOptions upload;
    // Without streaming, a body of up to 50 MiB would have to be gathered in memory before the
    // handler runs.
    upload.streamBody = true;
    upload.bodyLimit = 52428800;
    prot->handle("POST /api/gameservers/{id}/files/upload", op<&Deps::GameServerFileUpload>(d),
                 upload);
  }
  prot->handle("GET /api/gameservers/docker-status", op<&Deps::DockerStatus>(d));
  prot->handle("POST /api/gameservers/install-docker", op<&Deps::InstallDocker>(d));
  // [storage] Storage accounting, the server file store and the gallery.
  prot->handle("GET /api/server/storage", op<&Deps::GetStorageInfo>(d));
  prot->handle("PATCH /api/server/storage", op<&Deps::UpdateStorageSettings>(d));
  prot->handle("GET /api/storage/folders", op<&Deps::ListStorageFolders>(d));
  prot->handle("POST /api/storage/folders", op<&Deps::CreateStorageFolder>(d));
  prot->handle("PATCH /api/storage/folders/{id}", op<&Deps::RenameStorageFolder>(d));
  prot->handle("DELETE /api/storage/folders/{id}", op<&Deps::DeleteStorageFolder>(d));
  prot->handle("GET /api/storage/files", op<&Deps::ListStorageFiles>(d));
  // Whole-file uploads: streamed to disk as they arrive. The handler caps
  // the form at the largest upload the owner allows at that moment (changed
  // at run time); the route's bound follows it, with room for a body a
  // little over the cap to be read and dropped so that the client sees the
  // handler's answer.
  auto uploadSized = [&d] {
    // Returns fresh options on each call, so the storage and chat upload routes share one rule
    // without sharing an object.
    RouteOptions o;
    o.streamBody = true;
    // A function and not a number, because the owner's limit may change while the server runs.
    // With a limit of 104857600 bytes the bound is 113246208, 8 MiB more. A negative limit is
    // raised to 0 first, since casting it to size_t would give an enormous bound.
    o.bodyLimitNow = [&d] {
      return static_cast<size_t>(std::max<int64_t>(d.MaxUploadSize.load(), 0)) + (size_t{8} << 20);
    };
    return o;
  };
  prot->handle("POST /api/storage/files", op<&Deps::UploadStorageFile>(d), uploadSized());
  prot->handle("PATCH /api/storage/files/{id}", op<&Deps::RenameStorageFile>(d));
  prot->handle("DELETE /api/storage/files/{id}", op<&Deps::DeleteStorageFile>(d));
  prot->handle("GET /api/gallery", op<&Deps::Gallery>(d));
  // [files] Uploads, downloads and pictures. Multipart and chunk bodies are
  // streamed to disk; each handler sets its own cap below the route's.
  {
    // The 8u << 20 used below is 8388608 bytes, sixteen times the 512 KiB cap on avatars and
    // icons. A picture somewhat over its cap therefore still reaches the handler, which gives its
    // own answer.
    auto streamed = [](size_t limit) {
      RouteOptions o;
      o.streamBody = true;
      o.bodyLimit = limit;
      return o;
    };
    // The trailing slash takes in every path below it. As a public route, stored files can be
    // fetched without a login.
    pub->handle("GET /api/uploads/", op<&Deps::ServeUpload>(d));
    prot->handle("POST /api/users/me/avatar", op<&Deps::UploadAvatar>(d), streamed(8u << 20));
    prot->handle("DELETE /api/users/me/avatar", op<&Deps::DeleteAvatar>(d));
    prot->handle("POST /api/server/icon", op<&Deps::UploadServerIcon>(d), streamed(8u << 20));
    prot->handle("DELETE /api/server/icon", op<&Deps::DeleteServerIcon>(d));
    prot->handle("GET /api/emojis", op<&Deps::ListEmojis>(d));
    prot->handle("POST /api/emojis", op<&Deps::CreateEmoji>(d), streamed(8u << 20));
    prot->handle("DELETE /api/emojis/{id}", op<&Deps::DeleteEmoji>(d));
    // Follows the owner's run-time limit like the storage upload above, not the fixed 8 MiB of the
    // picture routes.
    prot->handle("POST /api/upload", op<&Deps::Upload>(d), uploadSized());
    prot->handle("POST /api/upload/init", op<&Deps::InitUpload>(d));
    // The limit bounds the body of one PATCH request, not the file being put together from several
    // of them.
    prot->handle("PATCH /api/upload/{id}", op<&Deps::UploadChunk>(d), streamed(8u << 20));
    prot->handle("HEAD /api/upload/{id}", op<&Deps::UploadStatus>(d));
  }

  // Everything on the protected router passes through here. The middleware checks the token and
  // asks the ban list; the quick guard makes the same two checks with the ban answer that is
  // remembered, which suits answers given on the network thread.
  pub->mount(
      "/api/", prot,
      auth::NewAuthMiddleware(d.JWTService.get(),
                              [&d](const std::string& userID) { return d.Bans.IsBanned(userID); }),
      auth::NewQuickAuthGuard(d.JWTService.get(), [&d](const std::string& userID) {
        return d.Bans.IsBannedRemembered(userID);
      }));
  // The web client and the ways a browser comes in: the root, invite links.
  if (d.Web) {
    // Registered apart from "/app/", which covers the paths below it. Being a fixed word, it is
    // also preferred to the /{code} pattern for GET requests.
    pub->handle("GET /app", op<&Deps::WebAppSlash>(d), nonBlocking());
    // From memory on the network thread; a directory is read on the workers.
    pub->handle("GET /app/", op<&Deps::WebApp>(d),
                d.Web->inMemory() ? nonBlocking() : RouteOptions{});
    // Any method, so that other methods keep their 404 of an unknown path.
    pub->handle("/{code}", op<&Deps::WebInvite>(d), nonBlocking());
    // Two segments, so it cannot be confused with /{code}, which matches a single one.
    pub->handle("/g/{code}", op<&Deps::WebGroupInvite>(d), nonBlocking());
    // {$} limits the pattern to the root itself; a plain trailing slash would take in every path
    // not matched elsewhere.
    pub->handle("GET /{$}", op<&Deps::WebRoot>(d), nonBlocking());
  } else {
    // With no web client the root gives the same answer as GET /api/server, and neither /app nor
    // the invite paths are registered.
    pub->handle("GET /{$}", op<&Deps::ServerInfo>(d), nonBlocking());
  }
  return pub;
}

}  // namespace zerv
