// Groups: membership with each member's public key, and invite codes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

struct Group {
  std::string ID;
  std::string Name;
  std::string CreatorID;
  Time CreatedAt;
};
void writeJson(JsonWriter& w, const Group& g);

struct GroupMember {
  std::string GroupID;
  std::string UserID;
  std::string PublicKey;  // as the user's record held it at joining
  Time JoinedAt;
};
void writeJson(JsonWriter& w, const GroupMember& m);

// Stored form; answers add the link (see the group handlers).
struct GroupInvite {
  std::string ID;
  std::string GroupID;
  std::string Code;
  std::string CreatorID;
  int64_t MaxUses = 0;  // 0 or less: unlimited
  int64_t Uses = 0;
  std::optional<Time> ExpiresAt;
  Time CreatedAt;

  bool usedUp() const { return MaxUses > 0 && Uses >= MaxUses; }
};

class GroupQueries {
 public:
  explicit GroupQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, name and creator.
  Status Create(const Group& g) const;
  // A not-found error when absent.
  Result<Group> GetByID(const std::string& id) const;
  // Members and invites go by cascade.
  Status Delete(const std::string& id) const;
  // The groups the user is a member of, newest first.
  Result<std::vector<Group>> ListForUser(const std::string& userID) const;
  // Fails when the user is already a member.
  Status AddMember(const GroupMember& m) const;
  // No error when absent.
  Status RemoveMember(const std::string& groupID, const std::string& userID) const;
  Result<std::vector<GroupMember>> GetMembers(const std::string& groupID) const;
  // A failed query counts as no.
  bool IsMember(const std::string& groupID, const std::string& userID) const;

  enum class JoinOutcome { Joined, UsedUp, AlreadyMember };
  // Admits the member through the invite in one transaction: takes one use
  // of the invite (refused when it has none left) and adds the membership
  // (refused when it exists), so concurrent joiners never exceed max_uses.
  Result<JoinOutcome> JoinWithInvite(const std::string& inviteID, const GroupMember& m) const;

  // Most invites a group holds that can still admit someone.
  static constexpr int64_t kMaxActiveInvites = 100;
  enum class InviteOutcome { Created, CodeTaken, TooMany };
  // Inserts the invite unless its code is taken or the group already holds
  // `maxActive` invites that are neither used up nor expired; the count and
  // the insert are one write, so racing creators never pass the bound.
  Result<InviteOutcome> CreateInvite(const GroupInvite& inv,
                                     int64_t maxActive = kMaxActiveInvites) const;
  // A not-found error when absent.
  Result<GroupInvite> GetInviteByCode(const std::string& code) const;
  Status IncrementInviteUses(const std::string& inviteID) const;
  // The group's invites, newest first.
  Result<std::vector<GroupInvite>> ListInvites(const std::string& groupID) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
