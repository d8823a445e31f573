// Friends, friend requests and blocks. Every route acts on the caller's own
// relations; events go only to the two members concerned, nothing is audited.
#include <boost/describe.hpp>

#include "auth/middleware.h"
#include "handlers/deps.h"
#include "util/response.h"

namespace zerv {

namespace {

struct sendFriendRequestReq {
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(sendFriendRequestReq, (), (user_id))

struct blockUserRequest {
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(blockUserRequest, (), (user_id))

struct userIDPayload {
  // Holds a view, not a copy, so the string must outlive the use of the payload. The handlers pass
  // the caller's ID or strings that live until they return.
  std::string_view user_id;
};
void writeJson(JsonWriter& w, const userIDPayload& p) {
  w.beginObject().member("user_id", p.user_id).endObject();
}

// The type of the same name in the file store is a separate one, as both sit in unnamed
// namespaces. That one owns its string, while this one only views it.
struct idPayload {
  std::string_view id;
};
void writeJson(JsonWriter& w, const idPayload& p) {
  w.beginObject().member("id", p.id).endObject();
}

// Refers to the two lists without copying them, so it must not outlive the handler's results. It
// is built as a temporary right in the call that writes the answer.
struct friendRequestsResponse {
  const std::vector<FriendRequest>& incoming;
  const std::vector<FriendRequest>& sent;
};
void writeJson(JsonWriter& w, const friendRequestsResponse& r) {
  w.beginObject().member("incoming", r.incoming).member("sent", r.sent).endObject();
}

}  // namespace

Response Deps::ListFriends(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto friends = Friends.List(caller->ID);
  if (!friends) return util::Error(500, "failed to list friends");
  return util::JSON(200, *friends);
}

Response Deps::RemoveFriend(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  // The ID is taken as it comes, without looking the user up, since the event needs nothing more
  // than the ID itself.
  const std::string other(r.pathValue("userId"));
  if (!Friends.Remove(caller->ID, other)) return util::Error(500, "failed to remove friend");
  // Sent whether or not the two were friends: clients drop the entry either way.
  publishToUser(caller->ID, ws::NewEvent("friend.remove", userIDPayload{other}));
  // Each side is told about the other: when A removes B, A receives B's ID and B receives A's.
  publishToUser(other, ws::NewEvent("friend.remove", userIDPayload{caller->ID}));
  return util::OK();
}

Response Deps::ListFriendRequests(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  // The lists come from two separate queries, and a failure of either fails the whole request, so
  // a client never mistakes a missing half for an empty one.
  auto incoming = FriendRequests.ListPendingForUser(caller->ID);
  if (!incoming) return util::Error(500, "failed to list incoming requests");
  auto sent = FriendRequests.ListSentByUser(caller->ID);
  if (!sent) return util::Error(500, "failed to list sent requests");
  return util::JSON(200, friendRequestsResponse{*incoming, *sent});
}

Response Deps::SendFriendRequest(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  sendFriendRequestReq req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.user_id.empty()) return util::Error(400, "user_id is required");
  if (req.user_id == caller->ID) return util::Error(400, "cannot send request to yourself");
  // Besides proving that the user exists, the record is kept to fill ToUser at the end. It is
  // moved from there and must not be used afterwards.
  auto target = Users.GetByID(req.user_id);
  if (!target) return util::Error(404, "user not found");

  // A failed block check refuses rather than letting a request through.
  auto blocked = Blocks.EitherBlocked(caller->ID, req.user_id);
  // The outer test asks whether the query worked, the dereferenced value is its answer. Testing
  // only the outer one would treat "not blocked" as blocked. The friendship and request checks
  // below are read the same way.
  if (!blocked) return util::Error(500, "failed to check blocks");
  if (*blocked) return util::Error(403, "this user is blocked");
  auto friends = Friends.AreFriends(caller->ID, req.user_id);
  if (!friends) return util::Error(500, "failed to check friendship");
  if (*friends) return util::Error(409, "already friends");
  // This early check gives the usual duplicate its 409 without attempting an insert. It cannot
  // settle a race, which is left to Create.
  auto exists = FriendRequests.Exists(caller->ID, req.user_id);
  if (!exists) return util::Error(500, "failed to check existing request");
  if (*exists) return util::Error(409, "friend request already exists");

  // Create checks both directions again in the same statement: a crossing
  // request that arrived since the check above wins, and this one is refused.
  auto created = FriendRequests.Create(caller->ID, req.user_id);
  // The result has two layers: no outer value means the database failed, and an outer value with
  // nothing inside means another request was there first. Hence the double dereference below.
  if (!created) return util::Error(500, "failed to create friend request");
  if (!*created) return util::Error(409, "friend request already exists");
  FriendRequest fr = std::move(**created);
  // The request is already stored, so a failed read of the caller's record does not undo it:
  // FromUser just keeps its default.
  if (auto me = Users.GetByID(caller->ID)) fr.FromUser = std::move(*me);
  fr.ToUser = std::move(*target);

  // Only the recipient gets an event, as the sender has the same object in the answer.
  publishToUser(fr.ToUserID, ws::NewEvent("friend.request", fr));
  return util::JSON(201, fr);
}

Response Deps::AcceptFriendRequest(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto fr = FriendRequests.GetByID(std::string(r.pathValue("id")));
  if (!fr) return util::Error(404, "friend request not found");
  // Without this test, senders could accept their own requests and become friends with anyone.
  if (fr->ToUserID != caller->ID) return util::Error(403, "only the recipient can accept");
  // The request is deleted in the same transaction; of two simultaneous
  // accepts only the first finds it.
  auto added = Friends.AddFromRequest(fr->ID, fr->FromUserID, fr->ToUserID);
  if (!added) return util::Error(500, "failed to add friend");
  // The request was there at the lookup above but is gone now, through another accept, a decline
  // or a block. The answer is the same 404 as if it had never been found.
  if (!*added) return util::Error(404, "friend request not found");

  // The friendship is committed by now, so a user who cannot be read costs only the event that
  // would carry that record, not the request.
  auto sender = Users.GetByID(fr->FromUserID);
  auto recipient = Users.GetByID(fr->ToUserID);
  // The records cross over: the sender of the request receives the recipient's, and the recipient
  // receives the sender's.
  if (recipient) publishToUser(fr->FromUserID, ws::NewEvent("friend.add", *recipient));
  if (sender) publishToUser(fr->ToUserID, ws::NewEvent("friend.add", *sender));
  // Built once and sent to both, since the request's ID means the same to either side, unlike the
  // user records above.
  auto accepted = ws::NewEvent("friend.request.accept", idPayload{fr->ID});
  publishToUser(fr->FromUserID, accepted);
  publishToUser(fr->ToUserID, accepted);
  return util::OK();
}

Response Deps::DeclineFriendRequest(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto fr = FriendRequests.GetByID(std::string(r.pathValue("id")));
  if (!fr) return util::Error(404, "friend request not found");
  // The sender withdraws through the same route.
  if (fr->FromUserID != caller->ID && fr->ToUserID != caller->ID)
    return util::Error(403, "not your friend request");
  (void)FriendRequests.Delete(fr->ID);

  // A withdrawal by the sender and a refusal by the recipient produce this same event, so its name
  // alone does not tell which of them acted.
  auto declined = ws::NewEvent("friend.request.decline", idPayload{fr->ID});
  publishToUser(fr->FromUserID, declined);
  publishToUser(fr->ToUserID, declined);
  return util::OK();
}

Response Deps::ListBlocks(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto blocked = Blocks.List(caller->ID);
  if (!blocked) return util::Error(500, "failed to list blocks");
  return util::JSON(200, *blocked);
}

Response Deps::BlockUser(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  blockUserRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.user_id.empty()) return util::Error(400, "user_id is required");
  if (req.user_id == caller->ID) return util::Error(400, "cannot block yourself");
  // Unlike unblocking, blocking needs the full user record, because the event at the end carries
  // it.
  auto target = Users.GetByID(req.user_id);
  if (!target) return util::Error(404, "user not found");
  // The block comes before the tidying up because SendFriendRequest refuses once it stands. In the
  // reverse order, a request sent between the cleanup and the block would survive.
  if (!Blocks.Add(caller->ID, req.user_id)) return util::Error(500, "failed to block user");

  // The block is in place; what follows tidies up and ignores its failures.
  if (auto friends = Friends.AreFriends(caller->ID, req.user_id); friends && *friends) {
    (void)Friends.Remove(caller->ID, req.user_id);
    // Both members get the same event as after an ordinary removal, so it does not reveal the
    // block to the other one.
    publishToUser(caller->ID, ws::NewEvent("friend.remove", userIDPayload{req.user_id}));
    publishToUser(req.user_id, ws::NewEvent("friend.remove", userIDPayload{caller->ID}));
  }
  (void)FriendRequests.DeleteBetween(caller->ID, req.user_id);

  // Goes to the caller alone: the blocked member is not notified.
  publishToUser(caller->ID, ws::NewEvent("block.add", *target));
  return util::OK();
}

Response Deps::UnblockUser(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string other(r.pathValue("userId"));
  // Lifts the block and nothing else. A friendship or request that BlockUser removed does not come
  // back and has to be started anew.
  if (!Blocks.Remove(caller->ID, other)) return util::Error(500, "failed to unblock user");
  // The ID is enough to drop an entry, whereas block.add sends the whole user so that one can be
  // shown.
  publishToUser(caller->ID, ws::NewEvent("block.remove", userIDPayload{other}));
  return util::OK();
}

}  // namespace zerv
