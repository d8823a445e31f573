// LAN party routes: list, create, delete, join and leave, and the removal of
// members who stayed offline. Address allocation and the insert of the row
// are one step under LANMu, so an address is never handed out twice; each
// user's membership changes and peer commands run one at a time under that
// user's lock, so the user's one peer always matches the memberships.
#include <boost/describe.hpp>
#include <exception>

#include "auth/middleware.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "util/log.h"
#include "util/response.h"
#include "wg/manager.h"
#include "ws/hub.h"

namespace zerv {

namespace {

constexpr int64_t kLastHost = 254;

struct createLANPartyRequest {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(createLANPartyRequest, (), (name))

struct joinLANPartyRequest {
  std::string public_key;
};
BOOST_DESCRIBE_STRUCT(joinLANPartyRequest, (), (public_key))

struct lanListResponse {
  std::vector<LANParty> parties;
  std::map<std::string, std::vector<LANPartyMember>> members;
};
void writeJson(JsonWriter& w, const lanListResponse& r) {
  w.beginObject().member("parties", r.parties).member("members", r.members).endObject();
}

// The tunnel settings a client needs after its first join.
struct wgConfig {
  std::string server_public_key;
  std::string server_endpoint;
  std::string assigned_ip;
  std::string allowed_ips;
};
void writeJson(JsonWriter& w, const wgConfig& c) {
  w.beginObject()
      .member("server_public_key", c.server_public_key)
      .member("server_endpoint", c.server_endpoint)
      .member("assigned_ip", c.assigned_ip)
      .member("allowed_ips", c.allowed_ips)
      .endObject();
}

struct joinLANPartyResponse {
  LANPartyMember member;
  std::optional<wgConfig> wg_config;  // only when a new peer was added
};
void writeJson(JsonWriter& w, const joinLANPartyResponse& r) {
  w.beginObject().member("member", r.member);
  if (r.wg_config) w.member("wg_config", *r.wg_config);
  w.endObject();
}

struct partyDeletedPayload {
  std::string party_id;
};
void writeJson(JsonWriter& w, const partyDeletedPayload& p) {
  w.beginObject().member("party_id", p.party_id).endObject();
}

struct memberLeftPayload {
  std::string party_id;
  std::string user_id;
};
void writeJson(JsonWriter& w, const memberLeftPayload& p) {
  w.beginObject().member("party_id", p.party_id).member("user_id", p.user_id).endObject();
}

}  // namespace

Response Deps::GetLANParties(Request&) {
  lanListResponse out;
  if (auto parties = LAN.GetActiveParties()) out.parties = std::move(*parties);
  for (const auto& p : out.parties) {
    auto members = LAN.GetMembers(p.ID);
    out.members[p.ID] = members ? std::move(*members) : std::vector<LANPartyMember>{};
  }
  return util::JSON(200, out);
}

Response Deps::CreateLANParty(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermAdministrator))
    return util::Error(403, "only owner or admin can create LAN party");
  if (!WG) return util::Error(503, "LAN feature is not enabled on this server");
  createLANPartyRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.name.empty() || req.name.size() > 64)
    return util::Error(400, "name must be 1-64 characters");

  LANParty party;
  party.ID = newUUID();
  party.Name = req.name;
  party.CreatorID = caller->ID;
  if (!LAN.CreateParty(party)) return util::Error(500, "failed to create party");
  if (auto stored = LAN.GetParty(party.ID)) party = std::move(*stored);

  publish(ws::NewEvent("lan.create", party));
  return util::JSON(201, party);
}

Response Deps::DeleteLANParty(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string id(r.pathValue("id"));
  auto party = LAN.GetParty(id);
  if (!party || !party->Active) return util::Error(404, "party not found");
  if (party->CreatorID != caller->ID && !caller->IsOwner)
    return util::Error(403, "only the creator or owner can delete the party");

  Result<std::vector<LANPartyMember>> members = std::vector<LANPartyMember>{};
  {
    // No join can slip in between reading the members and deactivating.
    std::lock_guard lk(LANMu);
    members = LAN.GetMembers(id);
    (void)LAN.DeactivateParty(id);
  }
  if (members && WG) {
    for (const auto& m : *members) {
      auto userLock = LANUserMu.lock(m.UserID);
      auto other = LAN.IsUserInOtherParty(id, m.UserID);
      if (!(other && *other)) (void)WG->RemovePeer(m.PublicKey);
    }
  }

  publish(ws::NewEvent("lan.delete", partyDeletedPayload{id}));
  return util::OK();
}

Response Deps::JoinLANParty(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!WG) return util::Error(503, "LAN feature is not enabled on this server");
  const std::string id(r.pathValue("id"));
  auto party = LAN.GetParty(id);
  if (!party || !party->Active) return util::Error(404, "party not found");
  if (LAN.GetMemberByUser(id, caller->ID)) return util::Error(409, "already a member");
  joinLANPartyRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.public_key.empty()) return util::Error(400, "public_key is required");
  // Checked here rather than left to `wg`: the key becomes a command argument.
  if (!wg::IsValidKey(req.public_key)) return util::Error(400, "invalid public_key");

  LANPartyMember member;
  bool hadPeer = false;
  {
    auto userLock = LANUserMu.lock(caller->ID);
    {
      std::lock_guard lk(LANMu);
      // The party may have been deleted while this join waited.
      auto current = LAN.GetParty(id);
      if (!current || !current->Active) return util::Error(404, "party not found");
      // `wg` would silently move another member's peer to the new address.
      auto holder = LAN.KeyHolderOtherThan(req.public_key, caller->ID);
      if (!holder) return util::Error(500, "failed to join party");
      if (*holder) return util::Error(409, "public_key already in use");

      std::string address;
      if (auto peer = LAN.GetUserPeer(caller->ID)) {
        // One user, one peer: a second key would claim the same address.
        if (peer->PublicKey != req.public_key)
          return util::Error(409, "public_key differs from your LAN key");
        address = peer->AssignedIP;
        hadPeer = true;
      } else {
        auto host = LAN.GetNextIPSimple();
        if (!host) return util::Error(500, "failed to get next IP");
        int64_t chosen = *host;
        if (chosen > kLastHost) {
          // Numbers freed below the highest one are taken before giving up.
          auto free = LAN.GetLowestFreeHost();
          if (!free) return util::Error(500, "failed to get next IP");
          if (!*free) return util::Error(409, "LAN is full (max 253 members)");
          chosen = **free;
        }
        address = LANQueries::FormatIP(WG->Subnet(), chosen);
      }

      member.ID = newUUID();
      member.PartyID = id;
      member.UserID = caller->ID;
      member.PublicKey = req.public_key;
      member.AssignedIP = address;
      if (auto u = Users.GetByID(caller->ID)) member.Username = u->Username;
      if (!LAN.AddMember(member)) return util::Error(500, "failed to join party");
    }

    if (!hadPeer) {
      if (auto st = WG->AddPeer(member.PublicKey, member.AssignedIP); !st) {
        (void)LAN.RemoveMember(id, caller->ID);
        return util::Error(500, "failed to add WireGuard peer: " + st.message());
      }
    }
  }

  publish(ws::NewEvent("lan.join", member));
  joinLANPartyResponse out{member, std::nullopt};
  if (!hadPeer) {
    out.wg_config =
        wgConfig{WG->PublicKey(), WG->Endpoint(), member.AssignedIP + "/24", WG->Subnet()};
  }
  return util::JSON(200, out);
}

Response Deps::LeaveLANParty(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string id(r.pathValue("id"));
  auto party = LAN.GetParty(id);
  if (!party || !party->Active) return util::Error(404, "party not found");

  {
    auto userLock = LANUserMu.lock(caller->ID);
    auto member = LAN.GetMemberByUser(id, caller->ID);
    if (!member) {
      if (member.notFound()) return util::Error(404, "not a member");
      return util::Error(500, "failed to check membership");
    }
    (void)LAN.RemoveMember(id, caller->ID);
    auto other = LAN.IsUserInOtherParty(id, caller->ID);
    if (WG && !(other && *other)) (void)WG->RemovePeer(member->PublicKey);
  }

  publish(ws::NewEvent("lan.leave", memberLeftPayload{id, caller->ID}));
  return util::OK();
}

void Deps::KickUserFromAllParties(const std::string& userID) {
  auto parties = LAN.GetActiveParties();
  if (!parties) return;
  auto userLock = LANUserMu.lock(userID);
  for (const auto& p : *parties) {
    {
      auto member = LAN.GetMemberByUser(p.ID, userID);
      if (!member) continue;
      (void)LAN.RemoveMember(p.ID, userID);
      auto other = LAN.IsUserInOtherParty(p.ID, userID);
      if (WG && !(other && *other)) (void)WG->RemovePeer(member->PublicKey);
    }
    publish(ws::NewEvent("lan.leave", memberLeftPayload{p.ID, userID}));
  }
}

void Deps::kickFromLANInBackground(const std::string& userID) {
  // The hub's timer thread only hands the kick over: database work and
  // `wg` runs of one kick must not delay the others.
  LANKicks.spawn([this, userID] {
    try {
      KickUserFromAllParties(userID);
    } catch (const std::exception& e) {
      logf("lan: kick of user {} failed: {}", userID, e.what());
    }
  });
}

}  // namespace zerv
