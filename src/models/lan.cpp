/*
 * Turns a LAN party and a party member into JSON objects whose keys are the string literals here,
 * not the C++ field names.
 */
#include "models/lan.h"

#include "models/models.h"

namespace zerv {

void writeJson(JsonWriter& w, const LANParty& p) {
  w.beginObject()
      .member("id", p.ID)
      .member("name", p.Name)
      .member("creator_id", p.CreatorID)
      .member("active", p.Active)
      .member("created_at", p.CreatedAt)
      .endObject();
}

void writeJson(JsonWriter& w, const LANPartyMember& m) {
  w.beginObject()
      .member("id", m.ID)
      .member("party_id", m.PartyID)
      .member("user_id", m.UserID)
      .member("public_key", m.PublicKey)
      .member("assigned_ip", m.AssignedIP)
      .member("joined_at", m.JoinedAt);
  // The key is absent for an empty name, never present with an empty value.
  if (!m.Username.empty()) w.member("username", m.Username);
  w.endObject();
}

}  // namespace zerv
