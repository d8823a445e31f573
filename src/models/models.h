// JSON records shared by query objects and handlers. Members come out in
// declaration order; "omitted" members are left out when empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/time.h"

namespace zerv {

inline void writeJson(JsonWriter& w, const Time& t) { w.value(formatRFC3339(t)); }

// The public user record embedded as author and member in many answers.
struct User {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  std::string PublicKey;
  std::string AvatarURL;
  bool IsOwner = false;
  std::string LastIP;     // never written to JSON
  std::string InvitedBy;  // omitted when empty
  Time CreatedAt;
};
void writeJson(JsonWriter& w, const User& u);

struct Role {
  std::string ID;
  std::string Name;
  int64_t Permissions = 0;
  int64_t Position = 0;
  Time CreatedAt;
};
void writeJson(JsonWriter& w, const Role& r);

struct AuditLogEntry {
  std::string ID;
  std::string UserID;
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  std::string Details;   // a JSON object as text
  Time CreatedAt;
  std::string Username;  // omitted when empty (filled when listing)
  std::string AvatarURL; // omitted when empty
};
void writeJson(JsonWriter& w, const AuditLogEntry& e);

struct Channel {
  std::string ID;
  std::string Name;
  std::string Topic;
  std::string Type = "text";
  int64_t Position = 0;
  std::optional<std::string> CategoryID;  // always written; null when none
  Time CreatedAt;
};
void writeJson(JsonWriter& w, const Channel& c);

struct ChannelCategory {
  std::string ID;
  std::string Name;
  std::string Color = "#555555";
  int64_t Position = 0;
  Time CreatedAt;
};
void writeJson(JsonWriter& w, const ChannelCategory& c);

struct Attachment {
  std::string ID;
  std::string MessageID;
  std::string Filename;
  std::string MimeType;
  int64_t Size = 0;
  std::string URL;
  std::string Filepath;  // never written to JSON
};
void writeJson(JsonWriter& w, const Attachment& a);

struct Reaction {
  std::string MessageID;
  std::string Emoji;
  int64_t Count = 0;
  std::vector<std::string> UserIDs;
};
void writeJson(JsonWriter& w, const Reaction& r);

struct Message {
  std::string ID;
  std::string ChannelID;
  std::string UserID;
  std::string Content;
  std::optional<std::string> ReplyToID;  // omitted when none
  Time CreatedAt;
  std::optional<Time> UpdatedAt;         // omitted when never edited
  std::optional<User> Author;            // omitted when absent
  std::shared_ptr<Message> ReplyTo;      // omitted when absent (short copy)
  bool IsPinned = false;
  std::optional<std::string> PinnedBy;   // omitted when none
  bool IsHidden = false;
  std::optional<std::string> HiddenBy;   // omitted when none
  int64_t HiddenByPosition = 0;
  std::string ChannelName;               // omitted when empty
  std::vector<Attachment> Attachments;   // omitted when empty
  std::vector<Reaction> Reactions;       // omitted when empty
};
void writeJson(JsonWriter& w, const Message& m);

}  // namespace zerv
