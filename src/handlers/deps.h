// The dependency record: every HTTP handler is an operation of it.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/memo.h"
#include "database/queries/settings.h"
#include "http/request.h"
#include "util/result.h"
#include "util/runtime_value.h"
#include "ws/events.h"

// ---- query objects and services (each feature adds its includes here) ----
#include "database/queries/roles.h"
// [accounts-includes]
#include "auth/jwt.h"
#include "database/queries/audit.h"
#include "database/queries/bans.h"
#include "database/queries/challenges.h"
#include "database/queries/invites.h"
#include "database/queries/ip_bans.h"
#include "database/queries/refresh_tokens.h"
#include "database/queries/timeouts.h"
#include "database/queries/token_cutoffs.h"
#include "database/queries/users.h"
#include "handlers/audit.h"
// [channels-includes]
#include "database/queries/attachments.h"
#include "database/queries/categories.h"
#include "database/queries/channels.h"
#include "database/queries/messages.h"
#include "database/queries/reactions.h"
#include "ws/connection.h"
// [live-includes]
// [members-includes]
#include "database/queries/webhooks.h"
// [lan-includes]
#include <mutex>

#include "database/queries/lan.h"
#include "util/keyed_mutex.h"
#include "util/task_group.h"
#include "wg/manager.h"
// [friends-includes]
#include "database/queries/blocks.h"
#include "database/queries/dms.h"
#include "database/queries/friends.h"
#include "database/queries/groups.h"
// [shares-includes]
#include "database/queries/shares.h"
// [gameservers-includes]
#include "database/queries/gameservers.h"
#include "gameserver/manager.h"
#include "handlers/gameservers.h"
// [storage-includes]
#include "database/queries/file_storage.h"
#include "database/queries/gallery.h"
#include "database/queries/storage.h"
#include "util/background.h"
// [files-includes]
#include "database/queries/emojis.h"
#include "database/queries/member_uploads.h"
#include "uploads/sessions.h"
// [web-includes]
#include "web/site.h"

namespace zerv {

namespace ws {
class Hub;
}

// Details of an audit entry: written as a JSON object with keys ascending.
using AuditDetails = std::map<std::string, boost::json::value>;

struct Deps {
  explicit Deps(std::shared_ptr<db::DB> db);
  ~Deps();

  std::shared_ptr<db::DB> DB;
  std::string DBPath;
  std::shared_ptr<ws::Hub> Hub;
  std::chrono::nanoseconds RefreshTTL{};
  std::chrono::nanoseconds ChallengeTTL{};
  std::string UploadsDir;
  std::vector<std::string> AllowedTypes;
  std::string SourceURL;
  std::string StunURL;
  // TURN relays and their shared secret (a secret: never logged or answered).
  std::vector<std::string> TurnURLs;
  std::string TurnSecret;

  // Changed at run time by the owner while other requests read them.
  std::atomic<bool> OpenReg{false};
  std::atomic<int64_t> MaxUploadSize{0};
  RuntimeString ServerName;
  RuntimeString ServerDesc;
  RuntimeString ServerIconURL;
  std::atomic<int64_t> StorageMaxMB{0};
  std::atomic<int64_t> ChannelHistoryLimit{0};
  std::atomic<int64_t> MemberQuotaMB{0};  // 0: no bound
  std::atomic<bool> GameServersEnabled{false};

  // Query objects are built from DB (declared first, so initialised first).
  SettingsQueries Settings{DB};

  // Public server routes.
  Response Health(Request& r);
  Response ServerInfo(Request& r);
  Response SourceDownload(Request& r);
  Response SourceInfo(Request& r);

  // ---- accounts and access: sessions, roles, audit, settings ----
  // Permission helpers: nothing on success, the refusal otherwise.
  Status requirePermission(const ContextUser& caller, int64_t perm);
  Status canActOn(const ContextUser& caller, const std::string& targetUserID);
  Status canActOnRole(const ContextUser& caller, int64_t position);
  // Writes an audit entry in the background; returns at once.
  void logAudit(const std::string& actorID, std::string action, std::string targetType,
                std::string targetID, std::optional<AuditDetails> details = std::nullopt);
  RoleQueries Roles{DB};
  // [accounts-members]
  // Sessions: login, tokens, and the access lookups shared with moderation.
  std::unique_ptr<auth::JWTService> JWTService;
  UserQueries Users{DB};
  AuthChallengeQueries AuthChallenges{DB};
  RefreshTokenQueries RefreshTokens{DB};
  BanQueries Bans{DB};
  IPBanQueries IPBans{DB};
  TimeoutQueries Timeouts{DB};
  InviteQueries Invites{DB};
  TokenCutoffQueries TokenCutoffs{DB};
  // Refuses the user's access tokens issued until now from the next request
  // on, and stores the instant so that a restart keeps it (its failure only
  // loses that after a restart).
  void endAccessTokens(const std::string& userID);
  Response Challenge(Request& r);
  Response Verify(Request& r);
  void PrepareVerify(Request& r);
  Response Refresh(Request& r);
  Response Logout(Request& r);
  // Roles, audit log and server settings.
  AuditLogQueries AuditLog{DB};
  // After AuditLog: destroyed first, storing what is still queued.
  AuditWriter AuditBackground{AuditLog};
  Response ListRoles(Request& r);
  Response CreateRole(Request& r);
  Response UpdateRole(Request& r);
  Response DeleteRole(Request& r);
  Response SwapRolePositions(Request& r);
  Response GetUserRoles(Request& r);
  Response AssignRole(Request& r);
  Response RemoveRole(Request& r);
  Response GetSettings(Request& r);
  Response UpdateSettings(Request& r);

  // ---- channels, categories and messages ----
  // [channels-members]
  ChannelQueries Channels{DB};
  CategoryQueries Categories{DB};
  MessageQueries Messages{DB};
  AttachmentQueries Attachments{DB};
  ReactionQueries Reactions{DB};
  // Encoded history pages (with the final newline), remembered until the next
  // database write: members opening a channel mostly ask for the same page.
  db::WriteMemo<std::shared_ptr<const std::string>> MessagePages{
      DB, size_t{8} << 20, [](const std::shared_ptr<const std::string>& p) { return p->size(); }};
  // The encoded channel list, the same for every member, remembered likewise.
  db::WriteMemo<std::shared_ptr<const std::string>> ChannelList{
      DB, size_t{4} << 20, [](const std::shared_ptr<const std::string>& p) { return p->size(); }};
  Response ListChannels(Request& r);
  std::optional<Response> ListChannelsFromMemory(Request& r);  // never blocks
  Response CreateChannel(Request& r);
  Response ReorderChannels(Request& r);
  Response GetChannel(Request& r);
  Response UpdateChannel(Request& r);
  Response DeleteChannel(Request& r);
  Response ListCategories(Request& r);
  Response CreateCategory(Request& r);
  Response ReorderCategories(Request& r);
  Response UpdateCategory(Request& r);
  Response DeleteCategory(Request& r);
  Response ListMessages(Request& r);
  Response CreateMessage(Request& r);
  Response UpdateMessage(Request& r);
  Response DeleteMessage(Request& r);
  Response ToggleReaction(Request& r);
  Response PinMessage(Request& r);
  Response ListPinnedMessages(Request& r);
  Response HideMessage(Request& r);

  // Publishing: to everyone (waits while the hub's queue is full) or to one user.
  void publish(const ws::EventBytes& ev);
  // For news that may wait a moment to travel with others (Hub::BroadcastSoon).
  void publishSoon(const ws::EventBytes& ev);
  void publishToUser(const std::string& userID, const ws::EventBytes& ev);

  // ---- live connections ----
  // WebSocket upgrade (public; validates the token itself) and the voice routes.
  ws::ConnectionOptions WSOptions;
  Response UpgradeHandler(Request& r);
  Response VoiceState(Request& r);
  Response VoiceMove(Request& r);
  // The STUN and TURN servers for a caller's RTCPeerConnection, with fresh
  // TURN credentials.
  Response IceServers(Request& r);
  // [live-members]

  // ---- members, moderation, invites and webhooks ----
  // [members-members]
  WebhookQueries Webhooks{DB};
  Response ListUsers(Request& r);
  Response GetUser(Request& r);
  Response UpdateMe(Request& r);
  Response KickUser(Request& r);
  Response ListBans(Request& r);
  Response CreateBan(Request& r);
  Response DeleteBan(Request& r);
  Response ListIPBans(Request& r);
  Response DeleteIPBan(Request& r);
  Response HideUserMessages(Request& r);
  Response DeleteUserMessages(Request& r);
  Response ListUserActivity(Request& r);
  Response ListUserMessages(Request& r);
  Response ListInvites(Request& r);
  Response CreateInvite(Request& r);
  Response DeleteInvite(Request& r);
  Response ListWebhooks(Request& r);
  Response CreateWebhook(Request& r);
  Response UpdateWebhook(Request& r);
  Response DeleteWebhook(Request& r);
  Response WebhookSend(Request& r);
  // ---- LAN parties ----
  // [lan-members]
  // None when the LAN feature is off; then the LAN routes do not exist.
  std::unique_ptr<wg::Manager> WG;
  LANQueries LAN{DB};
  // Joins pick an address, check the key and insert the row under LANMu, so
  // two joins never get one address; party deletion deactivates under it.
  std::mutex LANMu;
  // A user's membership changes and peer commands run one at a time, so the
  // user's one peer always matches the memberships; users do not wait on
  // each other's `wg` runs. Taken before LANMu, never while holding it.
  KeyedMutex LANUserMu;
  // Kicks of offline members, each on its own thread.
  TaskGroup LANKicks;
  Response GetLANParties(Request& r);
  Response CreateLANParty(Request& r);
  Response DeleteLANParty(Request& r);
  Response JoinLANParty(Request& r);
  Response LeaveLANParty(Request& r);
  // Removes the user from every active party (the hub's LAN kick action).
  void KickUserFromAllParties(const std::string& userID);
  // The same, started on a thread of its own; returns at once.
  void kickFromLANInBackground(const std::string& userID);
  // ---- friends, blocks, direct messages and groups ----
  // [friends-members]
  FriendQueries Friends{DB};
  FriendRequestQueries FriendRequests{DB};
  BlockQueries Blocks{DB};
  DMQueries DMs{DB};
  GroupQueries Groups{DB};
  Response ListFriends(Request& r);
  Response RemoveFriend(Request& r);
  Response ListFriendRequests(Request& r);
  Response SendFriendRequest(Request& r);
  Response AcceptFriendRequest(Request& r);
  Response DeclineFriendRequest(Request& r);
  Response ListBlocks(Request& r);
  Response BlockUser(Request& r);
  Response UnblockUser(Request& r);
  Response ListDMConversations(Request& r);
  Response CreateDMConversation(Request& r);
  Response DeleteDMConversation(Request& r);
  Response GetDMPending(Request& r);
  Response CreateDMMessage(Request& r);
  Response ListGroups(Request& r);
  Response CreateGroup(Request& r);
  Response GetGroup(Request& r);
  Response DeleteGroup(Request& r);
  Response JoinGroup(Request& r);
  Response LeaveGroup(Request& r);
  Response RelayGroupMessage(Request& r);
  Response CreateGroupInvite(Request& r);
  Response ListGroupInvites(Request& r);
  Response GetGroupInvite(Request& r);
  // ---- shares: published directories, their rights and file index ----
  // [shares-members]
  ShareQueries Shares{DB};
  // True when the share's expiry has passed; then it is also switched off.
  bool checkShareExpired(SharedDirectory& dir);
  Response ListShares(Request& r);
  Response CreateShare(Request& r);
  Response GetShare(Request& r);
  Response UpdateShare(Request& r);
  Response DeleteShare(Request& r);
  Response GetShareStats(Request& r);
  Response ListSharePermissions(Request& r);
  Response AddSharePermission(Request& r);
  Response UpdateSharePermission(Request& r);
  Response DeleteSharePermission(Request& r);
  Response ListShareFiles(Request& r);
  Response SyncShareFiles(Request& r);
  Response TransferRequest(Request& r);
  Response UploadRequest(Request& r);
  Response DeleteShareFile(Request& r);
  // ---- game servers ----
  // [gameservers-members]
  GameServerQueries GameServerQ{DB};
  std::shared_ptr<gameserver::Manager> GameServerMgr;
  GameServerLocks GameServerOps;
  DockerInstallState DockerInstall;
  Response GetGameServerPresets(Request& r);
  Response GetGameServers(Request& r);
  Response CreateGameServer(Request& r);
  Response DeleteGameServer(Request& r);
  Response StartGameServer(Request& r);
  Response StopGameServer(Request& r);
  Response RestartGameServer(Request& r);
  Response GameServerStats(Request& r);
  Response GameServerFiles(Request& r);
  Response GameServerFileContent(Request& r);
  Response GameServerFileWrite(Request& r);
  Response GameServerFileDelete(Request& r);
  Response GameServerFileUpload(Request& r);
  Response GameServerMkdir(Request& r);
  Response DockerStatus(Request& r);
  Response InstallDocker(Request& r);
  // Public: the log-and-console WebSocket checks the token itself.
  Response GameServerLogs(Request& r);
  std::set<std::string> gameServerRulesInUse(const std::string& gsID);
  void stopGameServerContainer(const GameServerInstance& g);
  // The background start (or restart) task; `guard` is held until it ends.
  void runGameServerStart(GameServerInstance g, GameServerLocks::Guard guard, bool restart);
  Result<std::string> gameServerFileAccess(Request& r, Response& refusal);
  // ---- storage: accounting and trimming, the server file store, the gallery ----
  // [storage-members]
  StorageQueries Storage{DB};
  FileStorageQueries FileStorage{DB};
  GalleryQueries Media{DB};
  Response GetStorageInfo(Request& r);
  Response UpdateStorageSettings(Request& r);
  Response ListStorageFolders(Request& r);
  Response CreateStorageFolder(Request& r);
  Response RenameStorageFolder(Request& r);
  Response DeleteStorageFolder(Request& r);
  Response ListStorageFiles(Request& r);
  Response UploadStorageFile(Request& r);
  Response RenameStorageFile(Request& r);
  Response DeleteStorageFile(Request& r);
  Response Gallery(Request& r);
  bool mayChangeStoredFile(const ContextUser& caller, const std::string& fileID);
  // Trims every channel to the running history limit (nothing when it is 0).
  void TrimAllChannels();
  // ---- files: uploads, downloads, avatars, custom emoji and the server icon ----
  // [files-members]
  UploadSessionStore Uploads{UploadSessionStore::sweepIntervalFromEnv()};
  UploadRateLimiter UploadLimiter{30};
  // How long a resumable upload lives after its start or its last bytes.
  std::chrono::milliseconds UploadSessionLife = std::chrono::minutes(30);
  EmojiQueries Emojis{DB};
  UploadQueries FileRefs{DB};
  // Removes the files of deleted attachments, by the attachment file rule and
  // only when no attachment or storage record still names them; pictures
  // (avatars, emoji, the icon) are never removed this way.
  void DeleteAttachmentFiles(const std::vector<std::string>& paths,
                             std::string_view failureLog = "Failed to delete file");
  Response Upload(Request& r);
  Response InitUpload(Request& r);
  Response UploadChunk(Request& r);
  Response UploadStatus(Request& r);
  Response ServeUpload(Request& r);
  Response UploadAvatar(Request& r);
  Response DeleteAvatar(Request& r);
  Response ListEmojis(Request& r);
  Response CreateEmoji(Request& r);
  Response DeleteEmoji(Request& r);
  Response UploadServerIcon(Request& r);
  Response DeleteServerIcon(Request& r);
  Response completeUpload(UploadSession& s);
  void removeAvatarFiles(const std::string& userID);
  // The per-member upload quota: what each member keeps in the uploads
  // directory (their uploads and stored files, emoji and avatar, and the
  // declared size of their unfinished resumable uploads).
  MemberUploadQueries MemberUploads{DB};
  // Serialises one member's quota check with the write it allows.
  KeyedMutex QuotaLocks;
  static constexpr size_t kMaxUnfinishedUploads = 8;
  Result<int64_t> memberUsageBytes(const std::string& userID);
  // The refusal when `adding` more bytes, in place of `replacing` bytes of
  // theirs, would take the caller over the quota (never for the owner, nor
  // without a quota); hold the caller's QuotaLocks entry around the check
  // and the write.
  std::optional<Response> quotaRefusal(const ContextUser& caller, int64_t adding,
                                       int64_t replacing = 0);
  // The size of the member's current avatar file (0 without one).
  int64_t avatarBytes(const std::string& avatarURL);
  // GET /api/users/me/storage: the caller's usage and the quota.
  Response GetMyStorage(Request& r);

  // ---- the web client under /app/ ----
  // [web-members]
  // None when [web] enabled is false: then none of these routes exist.
  std::shared_ptr<const web::Site> Web;
  Response WebApp(Request& r);
  Response WebAppSlash(Request& r);
  Response WebRoot(Request& r);
  Response WebInvite(Request& r);
  Response WebGroupInvite(Request& r);

  // [storage-tail] Runs TrimAllChannels in the background after a new history
  // limit. The last member: it stops before anything its trims use goes.
  CoalescingTask StorageTrimmer{[this] { TrimAllChannels(); }};
};

}  // namespace zerv
