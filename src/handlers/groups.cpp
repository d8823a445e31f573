// Groups: membership, invite codes, and the relay of end-to-end encrypted
// group messages, which are never stored. Only the creator deletes a group or
// removes others; any member invites; nothing is audited.
#include <boost/describe.hpp>

#include "auth/challenge.h"
#include "auth/middleware.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "util/response.h"

namespace zerv {

namespace {

constexpr size_t kMaxGroupName = 64;        // bytes, not trimmed
constexpr size_t kMaxGroupContent = 32000;  // bytes of ciphertext text
constexpr int kCodeAttempts = 5;
constexpr int64_t kLatestExpiry = 253402300799;  // 9999-12-31T23:59:59Z

struct createGroupRequest {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(createGroupRequest, (), (name))

struct joinGroupRequest {
  std::string invite_code;
};
BOOST_DESCRIBE_STRUCT(joinGroupRequest, (), (invite_code))

struct relayGroupMessageRequest {
  std::string encrypted_content;
};
BOOST_DESCRIBE_STRUCT(relayGroupMessageRequest, (), (encrypted_content))

struct createGroupInviteRequest {
  int64_t max_uses = 0;
  // Seconds from now; zero or a negative number leaves the invite without an expiry.
  int64_t expires_in = 0;
};
BOOST_DESCRIBE_STRUCT(createGroupInviteRequest, (), (max_uses, expires_in))

struct groupWithMembers {
  // References, not copies: the group and its members must stay alive until the JSON is written.
  const Group& group;
  const std::vector<GroupMember>& members;
};
void writeJson(JsonWriter& w, const groupWithMembers& g) {
  w.beginObject()
      .member("id", g.group.ID)
      .member("name", g.group.Name)
      .member("creator_id", g.group.CreatorID)
      .member("created_at", g.group.CreatedAt)
      .member("members", g.members)
      .endObject();
}

// The invite as answered: the stored record plus its link.
struct inviteResponse {
  const GroupInvite& inv;
  std::string_view host;
};
// The link is the request's Host header plus the code, without a scheme: code "1a2b3c4d" gives
// "<host>/g/1a2b3c4d" with the host filled in.
void writeJson(JsonWriter& w, const inviteResponse& r) {
  w.beginObject()
      .member("id", r.inv.ID)
      .member("group_id", r.inv.GroupID)
      .member("code", r.inv.Code)
      .member("link", std::string(r.host) + "/g/" + r.inv.Code)
      .member("creator_id", r.inv.CreatorID)
      .member("max_uses", r.inv.MaxUses)
      .member("uses", r.inv.Uses)
      .member("expires_at", r.inv.ExpiresAt)
      .member("created_at", r.inv.CreatedAt)
      .endObject();
}

struct inviteListResponse {
  const std::vector<GroupInvite>& invites;
  std::string_view host;
};
// Having no invites gives an empty array, unlike ListGroups, which answers null for no groups.
void writeJson(JsonWriter& w, const inviteListResponse& r) {
  w.beginArray();
  for (const auto& inv : r.invites) writeJson(w, inviteResponse{inv, r.host});
  w.endArray();
}

struct memberJoinPayload {
  std::string_view group_id, user_id, public_key, username;
};
void writeJson(JsonWriter& w, const memberJoinPayload& p) {
  w.beginObject()
      .member("group_id", p.group_id)
      .member("user_id", p.user_id)
      .member("public_key", p.public_key)
      .member("username", p.username)
      .endObject();
}

struct memberLeavePayload {
  std::string_view group_id, user_id;
};
void writeJson(JsonWriter& w, const memberLeavePayload& p) {
  w.beginObject().member("group_id", p.group_id).member("user_id", p.user_id).endObject();
}

struct groupIDPayload {
  std::string_view group_id;
};
void writeJson(JsonWriter& w, const groupIDPayload& p) {
  w.beginObject().member("group_id", p.group_id).endObject();
}

// Built for a single relay and not read from a table, so the id and time are made by the server on
// arrival.
struct groupMessage {
  std::string id, group_id, sender_id, encrypted_content;
  Time created_at;
  std::optional<User> author;  // omitted when the caller's record cannot be read
};
void writeJson(JsonWriter& w, const groupMessage& m) {
  w.beginObject()
      .member("id", m.id)
      .member("group_id", m.group_id)
      .member("sender_id", m.sender_id)
      .member("encrypted_content", m.encrypted_content)
      .member("created_at", m.created_at);
  if (m.author) w.member("author", *m.author);
  w.endObject();
}

}  // namespace

// Runs one member query per group. A group whose members cannot be read is still listed, with an
// empty member list.
Response Deps::ListGroups(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto groups = Groups.ListForUser(caller->ID);
  if (!groups) return util::Error(500, "failed to list groups");
  // Belonging to no group answers null rather than an empty list.
  if (groups->empty()) return util::JSON(200, nullptr);
  std::string body;
  JsonWriter w(body);
  w.beginArray();
  for (const auto& g : *groups) {
    std::vector<GroupMember> members;
    if (auto ms = Groups.GetMembers(g.ID)) members = std::move(*ms);
    writeJson(w, groupWithMembers{g, members});
  }
  w.endArray();
  return util::RawJSON(200, std::move(body));
}

Response Deps::CreateGroup(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  createGroupRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  // Counts bytes, so 40 letters of two bytes each make 80 and are refused.
  if (req.name.empty() || req.name.size() > kMaxGroupName)
    return util::Error(400, "name must be 1-64 characters");

  Group g;
  g.ID = newUUID();
  g.Name = req.name;
  g.CreatorID = caller->ID;
  if (!Groups.Create(g)) return util::Error(500, "failed to create group");
  // Being the creator does not make one a member: reading, relaying and inviting go by IsMember,
  // so the creator gets a membership like anyone else. It carries the public key from the user's
  // record.
  if (auto me = Users.GetByID(caller->ID))
    (void)Groups.AddMember(GroupMember{g.ID, caller->ID, me->PublicKey, {}});
  // Reads the group back for the values the database filled in; on failure the local record is
  // answered.
  if (auto stored = Groups.GetByID(g.ID)) g = std::move(*stored);
  return util::JSON(201, g);
}

Response Deps::GetGroup(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string groupID(r.pathValue("id"));
  // Membership first, so an unknown group looks the same as someone else's.
  if (!Groups.IsMember(groupID, caller->ID)) return util::Error(403, "not a member");
  auto g = Groups.GetByID(groupID);
  // The caller was a member a moment ago, so this is for a group that disappears between the two
  // reads.
  if (!g) return util::Error(404, "group not found");
  std::vector<GroupMember> members;
  if (auto ms = Groups.GetMembers(groupID)) members = std::move(*ms);
  return util::JSON(200, groupWithMembers{*g, members});
}

Response Deps::DeleteGroup(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto g = Groups.GetByID(std::string(r.pathValue("id")));
  if (!g) return util::Error(404, "group not found");
  if (g->CreatorID != caller->ID) return util::Error(403, "only the creator can delete the group");
  // Members are read and told before the deletion, since afterwards there would be no list to go
  // by. If the list cannot be read, the group is deleted without an event.
  if (auto members = Groups.GetMembers(g->ID)) {
    const auto ev = ws::NewEvent("group.delete", groupIDPayload{g->ID});
    for (const auto& m : *members) publishToUser(m.UserID, ev);
  }
  (void)Groups.Delete(g->ID);
  return util::OK();
}

Response Deps::JoinGroup(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string groupID(r.pathValue("id"));
  joinGroupRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  auto inv = Groups.GetInviteByCode(req.invite_code);
  if (!inv) return util::Error(404, "invalid invite code");
  // The code alone finds the invite, so it must be checked against the group in the path;
  // otherwise a code for one group could be used on another's address.
  if (inv->GroupID != groupID) return util::Error(400, "invite does not match this group");
  // These early checks pick a clear answer for the usual cases. They hold only for the moment of
  // reading, which is why JoinWithInvite looks again.
  if (inv->usedUp()) return util::Error(410, "invite has been used up");
  // An invite without an expiry time passes.
  if (inv->ExpiresAt && *inv->ExpiresAt < Time::now())
    return util::Error(410, "invite has expired");
  if (Groups.IsMember(groupID, caller->ID)) return util::Error(409, "already a member");
  // The membership and the event both carry the public key, so nobody joins without a readable
  // user record.
  auto me = Users.GetByID(caller->ID);
  if (!me) return util::Error(500, "failed to join group");

  // The use and the membership are one step, checked again inside it: of two
  // joiners racing for the last use only one gets in.
  GroupMember member{groupID, caller->ID, me->PublicKey, {}};
  auto joined = Groups.JoinWithInvite(inv->ID, member);
  if (!joined) return util::Error(500, "failed to join group");
  switch (*joined) {
    case GroupQueries::JoinOutcome::UsedUp:
      return util::Error(410, "invite has been used up");
    case GroupQueries::JoinOutcome::AlreadyMember:
      return util::Error(409, "already a member");
    case GroupQueries::JoinOutcome::Joined:
      break;
  }

  // Read after the joining, so the list includes the new member, who receives the event too.
  if (auto members = Groups.GetMembers(groupID)) {
    const auto ev = ws::NewEvent(
        "group.member.join", memberJoinPayload{groupID, caller->ID, me->PublicKey, me->Username});
    for (const auto& m : *members) publishToUser(m.UserID, ev);
  }
  // Answered as built: joined_at is not read back.
  return util::JSON(200, member);
}

// An invite link carries only its code, while joining names the group: the
// holder of a code learns which group it opens, as they would by joining.
Response Deps::GetGroupInvite(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto inv = Groups.GetInviteByCode(std::string(r.pathValue("code")));
  if (!inv) return util::Error(404, "invalid invite code");
  if (inv->usedUp()) return util::Error(410, "invite has been used up");
  if (inv->ExpiresAt && *inv->ExpiresAt < Time::now())
    return util::Error(410, "invite has expired");
  auto g = Groups.GetByID(inv->GroupID);
  if (!g) return util::Error(404, "invalid invite code");
  const auto members = Groups.GetMembers(g->ID);
  std::string body;
  JsonWriter w(body);
  w.beginObject()
      .member("group_id", g->ID)
      .member("name", g->Name)
      .member("member_count", static_cast<int64_t>(members ? members->size() : 0))
      .member("is_member", Groups.IsMember(g->ID, caller->ID))
      .endObject();
  return util::RawJSON(200, std::move(body));
}

// Serves both leaving and removal: the target may be the caller, or anyone if the caller is the
// creator. The creator skips the membership check and can thus remove others without being a
// member.
Response Deps::LeaveGroup(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto g = Groups.GetByID(std::string(r.pathValue("id")));
  if (!g) return util::Error(404, "group not found");
  const std::string target(r.pathValue("userId"));
  const bool isCreator = g->CreatorID == caller->ID;
  if (target != caller->ID && !isCreator) return util::Error(403, "cannot remove other members");
  // Leaving a group one is not in would announce a departure that never was.
  if (!isCreator && !Groups.IsMember(g->ID, caller->ID)) return util::Error(403, "not a member");
  (void)Groups.RemoveMember(g->ID, target);

  const auto ev = ws::NewEvent("group.member.leave", memberLeavePayload{g->ID, target});
  // The target is normally missing from the list read after the removal and is told separately
  // below. The flag avoids a second event when the target is still listed, and the separate event
  // also covers a list that could not be read.
  bool targetTold = false;
  if (auto members = Groups.GetMembers(g->ID)) {
    for (const auto& m : *members) {
      publishToUser(m.UserID, ev);
      targetTold = targetTold || m.UserID == target;
    }
  }
  if (!targetTold) publishToUser(target, ev);
  return util::OK();
}

// Passes the ciphertext to the members as it came; only its length is checked. The sender is among
// the recipients and gets the same id in the event as in the answer.
Response Deps::RelayGroupMessage(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string groupID(r.pathValue("id"));
  if (!Groups.IsMember(groupID, caller->ID)) return util::Error(403, "not a member");
  relayGroupMessageRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  // The limit is inclusive: 32000 bytes pass and 32001 are refused.
  if (req.encrypted_content.empty() || req.encrypted_content.size() > kMaxGroupContent)
    return util::Error(400, "invalid encrypted_content length");

  // Moves the content out of the request, so the length check has to come first.
  groupMessage m{newUUID(),   groupID,     caller->ID, std::move(req.encrypted_content),
                 Time::now(), std::nullopt};
  // A failed read does not stop the message; it goes out without an author.
  if (auto me = Users.GetByID(caller->ID)) m.author = std::move(*me);
  if (auto members = Groups.GetMembers(groupID)) {
    const auto ev = ws::NewEvent("group.message", m);
    for (const auto& member : *members) publishToUser(member.UserID, ev);
  }
  return util::JSON(201, m);
}

Response Deps::CreateGroupInvite(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string groupID(r.pathValue("id"));
  if (!Groups.IsMember(groupID, caller->ID)) return util::Error(403, "not a member");
  createGroupInviteRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");

  GroupInvite inv;
  inv.ID = newUUID();
  inv.GroupID = groupID;
  inv.CreatorID = caller->ID;
  inv.MaxUses = req.max_uses;
  if (req.expires_in > 0) {
    // Added in whole seconds (in nanoseconds, spans past 292 years
    // overflowed), and far-off expiries stop at the last second the stored
    // time text can hold, so every invite can be read back.
    const Time now = Time::now();
    inv.ExpiresAt = req.expires_in >= kLatestExpiry - now.sec
                        ? Time{kLatestExpiry, 0}
                        : Time{now.sec + req.expires_in, now.nsec};
  }
  // Codes are only 32 bits: one that is taken already is drawn again. A
  // group holds a bounded number of usable invites, so that one member
  // cannot fill the disk with them.
  bool stored = false;
  for (int attempt = 0; attempt < kCodeAttempts && !stored; ++attempt) {
    auto code = auth::RandomHex(4);
    if (!code) return util::Error(500, "failed to create invite");
    inv.Code = std::move(*code);
    auto created = Groups.CreateInvite(inv);
    if (!created) return util::Error(500, "failed to create invite");
    if (*created == GroupQueries::InviteOutcome::TooMany)
      return util::Error(429, "too many invites");
    stored = *created == GroupQueries::InviteOutcome::Created;
  }
  if (!stored) return util::Error(500, "failed to create invite");
  auto saved = Groups.GetInviteByCode(inv.Code);
  if (!saved) return util::Error(500, "failed to create invite");
  return util::JSON(201, inviteResponse{*saved, r.header("Host")});
}

// Open to any member, not just the creator, and the answer includes the codes and links
// themselves.
Response Deps::ListGroupInvites(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string groupID(r.pathValue("id"));
  if (!Groups.IsMember(groupID, caller->ID)) return util::Error(403, "not a member");
  auto invites = Groups.ListInvites(groupID);
  if (!invites) return util::Error(500, "failed to list invites");
  return util::JSON(200, inviteListResponse{*invites, r.header("Host")});
}

}  // namespace zerv
