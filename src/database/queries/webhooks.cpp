/*
 * Stores webhooks and renders them as JSON. List and GetByID share kSelect and scanWebhook, whose
 * column positions must stay in step. Both return the token, and writeJson emits it whenever it is
 * set, so a caller that must not reveal it has to clear the field first.
 */
#include "database/queries/webhooks.h"

namespace zerv {

void writeJson(JsonWriter& w, const Webhook& h) {
  w.beginObject().member("id", h.ID).member("channel_id", h.ChannelID).member("name", h.Name);
  if (!h.Token.empty()) w.member("token", h.Token);
  w.member("avatar_url", h.AvatarURL)
      .member("creator_id", h.CreatorID)
      .member("created_at", h.CreatedAt)
      .endObject();
}

namespace {

constexpr std::string_view kSelect =
    "SELECT id, channel_id, name, token, avatar_url, creator_id, created_at FROM webhooks";

Result<Webhook> scanWebhook(const db::Stmt& q) {
  Webhook w;
  w.ID = q.text(0);
  w.ChannelID = q.text(1);
  w.Name = q.text(2);
  w.Token = q.text(3);
  w.AvatarURL = q.text(4);
  w.CreatorID = q.text(5);
  auto t = parseDBTime(q.textView(6));
  if (!t) return Error{"webhooks.created_at is not a time: " + q.text(6)};
  w.CreatedAt = *t;
  return w;
}

}  // namespace

// The token column is unique, so inserting a token already in use fails. CreatedAt of the argument
// is not written.
Status WebhookQueries::Create(const Webhook& w) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO webhooks (id, channel_id, name, token, avatar_url, creator_id) "
            "VALUES (?, ?, ?, ?, ?, ?)")
        .bindAll(w.ID, w.ChannelID, w.Name, w.Token, w.AvatarURL, w.CreatorID)
        .run();
  });
}

Result<std::vector<Webhook>> WebhookQueries::List() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<Webhook>> {
    // CURRENT_TIMESTAMP has a resolution of one second, so id breaks ties and keeps the order
    // stable between calls.
    db::Stmt q = c.prepare(std::string(kSelect) + " ORDER BY created_at ASC, id ASC");
    std::vector<Webhook> out;
    while (q.next()) {
      auto w = scanWebhook(q);
      // One row with a malformed time fails the whole list; the rows read so far are dropped.
      if (!w) return w.status();
      out.push_back(std::move(*w));
    }
    // The loop also ends on a read error, so without this check a truncated list would pass for a
    // complete one.
    if (!q.status().ok()) return q.status().error();
    return out;
  });
}

Result<Webhook> WebhookQueries::GetByID(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<Webhook> {
    db::Stmt q = c.prepare(std::string(kSelect) + " WHERE id = ?");
    q.bind(1, id);
    if (q.next()) return scanWebhook(q);
    if (!q.status().ok()) return q.status().error();
    return Error::NotFound("webhook not found");
  });
}

// The channel, token and creator stay as created, so posts using the existing token are unaffected
// by a rename.
Status WebhookQueries::Update(const std::string& id, const std::string& name,
                              const std::string& avatarURL) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE webhooks SET name = ?, avatar_url = ? WHERE id = ?")
        .bindAll(name, avatarURL, id)
        .run();
  });
}

Status WebhookQueries::Delete(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM webhooks WHERE id = ?").bindAll(id).run();
  });
}

}  // namespace zerv
