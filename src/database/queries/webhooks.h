// Incoming webhooks: a channel, a display name and the secret token that
// authorises posts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv {

struct Webhook {
  std::string ID;
  std::string ChannelID;
  std::string Name;
  std::string Token;  // omitted from JSON when empty
  std::string AvatarURL;
  std::string CreatorID;
  Time CreatedAt;
};

// The JSON record of answers and events.
void writeJson(JsonWriter& w, const Webhook& v);

class WebhookQueries {
 public:
  explicit WebhookQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, channel_id, name, token, avatar_url and creator_id; created_at
  // comes from the column default.
  Status Create(const Webhook& w) const;
  // Every webhook, oldest first, tokens included.
  Result<std::vector<Webhook>> List() const;
  // With its token; NotFound when absent.
  Result<Webhook> GetByID(const std::string& id) const;
  // Writes name and avatar_url; no error when the row is absent.
  Status Update(const std::string& id, const std::string& name, const std::string& avatarURL) const;
  // No error when absent.
  Status Delete(const std::string& id) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
