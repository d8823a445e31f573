// LAN parties and their members: the records behind the WireGuard peers.
// Every membership query counts only members of active parties.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "models/lan.h"
#include "util/result.h"

namespace zerv {

// One WireGuard peer as stored: a member's key and tunnel address.
struct LANPeer {
  std::string PublicKey;
  std::string AssignedIP;
};

class LANQueries {
 public:
  explicit LANQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, name and creator_id, active.
  Status CreateParty(const LANParty& p) const;
  // Active or not; a missing row is a NotFound error.
  Result<LANParty> GetParty(const std::string& id) const;
  // Oldest first.
  Result<std::vector<LANParty>> GetActiveParties() const;
  Status DeactivateParty(const std::string& id) const;

  // Inserts id, party_id, user_id, public_key and assigned_ip.
  Status AddMember(const LANPartyMember& m) const;
  Status RemoveMember(const std::string& partyID, const std::string& userID) const;
  // With usernames, oldest first.
  Result<std::vector<LANPartyMember>> GetMembers(const std::string& partyID) const;
  // A missing row is a NotFound error.
  Result<LANPartyMember> GetMemberByUser(const std::string& partyID,
                                         const std::string& userID) const;
  // Any one membership of the user in an active party; NotFound when none.
  Result<LANPartyMember> GetUserPeer(const std::string& userID) const;
  // The distinct (public key, address) pairs of active memberships.
  Result<std::vector<LANPeer>> GetAllActivePeers() const;
  // Whether the user belongs to an active party other than partyID.
  Result<bool> IsUserInOtherParty(const std::string& partyID, const std::string& userID) const;
  // One above the highest host number in use (2 when none is).
  Result<int64_t> GetNextIPSimple() const;
  // The lowest host number from 2 to 254 that no active membership uses.
  Result<std::optional<int64_t>> GetLowestFreeHost() const;
  // The distinct users of active memberships.
  Result<std::vector<std::string>> GetAllActiveMemberUserIDs() const;
  // The user of another user's active membership that holds this key, if any.
  Result<std::optional<std::string>> KeyHolderOtherThan(const std::string& publicKey,
                                                        const std::string& userID) const;

  // The first three numbers of the subnet text with the host number: 10.42.0.7.
  static std::string FormatIP(std::string_view subnet, int64_t host);
  // The fourth number of a dotted address; nullopt when it does not parse.
  static std::optional<int64_t> HostOf(std::string_view address);

 private:
  Result<std::vector<std::string>> activeAddresses() const;
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
