// Webhook routes: managers create, list, rename and delete webhooks; outside
// services post into a channel through the public send route with the
// webhook's secret token.
#include <boost/describe.hpp>

#include "auth/challenge.h"
#include "auth/middleware.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "util/response.h"
#include "util/validate.h"

namespace zerv {

namespace {

struct createWebhookRequest {
  std::string channel_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(createWebhookRequest, (), (channel_id, name))

struct updateWebhookRequest {
  std::string name;
  std::string avatar_url;
};
BOOST_DESCRIBE_STRUCT(updateWebhookRequest, (), (name, avatar_url))

struct webhookSendRequest {
  std::string content;
  std::optional<std::string> username;
};
BOOST_DESCRIBE_STRUCT(webhookSendRequest, (), (content, username))

struct idPayload {
  std::string id;
};
void writeJson(JsonWriter& w, const idPayload& p) {
  w.beginObject().member("id", p.id).endObject();
}

constexpr size_t kMaxName = 80;
constexpr size_t kMaxContent = 4000;
constexpr size_t kTokenBytes = 32;
// The send route's own body limit (also set on the route, see router.cpp).
constexpr size_t kMaxSendBody = 64u << 10;

bool validName(std::string_view name) {
  std::string_view t = util::trimSpace(name);
  return !t.empty() && t.size() <= kMaxName;
}

// Compares without an early exit, so the time taken tells nothing about how
// much of a guessed token was right.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace

Response Deps::ListWebhooks(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  auto hooks = Webhooks.List();
  if (!hooks) return util::Error(500, "failed to list webhooks");
  return util::JSON(200, *hooks);
}

Response Deps::CreateWebhook(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  createWebhookRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (!validName(req.name)) return util::Error(400, "name must be 1-80 characters");
  if (!Channels.GetByID(req.channel_id)) return util::Error(404, "channel not found");
  auto token = auth::RandomHex(kTokenBytes);
  if (!token) return util::Error(500, "failed to generate token");

  Webhook hook;
  hook.ID = newUUID();
  hook.ChannelID = req.channel_id;
  hook.Name = req.name;
  hook.Token = std::move(*token);
  hook.CreatorID = caller->ID;
  hook.CreatedAt = Time::now();
  if (!Webhooks.Create(hook)) return util::Error(500, "failed to create webhook");

  // Everyone learns of the webhook; only the creating answer carries the token.
  Webhook announced = hook;
  announced.Token.clear();
  publish(ws::NewEvent("webhook.create", announced));
  return util::JSON(201, hook);
}

Response Deps::UpdateWebhook(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  updateWebhookRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (!validName(req.name)) return util::Error(400, "name must be 1-80 characters");
  if (!Webhooks.Update(std::string(r.pathValue("id")), req.name, req.avatar_url))
    return util::Error(500, "failed to update webhook");
  return util::OK();
}

Response Deps::DeleteWebhook(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  const std::string id(r.pathValue("id"));
  if (!Webhooks.Delete(id)) return util::Error(500, "failed to delete webhook");
  publish(ws::NewEvent("webhook.delete", idPayload{id}));
  return util::OK();
}

Response Deps::WebhookSend(Request& r) {
  // The route's limit stops large bodies while they are read; this holds the
  // line should a body ever reach the handler whole.
  if (r.body.size() > kMaxSendBody) return util::Error(413, "request body too large");
  // An unknown webhook and a wrong token get the same answer.
  auto hook = Webhooks.GetByID(std::string(r.pathValue("id")));
  if (!hook || !sameSecret(r.pathValue("token"), hook->Token))
    return util::Error(404, "webhook not found");
  webhookSendRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.content.empty() || req.content.size() > kMaxContent)
    return util::Error(400, "content must be 1-4000 characters");
  if (!Channels.GetByID(hook->ChannelID)) return util::Error(404, "channel not found");

  Message m;
  m.ID = newUUID();
  m.ChannelID = hook->ChannelID;
  m.UserID = hook->CreatorID;  // stored under the member who made the webhook
  m.Content = req.content;
  m.CreatedAt = Time::now();
  if (!Messages.Create(m)) return util::Error(500, "failed to create message");

  // Shown live under the webhook's own identity.
  User author;
  author.ID = hook->CreatorID;
  author.Username = req.username && !req.username->empty() ? *req.username : hook->Name;
  author.DisplayName = "[webhook]";
  author.AvatarURL = hook->AvatarURL;
  m.Author = std::move(author);
  publish(ws::NewEvent("message.new", m));

  std::string out;
  JsonWriter w(out);
  w.beginObject().member("id", m.ID).endObject();
  return util::RawJSON(201, std::move(out));
}

}  // namespace zerv
