// Invite routes: list, create and delete the codes that admit new members
// while registration is closed. Redemption is part of the login flow.
#include <boost/describe.hpp>
#include <boost/json/string.hpp>

#include "auth/challenge.h"
#include "auth/middleware.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "util/response.h"

namespace zerv {

namespace {

struct createInviteRequest {
  int64_t max_uses = 0;
  int64_t expires_in = 0;
};
BOOST_DESCRIBE_STRUCT(createInviteRequest, (), (max_uses, expires_in))

// The invite as answered: with the link built from the request's Host
// header, and the creator's username only in listings.
struct inviteObject {
  const Invite& inv;
  std::string_view host;
  bool withCreatorUsername;
};
void writeJson(JsonWriter& w, const inviteObject& o) {
  std::string link(o.host);
  link.append("/").append(o.inv.Code);
  w.beginObject()
      .member("id", o.inv.ID)
      .member("code", o.inv.Code)
      .member("link", link)
      .member("creator_id", o.inv.CreatorID);
  if (o.withCreatorUsername) w.member("creator_username", o.inv.CreatorUsername);
  w.member("max_uses", o.inv.MaxUses)
      .member("uses", o.inv.Uses)
      .member("expires_at", o.inv.ExpiresAt)
      .member("created_at", o.inv.CreatedAt)
      .endObject();
}

// Whole seconds far beyond any real expiry are capped so the time stays valid.
Time expiryAfter(int64_t seconds) {
  constexpr int64_t kLatest = 253402300799;  // 9999-12-31 23:59:59 UTC
  Time t = Time::now();
  t.sec = seconds > kLatest - t.sec ? kLatest : t.sec + seconds;
  return t;
}

// 4 random bytes as 8 lowercase hexadecimal digits; empty when the random
// source fails.
std::string generateInviteCode() {
  auto code = auth::RandomHex(4);
  return code ? std::move(*code) : std::string();
}

}  // namespace

Response Deps::ListInvites(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageInvites))
    return util::Error(403, "insufficient permissions");
  auto invites = Invites.List();
  if (!invites) return util::Error(500, "failed to list invites");
  const std::string_view host = r.header("Host");
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  for (const auto& inv : *invites) writeJson(w, inviteObject{inv, host, true});
  w.endArray();
  return util::RawJSON(200, std::move(out));
}

Response Deps::CreateInvite(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageInvites))
    return util::Error(403, "insufficient permissions");
  createInviteRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");

  Invite inv;
  inv.ID = newUUID();
  inv.CreatorID = caller->ID;
  inv.MaxUses = req.max_uses;  // 0 or less: unlimited
  if (req.expires_in > 0) inv.ExpiresAt = expiryAfter(req.expires_in);
  // A code that is already taken is drawn again rather than failing.
  if (!Invites.CreateWithFreshCode(inv, generateInviteCode))
    return util::Error(500, "failed to create invite");
  auto stored = Invites.GetByCode(inv.Code);
  if (!stored) return util::Error(500, "failed to create invite");

  logAudit(caller->ID, "invite.create", "invite", stored->ID,
           AuditDetails{{"code", boost::json::string(stored->Code)},
                        {"max_uses", boost::json::value(stored->MaxUses)}});
  return util::JSON(201, inviteObject{*stored, r.header("Host"), false});
}

Response Deps::DeleteInvite(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageInvites))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  if (!Invites.Delete(id)) return util::Error(500, "failed to delete invite");
  logAudit(caller->ID, "invite.delete", "invite", id);
  return util::OK();
}

}  // namespace zerv
