// Friendships (two rows per pair, one in each direction) and the friend
// requests that lead to them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

struct FriendRequest {
  std::string ID;
  std::string FromUserID;
  std::string ToUserID;
  Time CreatedAt;
  std::optional<User> FromUser;  // omitted when absent
  std::optional<User> ToUser;    // omitted when absent
};
void writeJson(JsonWriter& w, const FriendRequest& fr);

class FriendQueries {
 public:
  explicit FriendQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Both direction rows in one transaction; rows that exist are kept.
  Status Add(const std::string& a, const std::string& b) const;
  // Both direction rows in one transaction; no error when absent.
  Status Remove(const std::string& a, const std::string& b) const;
  // In one transaction: deletes the request and adds the friendship of its
  // two users. False when the request was already gone (accepted or declined
  // meanwhile), in which case nothing changes.
  Result<bool> AddFromRequest(const std::string& requestID, const std::string& from,
                              const std::string& to) const;
  // The user's friends ordered by username (records without invited_by).
  Result<std::vector<User>> List(const std::string& userID) const;
  // Whether the row a -> b exists.
  Result<bool> AreFriends(const std::string& a, const std::string& b) const;

 private:
  std::shared_ptr<db::DB> db_;
};

class FriendRequestQueries {
 public:
  explicit FriendRequestQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts a request from -> to with a new identifier, unless a request
  // between the two exists in either direction (nullopt then): the check and
  // the insert are one statement, so two crossing requests leave one.
  Result<std::optional<FriendRequest>> Create(const std::string& from, const std::string& to) const;
  // Addressed to the user, newest first, each with from_user.
  Result<std::vector<FriendRequest>> ListPendingForUser(const std::string& userID) const;
  // Sent by the user, newest first, each with to_user.
  Result<std::vector<FriendRequest>> ListSentByUser(const std::string& userID) const;
  // Without user records; a not-found error when absent.
  Result<FriendRequest> GetByID(const std::string& id) const;
  // Whether a request exists in either direction.
  Result<bool> Exists(const std::string& a, const std::string& b) const;
  Status Delete(const std::string& id) const;
  // Deletes the requests of both directions.
  Status DeleteBetween(const std::string& a, const std::string& b) const;

 private:
  Result<std::vector<FriendRequest>> list(bool incoming, const std::string& userID) const;

  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
