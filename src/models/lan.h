// JSON records of LAN parties and their members.
#pragma once

#include <string>

#include "util/json.h"
#include "util/time.h"

namespace zerv {

struct LANParty {
  std::string ID;
  std::string Name;
  std::string CreatorID;
  bool Active = true;
  Time CreatedAt;
};
void writeJson(JsonWriter& w, const LANParty& p);

struct LANPartyMember {
  std::string ID;
  std::string PartyID;
  std::string UserID;
  std::string PublicKey;   // the member's WireGuard key as sent
  std::string AssignedIP;  // dotted IPv4 without prefix length
  Time JoinedAt;           // zero until read back from the database
  std::string Username;    // omitted when empty
};
void writeJson(JsonWriter& w, const LANPartyMember& m);

}  // namespace zerv
