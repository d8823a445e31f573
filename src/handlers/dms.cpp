// Direct messages: conversations of two members whose end-to-end encrypted
// messages are relayed at once and kept only while a recipient cannot get
// them live. The server never looks inside the ciphertext, nor logs it.
#include <boost/describe.hpp>

#include "auth/middleware.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "util/response.h"
#include "ws/hub.h"

namespace zerv {

namespace {

constexpr size_t kMaxDMContent = 16000;  // bytes of ciphertext text

struct createDMRequest {
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(createDMRequest, (), (user_id))

struct createDMMessageRequest {
  std::string encrypted_content;
};
BOOST_DESCRIBE_STRUCT(createDMMessageRequest, (), (encrypted_content))

struct convWithParticipants {
  DMConversation conv;
  std::optional<std::vector<DMParticipant>> participants;  // null when unreadable
};
void writeJson(JsonWriter& w, const convWithParticipants& c) {
  w.beginObject()
      .member("id", c.conv.ID)
      .member("created_at", c.conv.CreatedAt)
      .member("participants", c.participants)
      .endObject();
}

struct conversationIDPayload {
  std::string_view conversation_id;
};
void writeJson(JsonWriter& w, const conversationIDPayload& p) {
  w.beginObject().member("conversation_id", p.conversation_id).endObject();
}

}  // namespace

Response Deps::ListDMConversations(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  auto convs = DMs.ListConversations(caller->ID);
  if (!convs) return util::Error(500, "failed to list conversations");
  // No conversation at all answers null rather than an empty list.
  std::optional<std::vector<convWithParticipants>> out;
  for (auto& conv : *convs) {
    if (!out) out.emplace();
    convWithParticipants entry{std::move(conv), std::nullopt};
    if (auto ps = DMs.GetParticipants(entry.conv.ID)) entry.participants = std::move(*ps);
    out->push_back(std::move(entry));
  }
  return util::JSON(200, out);
}

Response Deps::CreateDMConversation(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  createDMRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.user_id == caller->ID) return util::Error(400, "cannot DM yourself");
  // An existing conversation is handed back even after a block.
  if (auto existing = DMs.FindConversation(caller->ID, req.user_id))
    return util::JSON(200, *existing);
  auto blocked = Blocks.EitherBlocked(caller->ID, req.user_id);
  if (!blocked) return util::Error(500, "failed to check blocks");
  if (*blocked) return util::Error(403, "this user is blocked");
  auto target = Users.GetByID(req.user_id);
  if (!target) return util::Error(404, "user not found");
  auto me = Users.GetByID(caller->ID);
  if (!me) return util::Error(500, "failed to create conversation");

  DMConversation conv;
  conv.ID = newUUID();
  std::vector<DMParticipant> participants{{conv.ID, me->ID, me->PublicKey},
                                          {conv.ID, target->ID, target->PublicKey}};
  // Looked up again inside the write that creates it: a request for the same
  // pair that got there first has made the one conversation this answers.
  auto made = DMs.FindOrCreateConversation(conv, participants);
  if (!made) return util::Error(500, "failed to create conversation");
  if (!made->created) return util::JSON(200, made->conv);
  // Answered as built: created_at is not read back.
  return util::JSON(201, made->conv);
}

Response Deps::CreateDMMessage(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string convID(r.pathValue("id"));
  if (!DMs.IsParticipant(convID, caller->ID)) return util::Error(403, "not a participant");
  // An unreadable participant list means nobody to relay to or store for.
  std::vector<DMParticipant> participants;
  if (auto ps = DMs.GetParticipants(convID)) participants = std::move(*ps);
  for (const auto& p : participants) {
    if (p.UserID == caller->ID) continue;
    auto blocked = Blocks.EitherBlocked(caller->ID, p.UserID);
    if (!blocked) return util::Error(500, "failed to check blocks");
    if (*blocked) return util::Error(403, "this user is blocked");
    break;
  }
  createDMMessageRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.encrypted_content.empty()) return util::Error(400, "encrypted_content cannot be empty");
  if (req.encrypted_content.size() > kMaxDMContent)
    return util::Error(400, "encrypted_content too long");

  DMPendingMessage m;
  m.ID = newUUID();
  m.ConversationID = convID;
  m.SenderID = caller->ID;
  m.EncryptedContent = std::move(req.encrypted_content);
  m.CreatedAt = Time::now();
  if (auto author = Users.GetByID(caller->ID)) m.Author = std::move(*author);

  // Relay first. A recipient on whose connections the event could not be
  // queued (offline, or every send queue full) gets the stored copy instead.
  const auto ev = ws::NewEvent("dm.message", m);
  bool store = false;
  for (const auto& p : participants) {
    const size_t queued = Hub ? Hub->OfferToUser(p.UserID, ev) : 0;
    if (queued == 0 && p.UserID != caller->ID) store = true;
  }
  // One row whatever the number of such recipients. Reporting a lost copy
  // lets the sender retry instead of believing it delivered.
  if (store && !DMs.CreatePending(m)) return util::Error(500, "failed to store message");
  return util::JSON(201, m);
}

Response Deps::GetDMPending(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string convID(r.pathValue("id"));
  if (!DMs.IsParticipant(convID, caller->ID)) return util::Error(403, "not a participant");
  auto pending = DMs.ListPending(convID);
  if (!pending) return util::Error(500, "failed to list pending messages");
  // Only what was returned goes: a message stored meanwhile waits for the
  // next fetch. The caller's own messages stay for the other side.
  std::vector<std::string> ids;
  ids.reserve(pending->size());
  for (const auto& m : *pending)
    if (m.SenderID != caller->ID) ids.push_back(m.ID);
  (void)DMs.DeletePending(convID, caller->ID, ids);
  return util::JSON(200, *pending);
}

Response Deps::DeleteDMConversation(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  const std::string convID(r.pathValue("id"));
  if (!DMs.IsParticipant(convID, caller->ID)) return util::Error(403, "not a participant");
  std::vector<DMParticipant> participants;
  if (auto ps = DMs.GetParticipants(convID)) participants = std::move(*ps);
  if (!DMs.DeleteConversation(convID)) return util::Error(500, "failed to delete conversation");
  const auto ev = ws::NewEvent("dm.delete", conversationIDPayload{convID});
  for (const auto& p : participants) publishToUser(p.UserID, ev);
  Response res;
  res.status = 204;
  return res;
}

}  // namespace zerv
