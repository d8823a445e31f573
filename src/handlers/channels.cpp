// Channel and category routes: list, read, create, change, reorder, delete.
// Every change is broadcast; all but reordering leave an audit entry.
#include <boost/describe.hpp>

#include "auth/middleware.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "util/response.h"
#include "util/validate.h"

namespace zerv {

namespace {

// Each changing handler checks in the same order: a signed-in caller (401), the PermManageChannels
// right (403), then the target and the body, and it writes only when these pass. A JSON body is
// decoded into one of the small request structs, and its values are laid over a Channel or
// ChannelCategory, which goes to the query objects held by Deps. After a successful write the
// handler calls publish, which holds the event until the commit. Reading handlers ask for no right
// here, and the channel list comes from the ChannelList memo that two handlers share.
struct createChannelRequest {
  std::string name;
  std::string topic;
  // Empty means "text"; CreateChannel then accepts "text" and "voice" alone.
  std::string type;
  std::optional<std::string> category_id;
};
// Boost.Describe sees only the members named here, so a field added to the struct must be added to
// this list as well.
BOOST_DESCRIBE_STRUCT(createChannelRequest, (), (name, topic, type, category_id))

struct updateChannelRequest {
  // An unset optional means "leave as it is". The struct has no type field, so UpdateChannel keeps
  // the type the channel was created with.
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<int64_t> position;
  std::optional<std::string> category_id;
};
BOOST_DESCRIBE_STRUCT(updateChannelRequest, (), (name, topic, position, category_id))

struct reorderChannelsRequest {
  // Handed to Channels.Reorder in the order sent; an empty list is refused with 400.
  std::vector<std::string> channel_ids;
};
BOOST_DESCRIBE_STRUCT(reorderChannelsRequest, (), (channel_ids))

struct createCategoryRequest {
  std::string name;
  // Empty is replaced by kDefaultColor before the check.
  std::string color;
};
BOOST_DESCRIBE_STRUCT(createCategoryRequest, (), (name, color))

struct updateCategoryRequest {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<int64_t> position;
};
BOOST_DESCRIBE_STRUCT(updateCategoryRequest, (), (name, color, position))

struct reorderCategoriesRequest {
  std::vector<std::string> category_ids;
};
BOOST_DESCRIBE_STRUCT(reorderCategoriesRequest, (), (category_ids))

// {"id": ...}: the payload of the delete events.
struct idPayload {
  std::string id;
};
// Sits in the namespace of idPayload, so argument-dependent lookup can find it. An id of "abc"
// gives {"id":"abc"}.
void writeJson(JsonWriter& w, const idPayload& p) {
  w.beginObject().member("id", p.id).endObject();
}

// Must itself pass validColor, because CreateCategory puts it in before checking the colour.
constexpr std::string_view kDefaultColor = "#555555";

// Names are judged trimmed (1 to 64 bytes) but stored as sent.
bool validName(std::string_view name) {
  // Three spaces trim to size 0 and fail; a 64-byte name with one space on either side passes and
  // is 66 bytes long.
  size_t n = util::trimSpace(name).size();
  return n >= 1 && n <= 64;
}

// "#" and exactly six hexadecimal digits of either case.
bool validColor(std::string_view c) {
  // The size test comes first: it keeps c[0] and substr(1) in range for an empty text. "#a1B2c3"
  // has size 7 and goes on to the digit check, "#abc" has size 4 and stops here.
  if (c.size() != 7 || c[0] != '#') return false;
  for (char ch : c.substr(1)) {
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Shared by the audit entries that record just a name; CreateChannel builds its own because it
// adds the type.
AuditDetails nameDetails(const std::string& name) {
  return AuditDetails{{"name", boost::json::value(name)}};
}

}  // namespace

// ---- channels ----

namespace {
// Fills in status and content type by hand, since the memo keeps only the encoded text. The string
// is const and shared by pointer, so an answer must not alter it.
Response channelListAnswer(std::shared_ptr<const std::string> body) {
  Response res;
  res.status = 200;
  res.contentType = "application/json";
  res.sharedBody = std::move(body);
  return res;
}
}  // namespace

Response Deps::ListChannels(Request&) {
  // The lambda does the database read and the encoding. Its nullopt reports a failed read, which
  // becomes the 500 below.
  auto body = ChannelList.get("", [&]() -> std::optional<std::shared_ptr<const std::string>> {
    auto channels = Channels.List();
    if (!channels) return std::nullopt;
    // Only the body of the util::JSON response is kept; channelListAnswer builds a new response
    // around it.
    return std::make_shared<std::string>(util::JSON(200, *channels).body);
  });
  if (!body) return util::Error(500, "failed to list channels");
  return channelListAnswer(std::move(*body));
}

std::optional<Response> Deps::ListChannelsFromMemory(Request&) {
  // Looks without running a query. A nullopt answer means the list is not in memory, not that
  // something failed.
  auto body = ChannelList.peek("");
  if (!body) return std::nullopt;
  return channelListAnswer(std::move(*body));
}

Response Deps::GetChannel(Request& r) {
  auto ch = Channels.GetByID(std::string(r.pathValue("id")));
  if (!ch) return util::Error(404, "channel not found");
  return util::JSON(200, *ch);
}

Response Deps::CreateChannel(Request& r) {
  // A null caller must be answered before the permission check, which dereferences the pointer.
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  createChannelRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (!validName(req.name)) return util::Error(400, "channel name must be 1-64 characters");
  if (req.type.empty()) req.type = "text";
  if (req.type != "text" && req.type != "voice")
    return util::Error(400, "type must be 'text' or 'voice'");

  Channel ch;
  // An absent, null or empty category_id creates the channel without a category; another value
  // must name an existing one.
  if (req.category_id && !req.category_id->empty()) {
    if (!Categories.GetByID(*req.category_id)) return util::Error(400, "category not found");
    ch.CategoryID = req.category_id;
  }
  ch.ID = newUUID();
  ch.Name = req.name;
  ch.Topic = req.topic;
  ch.Type = req.type;
  ch.Position = Channels.NextPosition();
  if (!Channels.Create(ch)) return util::Error(500, "failed to create channel");
  // Reads the row back so that the event and the answer show it as stored. If the read gives
  // nothing, the values built above are used and the request still succeeds.
  if (auto stored = Channels.GetByID(ch.ID)) ch = std::move(*stored);

  publish(ws::NewEvent("channel.create", ch));
  logAudit(
      caller->ID, "channel.create", "channel", ch.ID,
      AuditDetails{{"name", boost::json::value(ch.Name)}, {"type", boost::json::value(ch.Type)}});
  return util::JSON(201, ch);
}

Response Deps::UpdateChannel(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  auto found = Channels.GetByID(std::string(r.pathValue("id")));
  if (!found) return util::Error(404, "channel not found");
  // The edits go to this local copy, so a 400 further down leaves the stored channel untouched. A
  // body with only a topic changes the topic and writes the other fields back as read.
  Channel ch = std::move(*found);
  updateChannelRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");

  if (req.name) {
    if (!validName(*req.name)) return util::Error(400, "channel name must be 1-64 characters");
    ch.Name = *req.name;
  }
  if (req.topic) ch.Topic = *req.topic;
  if (req.position) ch.Position = *req.position;
  // Absent or null leaves the category; an empty text clears it.
  if (req.category_id) {
    if (req.category_id->empty()) {
      ch.CategoryID.reset();
    } else {
      // Checked before the write, so an unknown category gives a 400 and not a failed update.
      if (!Categories.GetByID(*req.category_id)) return util::Error(400, "category not found");
      ch.CategoryID = req.category_id;
    }
  }
  if (!Channels.Update(ch)) return util::Error(500, "failed to update channel");

  publish(ws::NewEvent("channel.update", ch));
  logAudit(caller->ID, "channel.update", "channel", ch.ID, nameDetails(ch.Name));
  return util::JSON(200, ch);
}

Response Deps::ReorderChannels(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  reorderChannelsRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.channel_ids.empty()) return util::Error(400, "channel_ids required");
  // The whole list is checked before anything is written: one unknown id refuses the request with
  // no channel moved.
  for (const auto& id : req.channel_ids) {
    if (!Channels.GetByID(id)) return util::Error(400, "channel not found: " + id);
  }
  if (!Channels.Reorder(req.channel_ids)) return util::Error(500, "failed to reorder channels");

  for (const auto& id : req.channel_ids) {
    // Read again because the copies from before the reorder hold old positions. One event goes out
    // per list entry, and an id that can no longer be read is skipped.
    if (auto ch = Channels.GetByID(id)) publish(ws::NewEvent("channel.update", *ch));
  }
  // The answer is the full list, including channels the request did not name, read directly and
  // not through the ChannelList memo.
  auto channels = Channels.List();
  if (!channels) return util::Error(500, "failed to list channels");
  return util::JSON(200, *channels);
}

Response Deps::DeleteChannel(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  std::string id(r.pathValue("id"));
  // Only for the audit entry: a missing channel still deletes "successfully".
  std::string name;
  // Must come before the delete, which takes the name with it. For an unknown id the name stays
  // empty, and the event and audit entry still go out.
  if (auto ch = Channels.GetByID(id)) name = ch->Name;

  // Messages, attachment rows, reactions and webhooks go by cascade; the
  // attachment files stay on disk and keep counting towards storage.
  if (!Channels.Delete(id)) return util::Error(500, "failed to delete channel");

  publish(ws::NewEvent("channel.delete", idPayload{id}));
  logAudit(caller->ID, "channel.delete", "channel", id, nameDetails(name));
  return util::OK();
}

// ---- categories ----

Response Deps::ListCategories(Request&) {
  auto cats = Categories.List();
  if (!cats) return util::Error(500, "failed to list categories");
  return util::JSON(200, *cats);
}

Response Deps::CreateCategory(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  createCategoryRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (!validName(req.name)) return util::Error(400, "category name must be 1-64 characters");
  // The default goes in before validColor runs, so an empty colour is accepted here.
  if (req.color.empty()) req.color = kDefaultColor;
  if (!validColor(req.color)) return util::Error(400, "color must be hex #RRGGBB");

  ChannelCategory cat;
  cat.ID = newUUID();
  cat.Name = req.name;
  cat.Color = req.color;
  cat.Position = Categories.NextPosition();
  if (!Categories.Create(cat)) return util::Error(500, "failed to create category");
  // Read back for the same reason as in CreateChannel, with the same fallback to the values built
  // above.
  if (auto stored = Categories.GetByID(cat.ID)) cat = std::move(*stored);

  publish(ws::NewEvent("category.create", cat));
  logAudit(caller->ID, "category.create", "category", cat.ID, nameDetails(cat.Name));
  return util::JSON(201, cat);
}

Response Deps::UpdateCategory(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  auto found = Categories.GetByID(std::string(r.pathValue("id")));
  if (!found) return util::Error(404, "category not found");
  // Works like UpdateChannel: unset fields keep the values just read, and nothing is written until
  // the checks have passed.
  ChannelCategory cat = std::move(*found);
  updateCategoryRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");

  if (req.name) {
    if (!validName(*req.name)) return util::Error(400, "category name must be 1-64 characters");
    cat.Name = *req.name;
  }
  if (req.color) {
    // Unlike on creation, an empty colour is refused here, since its size is 0 and not 7; leaving
    // the field out keeps the old colour.
    if (!validColor(*req.color)) return util::Error(400, "color must be hex #RRGGBB");
    cat.Color = *req.color;
  }
  if (req.position) cat.Position = *req.position;
  if (!Categories.Update(cat)) return util::Error(500, "failed to update category");

  publish(ws::NewEvent("category.update", cat));
  logAudit(caller->ID, "category.update", "category", cat.ID, nameDetails(cat.Name));
  return util::JSON(200, cat);
}

Response Deps::ReorderCategories(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  reorderCategoriesRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.category_ids.empty()) return util::Error(400, "category_ids required");
  // As with channels, one unknown id stops the request before the write.
  for (const auto& id : req.category_ids) {
    if (!Categories.GetByID(id)) return util::Error(400, "category not found: " + id);
  }
  if (!Categories.Reorder(req.category_ids))
    return util::Error(500, "failed to reorder categories");

  for (const auto& id : req.category_ids) {
    // Sends the ordinary update event with the position read after the reorder, so a reorder has
    // no event type of its own.
    if (auto cat = Categories.GetByID(id)) publish(ws::NewEvent("category.update", *cat));
  }
  auto cats = Categories.List();
  if (!cats) return util::Error(500, "failed to list categories");
  return util::JSON(200, *cats);
}

Response Deps::DeleteCategory(Request& r) {
  const ContextUser* caller = auth::GetUser(r);
  if (!caller) return util::Error(401, "unauthorized");
  if (!requirePermission(*caller, PermManageChannels))
    return util::Error(403, "insufficient permissions");
  // Unlike DeleteChannel, a missing category is a 404. The record found here also supplies the id
  // and name for the event and audit entry once the row is gone.
  auto found = Categories.GetByID(std::string(r.pathValue("id")));
  if (!found) return util::Error(404, "category not found");

  // Its channels stay, without a category (set null by the database); no
  // event is sent for them.
  if (!Categories.Delete(found->ID)) return util::Error(500, "failed to delete category");

  publish(ws::NewEvent("category.delete", idPayload{found->ID}));
  logAudit(caller->ID, "category.delete", "category", found->ID, nameDetails(found->Name));
  return util::OK();
}

}  // namespace zerv
