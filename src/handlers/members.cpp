// Member routes: the member list and profiles, the caller's display name,
// timeouts, bans and IP bans, bulk hiding and deletion of a member's messages,
// and the moderator views of a member's activity and messages.
#include <boost/describe.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <limits>

#include "auth/middleware.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "util/response.h"
#include "ws/hub.h"

namespace zerv {

namespace {

// Moderator handlers resolve the caller with auth::GetUser, test one permission, run their queries
// and answer with JSON or an error. Timeouts, bans, bulk message actions and the per-member views
// also ask canActOn, so rank limits whom a caller may touch. Changes are written first; broadcasts
// and audit entries follow only when the main write succeeded. Timeouts and bans group their
// writes in one transaction, while the optional page size of the listing routes passes through
// parseInt and pageLimit.
struct updateMeRequest {
  // Optional so that an absent name differs from an empty one: absent leaves the stored name
  // alone, while "" replaces it with the empty string.
  std::optional<std::string> display_name;
};
// Boost.Describe exposes to generic code just the members listed here, so a field added to the
// struct must be added to this list as well.
BOOST_DESCRIBE_STRUCT(updateMeRequest, (), (display_name))

struct createBanRequest {
  std::string user_id;
  std::string reason;
  bool ban_ip = false;
};
BOOST_DESCRIBE_STRUCT(createBanRequest, (), (user_id, reason, ban_ip))

struct timeoutRequest {
  // In seconds. KickUser turns zero and negative values into kDefaultTimeoutSeconds.
  int64_t duration = 0;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(timeoutRequest, (), (duration, reason))

// {"id": ...}: the payload of "member.timeout" and "member.leave".
struct memberPayload {
  std::string id;
};
void writeJson(JsonWriter& w, const memberPayload& p) {
  w.beginObject().member("id", p.id).endObject();
}

// Written by hand below because the JSON keys differ from the member names.
struct hideAllPayload {
  std::string userID;
  // The same position that HideUserMessages hands to the hide query, so clients and the database
  // work with one value.
  int64_t hiddenByPosition;
};
void writeJson(JsonWriter& w, const hideAllPayload& p) {
  w.beginObject()
      .member("user_id", p.userID)
      .member("hidden_by_position", p.hiddenByPosition)
      .endObject();
}

// Differs from memberPayload in its key: "user_id" here, "id" there. Clients see the difference,
// so the two are not interchangeable.
struct userIDPayload {
  std::string userID;
};
void writeJson(JsonWriter& w, const userIDPayload& p) {
  w.beginObject().member("user_id", p.userID).endObject();
}

// Compared with std::string::size(), so it counts bytes: 64 ASCII letters fit, but only 16
// characters of four UTF-8 bytes each.
constexpr size_t kMaxDisplayName = 64;
constexpr int64_t kDefaultTimeoutSeconds = 3600;
constexpr int kDefaultPage = 50;

// A decimal integer and nothing else; nullopt otherwise.
std::optional<int64_t> parseInt(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so one plus is removed by hand: "+20"
  // is read as 20.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Catches "" and a lone "+", which is empty by now, as well as a second plus as in "++5".
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed. "12abc" yields 12 without an error but stops before the end, and a
  // number too large for int64_t reports an error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The page size asked for: absent or not an integer is the default; the
// queries clamp the rest.
int pageLimit(const Request& r) {
  auto n = parseInt(r.queryValue("limit"));
  // The range is tested before the cast, which would otherwise change the value: 3000000000 fits
  // int64_t but not a 32-bit int, so it becomes 50. Zero and negative numbers that fit pass
  // through.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
    return kDefaultPage;
  return static_cast<int>(*n);
}

// now + seconds, saturating far in the future instead of overflowing: a
// timeout has no upper limit, but its expiry must stay a valid time.
Time expiryAfter(int64_t seconds) {
  constexpr int64_t kLatest = 253402300799;  // 9999-12-31 23:59:59 UTC
  Time t = Time::now();
  // Comparing with the remaining room avoids the addition that could overflow. With t.sec at
  // 1700000000 the room is 251702300799: 3600 gives 1700003600, while the largest int64_t gives
  // kLatest. This relies on seconds being positive, which KickUser ensures before calling.
  t.sec = seconds > kLatest - t.sec ? kLatest : t.sec + seconds;
  return t;
}

}  // namespace

// With a public_key query this is a lookup of one user, otherwise the full list. Both answer with
// an array, so clients parse one shape.
Response Deps::ListUsers(Request& r) {
  const std::string publicKey = r.queryValue("public_key");
  if (!publicKey.empty()) {
    auto u = Users.GetByPublicKey(publicKey);
    if (!u) return util::Error(404, "user not found");
    return util::JSON(200, std::vector<User>{std::move(*u)});
  }
  auto users = Users.List();
  if (!users) return util::Error(500, "failed to list users");
  return util::JSON(200, *users);
}

// Inside Deps the unqualified name GetUser means this route, which is why handlers spell out
// auth::GetUser to find the caller.
Response Deps::GetUser(Request& r) {
  auto u = Users.GetByID(std::string(r.pathValue("id")));
  if (!u) return util::Error(404, "user not found");
  return util::JSON(200, *u);
}

Response Deps::UpdateMe(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  updateMeRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.display_name) {
    // Stored as given: no trimming, and the empty name is allowed.
    if (req.display_name->size() > kMaxDisplayName)
      return util::Error(400, "display name too long");
    if (!Users.UpdateDisplayName(caller->ID, *req.display_name))
      return util::Error(500, "failed to update");
  }
  // Read back after the update so the answer shows the stored row. A request without display_name
  // changes nothing and simply gets the current profile.
  auto me = Users.GetByID(caller->ID);
  if (!me) return util::Error(404, "user not found");
  return util::JSON(200, *me);
}

Response Deps::KickUser(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermKickMembers))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  auto target = Users.GetByID(id);
  if (!target) return util::Error(404, "user not found");
  if (target->IsOwner) return util::Error(400, "cannot timeout server owner");
  if (!canActOn(*caller, id))
    return util::Error(403, "cannot timeout a user with higher or equal rank");
  timeoutRequest req;
  if (!DecodeJSON(r.body, req)) req = timeoutRequest{};
  if (req.duration <= 0) req.duration = kDefaultTimeoutSeconds;

  Timeout t;
  t.ID = newUUID();
  t.UserID = id;
  t.Reason = req.reason;
  t.IssuedBy = caller->ID;
  t.ExpiresAt = expiryAfter(req.duration);
  // The timeout and the end of the member's sessions land together: a
  // timeout never exists while its refresh tokens still work.
  Status st = DB->tx([&](db::Conn&) -> Status {
    if (Status s = Timeouts.Create(t); !s) return s;
    (void)RefreshTokens.DeleteByUserID(id);
    return {};
  });
  if (!st) return util::Error(500, "failed to create timeout");
  // The timeout takes effect on the member's next request, not when its
  // access token runs out: the tokens end and the connections close.
  endAccessTokens(id);

  publish(ws::NewEvent("member.timeout", memberPayload{id}));
  if (Hub) Hub->DisconnectUser(id);
  logAudit(caller->ID, "member.timeout", "user", id,
           AuditDetails{{"reason", boost::json::string(req.reason)},
                        {"duration", boost::json::value(req.duration)},
                        {"username", boost::json::string(target->Username)}});
  return util::JSON(201, t);
}

Response Deps::ListBans(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermBanMembers))
    return util::Error(403, "insufficient permissions");
  auto bans = Bans.List();
  if (!bans) return util::Error(500, "failed to list bans");
  return util::JSON(200, *bans);
}

// The owner and rank checks run before anything is written. Target is kept for the whole call
// because the transaction needs its last address and the audit entry its username.
Response Deps::CreateBan(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermBanMembers))
    return util::Error(403, "insufficient permissions");
  createBanRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.user_id.empty()) return util::Error(400, "user_id is required");
  auto target = Users.GetByID(req.user_id);
  if (!target) return util::Error(404, "user not found");
  if (target->IsOwner) return util::Error(400, "cannot ban server owner");
  if (!canActOn(*caller, req.user_id))
    return util::Error(403, "cannot ban a user with higher or equal rank");

  Ban b;
  b.ID = newUUID();
  b.UserID = req.user_id;
  b.Reason = req.reason;
  b.BannedBy = caller->ID;
  // One decision, one transaction: the ban never exists without its IP ban,
  // the removal of the member's invites and the end of its sessions. Those
  // side steps may fail on their own without undoing the ban.
  Status st = DB->tx([&](db::Conn&) -> Status {
    if (Status s = Bans.Create(b); !s) return s;
    // Without a recorded address there is nothing to block, and the ban goes ahead alone. The
    // banned user's ID is passed along because DeleteBan later finds the address bans through it.
    if (req.ban_ip && !target->LastIP.empty())
      (void)IPBans.Create(target->LastIP, req.reason, caller->ID, req.user_id);
    (void)Invites.DeleteByCreatorID(req.user_id);
    (void)RefreshTokens.DeleteByUserID(req.user_id);
    return {};
  });
  if (!st) return util::Error(500, "failed to create ban");

  publish(ws::NewEvent("member.leave", memberPayload{req.user_id}));
  // Runs after the transaction, so the ban row is already stored if the client reconnects at once.
  // Without a hub the ban still holds and only the disconnect is skipped.
  if (Hub) Hub->DisconnectUser(req.user_id);
  logAudit(caller->ID, "member.ban", "user", req.user_id,
           AuditDetails{{"reason", boost::json::string(req.reason)},
                        {"username", boost::json::string(target->Username)}});
  return util::JSON(201, b);
}

// Addresses the ban by the banned user's ID, not by the ban's own ID. Invites and sessions removed
// by CreateBan are not brought back.
Response Deps::DeleteBan(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermBanMembers))
    return util::Error(403, "insufficient permissions");
  const std::string userID(r.pathValue("userId"));
  // Only the addresses this user's ban produced; an address that a later
  // ban of someone else took over belongs to that ban now.
  (void)IPBans.DeleteByRelatedUser(userID);
  if (!Bans.Delete(userID)) return util::Error(500, "failed to remove ban");
  logAudit(caller->ID, "member.unban", "user", userID);
  return util::OK();
}

Response Deps::ListIPBans(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermBanMembers))
    return util::Error(403, "insufficient permissions");
  auto bans = IPBans.List();
  if (!bans) return util::Error(500, "failed to list IP bans");
  return util::JSON(200, *bans);
}

// Lifts one address by its own value. A ban on the user it came from is a separate record and
// stays in force.
Response Deps::DeleteIPBan(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermBanMembers))
    return util::Error(403, "insufficient permissions");
  if (!IPBans.Delete(std::string(r.pathValue("ip"))))
    return util::Error(500, "failed to remove IP ban");
  return util::OK();
}

Response Deps::HideUserMessages(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageMessages))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  if (!canActOn(*caller, id))
    return util::Error(403, "cannot hide messages from higher-ranked users");
  // The position is part of what gets written, so an unreadable one ends the request here instead
  // of being replaced by a default.
  auto position = Roles.GetHighestPosition(caller->ID, caller->IsOwner);
  if (!position) return util::Error(500, "failed to hide messages");
  if (!Messages.HideByUserID(id, caller->ID, *position))
    return util::Error(500, "failed to hide messages");

  publish(ws::NewEvent("messages.hide", hideAllPayload{id, *position}));
  logAudit(caller->ID, "messages.hide", "user", id);
  return util::OK();
}

Response Deps::DeleteUserMessages(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageMessages))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  if (!canActOn(*caller, id))
    return util::Error(403, "cannot delete messages from higher-ranked users");
  // Attachment rows go with the messages; their files stay on disk.
  if (!Messages.DeleteByUserID(id)) return util::Error(500, "failed to delete messages");

  // One event covers the whole deletion: it names the author, and clients drop that author's
  // messages without receiving each message ID.
  publish(ws::NewEvent("messages.bulk_delete", userIDPayload{id}));
  logAudit(caller->ID, "messages.bulk_delete", "user", id);
  return util::OK();
}

Response Deps::ListUserActivity(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermViewActivity))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  if (!canActOn(*caller, id))
    return util::Error(403, "cannot view activity of higher-ranked users");
  auto entries = AuditLog.ListByUser(id, r.queryValue("before"), pageLimit(r));
  if (!entries) return util::Error(500, "failed to list activity");
  return util::JSON(200, *entries);
}

// Loads the page first, then the attachments for all its messages in one batched lookup.
Response Deps::ListUserMessages(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermViewActivity))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  if (!canActOn(*caller, id))
    return util::Error(403, "cannot view messages of higher-ranked users");
  auto msgs = AuditLog.ListUserMessages(id, r.queryValue("before"), pageLimit(r));
  if (!msgs) return util::Error(500, "failed to list messages");
  // An empty page skips the attachment lookup, which would have no IDs to ask for.
  if (!msgs->empty()) {
    std::vector<std::string> ids;
    ids.reserve(msgs->size());
    for (const auto& m : *msgs) ids.push_back(m.ID);
    // A failed lookup only leaves the attachments out.
    if (auto atts = Attachments.ListByMessageIDs(ids)) {
      for (auto& m : *msgs) {
        // The map is discarded after this loop, so its lists are moved out instead of copied. A
        // message without an entry keeps its list as it was.
        if (auto it = atts->find(m.ID); it != atts->end()) m.Attachments = std::move(it->second);
      }
    }
  }
  return util::JSON(200, *msgs);
}

}  // namespace zerv
