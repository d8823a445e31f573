// Message routes: history, posting, editing, deleting, reactions, pins and
// moderator hiding. Every change is broadcast; moderating actions on other
// members' messages are checked against the role hierarchy and audited.
#include <boost/describe.hpp>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "auth/middleware.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "util/log.h"
#include "util/response.h"
#include "util/validate.h"

namespace zerv {

namespace {

namespace fs = std::filesystem;

// One file named in the body of a post. CreateMessage turns each entry into an Attachment row of
// its own, after the message row exists.
struct attachmentRequest {
  std::string filename;
  std::string url;
  std::string mime_type;
  int64_t size = 0;
};
// Boost.Describe reflects only the members listed here, so a field added to the struct must be
// added to this list too. The same holds for the request types below.
BOOST_DESCRIBE_STRUCT(attachmentRequest, (), (filename, url, mime_type, size))

struct createMessageRequest {
  std::string content;
  std::vector<attachmentRequest> attachments;
  // Absent and empty both mean that the message is not a reply.
  std::optional<std::string> reply_to_id;
};
BOOST_DESCRIBE_STRUCT(createMessageRequest, (), (content, attachments, reply_to_id))

struct updateMessageRequest {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(updateMessageRequest, (), (content))

struct pinMessageRequest {
  bool pinned = false;
};
BOOST_DESCRIBE_STRUCT(pinMessageRequest, (), (pinned))

struct hideMessageRequest {
  bool hidden = false;
};
BOOST_DESCRIBE_STRUCT(hideMessageRequest, (), (hidden))

struct toggleReactionRequest {
  std::string emoji;
};
BOOST_DESCRIBE_STRUCT(toggleReactionRequest, (), (emoji))

// ---- event payloads and answers (members in the order clients expect) ----

struct idPayload {
  std::string id;
};
void writeJson(JsonWriter& w, const idPayload& p) {
  w.beginObject().member("id", p.id).endObject();
}

// Carries the whole new text rather than a difference, so a client can replace what it shows
// without fetching the message again.
struct editPayload {
  std::string id, content;
};
void writeJson(JsonWriter& w, const editPayload& p) {
  w.beginObject().member("id", p.id).member("content", p.content).endObject();
}

// Serves both "message.pin" and "message.unpin"; pinnedBy is the caller in either case, so on an
// unpin it names who removed the pin.
struct pinPayload {
  std::string id, channelID;
  bool isPinned;
  std::string pinnedBy;
};
void writeJson(JsonWriter& w, const pinPayload& p) {
  w.beginObject()
      .member("id", p.id)
      .member("channel_id", p.channelID)
      .member("is_pinned", p.isPinned)
      .member("pinned_by", p.pinnedBy)
      .endObject();
}

// Hiding and unhiding share the one event name "message.hide", so isHidden is what tells them
// apart. hiddenByPosition is the same rank that HideMessage stores with the message.
struct hidePayload {
  std::string id, channelID;
  bool isHidden;
  int64_t hiddenByPosition;
};
void writeJson(JsonWriter& w, const hidePayload& p) {
  w.beginObject()
      .member("id", p.id)
      .member("channel_id", p.channelID)
      .member("is_hidden", p.isHidden)
      .member("hidden_by_position", p.hiddenByPosition)
      .endObject();
}

// Adding and removing send the same members; the event name alone says which of the two happened.
struct reactionPayload {
  std::string messageID, userID, emoji;
};
void writeJson(JsonWriter& w, const reactionPayload& p) {
  w.beginObject()
      .member("message_id", p.messageID)
      .member("user_id", p.userID)
      .member("emoji", p.emoji)
      .endObject();
}

// {"status": "ok", <flag>: value}
struct flagAnswer {
  // A view, not a copy: the text must outlive the answer. The callers below pass string literals.
  std::string_view flag;
  bool value;
};
// The flag's name becomes the key: flagAnswer{"is_pinned", true} is written as
// {"status":"ok","is_pinned":true}.
void writeJson(JsonWriter& w, const flagAnswer& a) {
  w.beginObject().member("status", "ok").member(a.flag, a.value).endObject();
}

// ---- rules ----

constexpr size_t kMaxContent = 4000;
// Counted in bytes, not in visible symbols: a plain thumbs up already takes 4 of the 64, and emoji
// joined from several code points take more.
constexpr size_t kMaxEmoji = 64;
// The largest signed 32-bit value, held in 64 bits like the positions it stands in for.
constexpr int64_t kNoRolePosition = 2147483647;
// Matched byte for byte against the request, so a thumb followed by a skin tone modifier (8 bytes
// instead of 4) equals neither constant and excludes nothing.
constexpr std::string_view kThumbsUp = "\xF0\x9F\x91\x8D";    // U+1F44D
constexpr std::string_view kThumbsDown = "\xF0\x9F\x91\x8E";  // U+1F44E

// Empty when acceptable, else the message for the client. A message that
// carries files may have no text, but never more than any other message.
std::string_view contentError(std::string_view content, bool hasAttachments = false) {
  // Trimming serves only this test; the text is stored with its surrounding whitespace.
  if (!hasAttachments && util::trimSpace(content).empty()) return "message cannot be empty";
  // size() counts UTF-8 bytes, so 1000 emoji of four bytes each just fit and one more character is
  // refused.
  if (content.size() > kMaxContent) return "message must be at most 4000 characters";
  return {};
}

// A decimal integer with an optional sign, nothing else; nullopt otherwise.
std::optional<int64_t> parseInt(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus, so a single leading plus is taken off by
  // hand: "+25" is read as 25.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Catches the empty string, a lone "+", and a second plus as in "++5".
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: "12a" parses as 12 without an error but stops before the end, while a
  // number too large for int64_t reaches the end and reports an error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The caller's rank for hide decisions; an unreadable rank counts as no role.
int64_t rankOf(const RoleQueries& roles, const ContextUser& caller) {
  // A failed lookup does not fail the request here; ListMessages and HideMessage both carry on
  // with the fallback rank.
  auto p = roles.GetHighestPosition(caller.ID, caller.IsOwner);
  return p ? *p : kNoRolePosition;
}

// Attaches the attachments and reactions of every message with one batched
// query each. A failed lookup only leaves its lists out.
// False when a lookup failed (the messages then go out without those parts).
bool fillAttachmentsAndReactions(const AttachmentQueries& attachments,
                                 const ReactionQueries& reactions, std::vector<Message>& msgs) {
  // An empty page needs no queries and counts as complete, so ListMessages may remember it.
  if (msgs.empty()) return true;
  std::vector<std::string> ids;
  ids.reserve(msgs.size());
  for (const auto& m : msgs) ids.push_back(m.ID);
  auto atts = attachments.ListByMessageIDs(ids);
  auto reacts = reactions.ListByMessageIDs(ids);
  // Lists are moved out of the lookup results, not copied, which relies on each message ID
  // occurring once in msgs. A message without an entry keeps the lists it came with.
  for (auto& m : msgs) {
    if (atts) {
      if (auto it = atts->find(m.ID); it != atts->end()) m.Attachments = std::move(it->second);
    }
    if (reacts) {
      if (auto it = reacts->find(m.ID); it != reacts->end()) m.Reactions = std::move(it->second);
    }
  }
  // ListMessages uses this to decide whether the page may be remembered; ListPinnedMessages
  // ignores it.
  return atts.ok() && reacts.ok();
}

}  // namespace

// Answers with a page of history as finished JSON text. MessagePages is asked first; the callback
// runs the queries, fills in attachments and reactions and writes the text. Everything that shapes
// the page must be part of the key, or one caller could be given a page built for another.
Response Deps::ListMessages(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  // Unknown channels are not looked up: they simply have no history.
  std::string channelID(r.pathValue("id"));
  std::string before = r.queryValue("before");
  // An absent or malformed limit becomes the default page size instead of an error.
  int64_t limit = parseInt(r.queryValue("limit")).value_or(MessageQueries::kDefaultPageSize);

  // Clamped before the key is built, so that all limits which come down to the same page size
  // share one entry.
  const int n = MessageQueries::ClampLimit(limit);
  const int64_t position = rankOf(Roles, *caller);
  // The page depends on nothing else: the caller's rank decides which hidden
  // messages it shows.
  std::string key = channelID;
  // The line breaks keep neighbouring parts apart: without them, before "1" with size 25 and
  // before "12" with size 5 would both end in "125".
  key.append("\n").append(before).append("\n").append(std::to_string(n));
  key.append("\n").append(std::to_string(position));
  std::shared_ptr<const std::string> partial;  // answered but not remembered
  auto body = MessagePages.get(key, [&]() -> std::optional<std::shared_ptr<const std::string>> {
    auto page = Messages.ListByChannel(channelID, before, n, position);
    // The history query itself failed: partial stays null, so the request ends in the 500 below.
    if (!page) return std::nullopt;
    const bool complete = fillAttachmentsAndReactions(Attachments, Reactions, *page);
    auto out = std::make_shared<std::string>();
    JsonWriter w(*out);
    writeJson(w, *page);
    // Part of the remembered text, so a page from the cache and a fresh one are the same bytes.
    out->push_back('\n');
    // Returning nullopt keeps the incomplete page out of the cache, so a later request tries the
    // lookups again; the text itself leaves through partial and still reaches this caller.
    if (!complete) {
      partial = std::move(out);
      return std::nullopt;
    }
    return out;
  });
  // Tells the two kinds of nullopt apart: with a partial page there is still something to send,
  // without one the request has failed.
  if (!body && partial) body = std::move(partial);
  if (!body) return util::Error(500, "failed to list messages");
  Response res;
  res.status = 200;
  res.contentType = "application/json";
  // The response shares the text with the cache instead of copying it, which is why the string is
  // const from here on.
  res.sharedBody = std::move(*body);
  return res;
}

// Checks everything, the reply target included, before the first write, so a refused request
// stores nothing. The message row comes first, then its attachment rows, which carry its ID; the
// completed message then goes out both as the event and as the answer.
Response Deps::CreateMessage(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  std::string channelID(r.pathValue("id"));
  if (!Channels.GetByID(channelID)) return util::Error(404, "channel not found");
  if (!requirePermission(*caller, PermSendMessages))
    return util::Error(403, "insufficient permissions");
  createMessageRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (auto err = contentError(req.content, !req.attachments.empty()); !err.empty())
    return util::Error(400, err);

  Message m;
  // ID and time are set here rather than read back, so the event and the answer can be built from
  // m after the insert.
  m.ID = newUUID();
  m.ChannelID = channelID;
  m.UserID = caller->ID;
  m.Content = req.content;
  m.CreatedAt = Time::now();

  std::optional<Message> replied;
  if (req.reply_to_id && !req.reply_to_id->empty()) {
    auto target = Messages.GetByID(*req.reply_to_id);
    // A reply must stay within its channel; a target that is missing or lies elsewhere gets the
    // same answer.
    if (!target || target->ChannelID != channelID) return util::Error(400, "invalid reply_to_id");
    replied = std::move(*target);
    m.ReplyToID = req.reply_to_id;
  }
  if (!Messages.Create(m)) return util::Error(500, "failed to create message");

  const size_t prefixLen = AttachmentQueries::kURLPrefix.size();
  for (const auto& in : req.attachments) {
    Attachment a;
    a.ID = newUUID();
    a.MessageID = m.ID;
    a.Filepath = in.url.size() > prefixLen ? in.url.substr(prefixLen) : in.url;
    a.Filename = in.filename;
    a.MimeType = in.mime_type;
    a.Size = in.size;
    // Not a transaction with the message: a failed row only drops that file.
    if (!Attachments.Create(a)) continue;
    // Set after the insert, so it only reaches the event and the answer. Files whose row failed
    // are in neither.
    a.URL = in.url;
    m.Attachments.push_back(std::move(a));
  }

  // The message is already stored, so a failed author lookup must not turn the request into an
  // error.
  if (auto author = Users.GetByID(caller->ID)) m.Author = std::move(*author);
  if (replied) {
    // Only ID, text and author are copied: the quoted message goes out without its own attachments
    // or reply, so quotes never nest more than one level.
    auto copy = std::make_shared<Message>();
    copy->ID = replied->ID;
    copy->Content = replied->Content;
    copy->Author = replied->Author;
    m.ReplyTo = std::move(copy);
  }

  publish(ws::NewEvent("message.new", m));
  return util::JSON(201, m);
}

Response Deps::UpdateMessage(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  std::string id(r.pathValue("id"));
  auto owner = Messages.GetOwnerID(id);
  if (!owner) return util::Error(404, "message not found");
  // Authors need no permission for their own messages; the permission is only looked up for
  // someone else's.
  if (*owner != caller->ID && !requirePermission(*caller, PermManageMessages))
    return util::Error(403, "insufficient permissions");
  updateMessageRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  // Called without the attachment flag, so an edit must leave some text even when the message
  // carries files.
  if (auto err = contentError(req.content); !err.empty()) return util::Error(400, err);
  if (!Messages.Update(id, req.content)) return util::Error(500, "failed to update message");

  publish(ws::NewEvent("message.edit", editPayload{id, req.content}));
  return util::OK();
}

Response Deps::DeleteMessage(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  std::string id(r.pathValue("id"));
  auto owner = Messages.GetOwnerID(id);
  if (!owner) return util::Error(404, "message not found");
  // Decides two things: whether permission and rank are checked, and whether the deletion is
  // audited.
  const bool own = *owner == caller->ID;
  if (!own) {
    if (!requirePermission(*caller, PermManageMessages))
      return util::Error(403, "insufficient permissions");
    if (!canActOn(*caller, *owner))
      return util::Error(403, "cannot delete messages from higher-ranked users");
  }

  // The rows go with the message; their files are removed afterwards.
  auto files = Attachments.ListByMessageID(id);
  // The file list is read before this call because the attachment rows vanish with the message.
  // The files go only after it succeeds, so a failed deletion leaves the message with its files
  // intact.
  if (!Messages.Delete(id)) return util::Error(500, "failed to delete message");
  // A failed listing does not stop the deletion; no files are removed then.
  if (files) {
    std::vector<std::string> paths;
    for (const auto& a : *files) paths.push_back(a.Filepath);
    DeleteAttachmentFiles(paths, "Failed to delete attachment file");
  }

  publish(ws::NewEvent("message.delete", idPayload{id}));
  if (!own) {
    logAudit(caller->ID, "message.delete", "message", id,
             AuditDetails{{"author_id", boost::json::value(*owner)}});
  }
  return util::OK();
}

// Sets or clears the pin according to the body. The permission is needed even for one's own
// message; only the rank check is skipped there.
Response Deps::PinMessage(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageMessages))
    return util::Error(403, "insufficient permissions");
  std::string id(r.pathValue("id"));
  // The whole message is loaded, not just its owner: the author is needed for the rank check, the
  // channel for the event and the audit entry.
  auto msg = Messages.GetByID(id);
  if (!msg) return util::Error(404, "message not found");
  if (msg->UserID != caller->ID && !canActOn(*caller, msg->UserID))
    return util::Error(403, "cannot pin messages from higher-ranked users");
  pinMessageRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (!Messages.SetPinned(id, req.pinned, caller->ID))
    return util::Error(500, "failed to update pin");

  publish(ws::NewEvent(req.pinned ? "message.pin" : "message.unpin",
                       pinPayload{id, msg->ChannelID, req.pinned, caller->ID}));
  logAudit(caller->ID, req.pinned ? "message.pin" : "message.unpin", "message", id,
           AuditDetails{{"channel_id", boost::json::value(msg->ChannelID)}});
  return util::JSON(200, flagAnswer{"is_pinned", req.pinned});
}

// Follows the same checks as PinMessage, then records the caller's rank along with the flag.
// ListMessages hands the reader's rank to the history query, which decides whether that reader
// sees the hidden message.
Response Deps::HideMessage(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageMessages))
    return util::Error(403, "insufficient permissions");
  std::string id(r.pathValue("id"));
  auto msg = Messages.GetByID(id);
  if (!msg) return util::Error(404, "message not found");
  if (msg->UserID != caller->ID && !canActOn(*caller, msg->UserID))
    return util::Error(403, "cannot hide messages from higher-ranked users");
  hideMessageRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");

  const int64_t position = rankOf(Roles, *caller);
  if (!Messages.SetHidden(id, req.hidden, caller->ID, position))
    return util::Error(500, "failed to hide message");

  publish(ws::NewEvent("message.hide", hidePayload{id, msg->ChannelID, req.hidden, position}));
  // Unlike the event, the audit log uses separate names for hiding and unhiding.
  logAudit(caller->ID, req.hidden ? "message.hide" : "message.unhide", "message", id,
           AuditDetails{{"author_id", boost::json::value(msg->UserID)}});
  return util::JSON(200, flagAnswer{"is_hidden", req.hidden});
}

Response Deps::ListPinnedMessages(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermReadContent))
    return util::Error(403, "insufficient permissions");
  auto pinned = Messages.ListPinned(std::string(r.pathValue("id")));
  if (!pinned) return util::Error(500, "failed to list pinned messages");
  // The result can be ignored because nothing is remembered here: a failed lookup affects this one
  // answer only.
  fillAttachmentsAndReactions(Attachments, Reactions, *pinned);
  return util::JSON(200, *pinned);
}

// The same request adds a reaction or takes it back, depending on whether the caller already holds
// it. For example, a member holding thumbs down who sends thumbs up causes "reaction.remove" for
// the old one, then "reaction.add" for the new one.
Response Deps::ToggleReaction(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  toggleReactionRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.emoji.empty() || req.emoji.size() > kMaxEmoji) return util::Error(400, "invalid emoji");
  std::string id(r.pathValue("id"));
  if (!Messages.GetOwnerID(id)) return util::Error(404, "message not found");

  // Two layers: exists says whether the query worked, *exists whether the reaction is there. A
  // failed query must not be taken for "not there".
  auto exists = Reactions.Exists(id, caller->ID, req.emoji);
  if (!exists) return util::Error(500, "failed to check reaction");
  if (*exists) {
    if (!Reactions.Remove(id, caller->ID, req.emoji))
      return util::Error(500, "failed to remove reaction");
    publish(ws::NewEvent("reaction.remove", reactionPayload{id, caller->ID, req.emoji}));
    return util::OK();
  }

  // Thumbs up and thumbs down exclude each other: taking one drops the other.
  std::string_view opposite = req.emoji == kThumbsUp     ? kThumbsDown
                              : req.emoji == kThumbsDown ? kThumbsUp
                                                         : std::string_view{};
  // Empty for every emoji but the two thumbs, which skips the exclusion.
  if (!opposite.empty()) {
    std::string other(opposite);
    auto held = Reactions.Exists(id, caller->ID, other);
    // The event is sent only if the row was really removed. A failure here does not stop the new
    // reaction from being added.
    if (held && *held && Reactions.Remove(id, caller->ID, other)) {
      publish(ws::NewEvent("reaction.remove", reactionPayload{id, caller->ID, other}));
    }
  }
  if (!Reactions.Add(id, caller->ID, req.emoji)) return util::Error(500, "failed to add reaction");
  publish(ws::NewEvent("reaction.add", reactionPayload{id, caller->ID, req.emoji}));
  return util::OK();
}

}  // namespace zerv
