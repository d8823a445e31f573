/*
 * Writes the shared records as JSON objects, with one writeJson overload per type. A message nests
 * its author, attachments, reactions and the message it replies to, so a change to the output of
 * User, Attachment or Reaction also changes that of messages.
 */
#include "models/models.h"

namespace zerv {

// A new field of User reaches the output only once it is named here, which is also what keeps
// LastIP out.
void writeJson(JsonWriter& w, const User& u) {
  w.beginObject()
      .member("id", u.ID)
      .member("username", u.Username)
      .member("display_name", u.DisplayName)
      .member("public_key", u.PublicKey)
      .member("avatar_url", u.AvatarURL)
      .member("is_owner", u.IsOwner);
  // The chain breaks off for the test, so that the optional key still comes before created_at.
  if (!u.InvitedBy.empty()) w.member("invited_by", u.InvitedBy);
  w.member("created_at", u.CreatedAt).endObject();
}

void writeJson(JsonWriter& w, const Role& r) {
  w.beginObject()
      .member("id", r.ID)
      .member("name", r.Name)
      .member("permissions", r.Permissions)
      .member("position", r.Position)
      .member("created_at", r.CreatedAt)
      .endObject();
}

// Details is handed over as a std::string like its neighbours, not as a parsed object.
void writeJson(JsonWriter& w, const AuditLogEntry& e) {
  w.beginObject()
      .member("id", e.ID)
      .member("user_id", e.UserID)
      .member("action", e.Action)
      .member("target_type", e.TargetType)
      .member("target_id", e.TargetID)
      .member("details", e.Details)
      .member("created_at", e.CreatedAt);
  if (!e.Username.empty()) w.member("username", e.Username);
  if (!e.AvatarURL.empty()) w.member("avatar_url", e.AvatarURL);
  w.endObject();
}

// CategoryID is passed as the optional itself, not dereferenced, so the key is written for a
// channel without a category too.
void writeJson(JsonWriter& w, const Channel& c) {
  w.beginObject()
      .member("id", c.ID)
      .member("name", c.Name)
      .member("topic", c.Topic)
      .member("type", c.Type)
      .member("position", c.Position)
      .member("category_id", c.CategoryID)
      .member("created_at", c.CreatedAt)
      .endObject();
}

void writeJson(JsonWriter& w, const ChannelCategory& c) {
  w.beginObject()
      .member("id", c.ID)
      .member("name", c.Name)
      .member("color", c.Color)
      .member("position", c.Position)
      .member("created_at", c.CreatedAt)
      .endObject();
}

void writeJson(JsonWriter& w, const Attachment& a) {
  w.beginObject()
      .member("id", a.ID)
      .member("message_id", a.MessageID)
      .member("filename", a.Filename)
      .member("mime_type", a.MimeType)
      .member("size", a.Size)
      .member("url", a.URL)
      .endObject();
}

// Count is written as stored and not derived from UserIDs, so whoever fills the record must keep
// the two in step.
void writeJson(JsonWriter& w, const Reaction& r) {
  w.beginObject()
      .member("message_id", r.MessageID)
      .member("emoji", r.Emoji)
      .member("count", r.Count)
      .member("user_ids", r.UserIDs)
      .endObject();
}

void writeJson(JsonWriter& w, const Message& m) {
  w.beginObject()
      .member("id", m.ID)
      .member("channel_id", m.ChannelID)
      .member("user_id", m.UserID)
      .member("content", m.Content);
  // An unset optional and one holding an empty string both mean no reply, so an empty id is never
  // written.
  if (m.ReplyToID && !m.ReplyToID->empty()) w.member("reply_to_id", *m.ReplyToID);
  w.member("created_at", m.CreatedAt);
  if (m.UpdatedAt) w.member("updated_at", *m.UpdatedAt);
  if (m.Author) w.member("author", *m.Author);
  // This leads back into the same function for the inner message, so the ReplyTo pointers must
  // never form a cycle.
  if (m.ReplyTo) w.member("reply_to", *m.ReplyTo);
  w.member("is_pinned", m.IsPinned);
  if (m.PinnedBy && !m.PinnedBy->empty()) w.member("pinned_by", *m.PinnedBy);
  w.member("is_hidden", m.IsHidden);
  if (m.HiddenBy && !m.HiddenBy->empty()) w.member("hidden_by", *m.HiddenBy);
  w.member("hidden_by_position", m.HiddenByPosition);
  if (!m.ChannelName.empty()) w.member("channel_name", m.ChannelName);
  if (!m.Attachments.empty()) w.member("attachments", m.Attachments);
  if (!m.Reactions.empty()) w.member("reactions", m.Reactions);
  w.endObject();
}

}  // namespace zerv
