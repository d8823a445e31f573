/*
 * Turns the text a connected client sends into an event and acts on it. The event's type picks
 * either a handler that knows its fields or a relay that passes the payload on to the users it
 * names. Handlers that read a payload decode it first and drop the event silently if a field has
 * the wrong type; those for voice membership and screen share then update the hub before
 * publishing. The sender's id comes from the caller and not from the payload, so outgoing events
 * carry the connection's own user.
 */
#include "ws/client.h"

#include <array>

#include "util/log.h"
#include "ws/hub.h"

namespace zerv::ws {

namespace {

// Being listed here is all a type needs to be relayed to the single user in "to"; the other
// members are passed on unchecked. Types with their own branch in handleEvent are tested first, so
// listing one here as well has no effect.
constexpr std::array kRelayToOne = {
    "call.ring",      "call.offer",        "call.answer",       "call.accept",
    "call.decline",   "call.hangup",       "call.ice",          "voice.offer",
    "voice.answer",   "voice.ice",         "screen.watch",      "file.request",
    "file.offer",     "file.accept",       "file.reject",       "file.ack",
    "file.chunk",     "file.ice",          "file.resume",       "file.cancel",
    "file.complete",  "transfer.ready",    "transfer.progress", "transfer.complete",
    "transfer.error", "dm.message.delete",
};
constexpr std::array kRelayToList = {"group.key", "group.message"};

template <size_t N>
bool contains(const std::array<const char*, N>& set, std::string_view t) {
  for (const char* s : set)
    if (t == s) return true;
  return false;
}

// Reads an optional member of the given kind; false when present with another type.
bool readString(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out.assign(it->value().get_string().data(), it->value().get_string().size());
  return true;
}
bool readBool(const boost::json::object& o, std::string_view key, bool& out) {
  // A missing or null member succeeds and leaves `out` alone, so the caller's initial value is the
  // default: voice.mute with {"muted": true} gives deafened = false.
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().get_bool();
  return true;
}

// A payload decodes into a record when it is an object (or null) whose
// known members have the right types; other members are ignored.
const boost::json::object* asObject(const IncomingEvent& ev, const boost::json::object& empty) {
  // The payload field is null by default, so only the flag tells an absent payload, which drops a
  // voice.mute, from an explicit null, which reads as an empty object and broadcasts both flags as
  // false.
  if (!ev.hasPayload) return nullptr;
  if (ev.payload.is_null()) return &empty;
  return ev.payload.is_object() ? &ev.payload.get_object() : nullptr;
}

// Rebuilds arrays and objects recursively so that integers at any depth become doubles; other
// scalars are copied as they are. Integers beyond 2^53 can be rounded: 9007199254740993 becomes
// 9007199254740992.
boost::json::value toFloats(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::array: {
      boost::json::array a;
      a.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) a.push_back(toFloats(e));
      return a;
    }
    case boost::json::kind::object: {
      boost::json::object o;
      for (const auto& kv : v.get_object()) o[kv.key()] = toFloats(kv.value());
      return o;
    }
    default:
      return v;
  }
}

}  // namespace

// `who` is a member's name, not its value: "left" with user "u1" ends the event in "left":"u1".
EventBytes voiceStateEvent(const std::string& channel,
                           const std::optional<std::vector<std::string>>& users,
                           std::string_view who, const std::string& userID) {
  std::string p;
  JsonWriter w(p);
  w.beginObject()
      .member("channel_id", channel)
      .member("users", users)
      .member(who, userID)
      .endObject();
  return NewRawEvent("voice.state", p);
}

std::optional<IncomingEvent> parseIncoming(std::string_view text) {
  auto v = parseFirstValue(text);
  if (!v || !v->is_object()) return std::nullopt;
  IncomingEvent ev;
  const auto& o = v->get_object();
  // A missing or null type passes as an empty string and ends in handleEvent's unknown-type log;
  // only a type of another kind rejects the message.
  if (!readString(o, "type", ev.type)) return std::nullopt;
  if (auto it = o.find("payload"); it != o.end()) {
    ev.payload = it->value();
    ev.hasPayload = true;
  }
  return ev;
}

EventBytes encodeRelay(std::string_view type, const boost::json::object& payload,
                       const std::string& senderID) {
  boost::json::value copy = toFloats(payload);
  // Set after the copy so that it replaces any "from" the client supplied. "to" stays in, so
  // recipients of a list see the whole list.
  copy.get_object()["from"] = senderID;
  std::string p;
  JsonWriter(p).value(copy);
  return NewRawEvent(type, p);
}

void handleEvent(Hub& hub, Publisher& out, const std::string& sender, const IncomingEvent& ev) {
  // Static because asObject returns a pointer to it for a null payload.
  static const boost::json::object kEmpty;
  const std::string& t = ev.type;

  if (t == "typing.start") {
    auto* o = asObject(ev, kEmpty);
    std::string channel, username, ignored;
    // The client's user_id is checked for its type only; the event carries `sender` instead.
    if (!o || !readString(*o, "channel_id", channel) || !readString(*o, "username", username) ||
        !readString(*o, "user_id", ignored))
      return;
    std::string p;
    JsonWriter(p)
        .beginObject()
        .member("channel_id", channel)
        .member("user_id", sender)
        .member("username", username)
        .endObject();
    out.broadcast(NewRawEvent("typing.start", p));
  } else if (t == "voice.join") {
    auto* o = asObject(ev, kEmpty);
    std::string channel;
    if (!o || !readString(*o, "channel_id", channel) || channel.empty()) return;
    auto users = hub.VoiceJoin(channel, sender);
    out.broadcast(voiceStateEvent(channel, users, "joined", sender));
  } else if (t == "voice.leave") {
    // The payload is not consulted; the channel comes from the hub, and an empty one means there
    // is no departure to announce.
    auto left = hub.VoiceLeave(sender);
    if (left.channelID.empty()) return;
    out.broadcast(voiceStateEvent(left.channelID, left.users, "left", sender));
  } else if (t == "voice.mute") {
    auto* o = asObject(ev, kEmpty);
    bool muted = false, deafened = false;
    if (!o || !readBool(*o, "muted", muted) || !readBool(*o, "deafened", deafened)) return;
    std::string p;
    JsonWriter(p)
        .beginObject()
        .member("user_id", sender)
        .member("muted", muted)
        .member("deafened", deafened)
        .endObject();
    out.broadcast(NewRawEvent("voice.mute", p));
  } else if (t == "screen.share") {
    auto* o = asObject(ev, kEmpty);
    std::string channel;
    bool sharing = false;
    if (!o || !readString(*o, "channel_id", channel) || !readBool(*o, "sharing", sharing) ||
        channel.empty())
      return;
    hub.SetScreenShare(sender, channel, sharing);
    std::string p;
    JsonWriter(p)
        .beginObject()
        .member("channel_id", channel)
        .member("user_id", sender)
        .member("sharing", sharing)
        .endObject();
    out.broadcast(NewRawEvent("screen.share", p));
  } else if (contains(kRelayToOne, t)) {
    if (!ev.payload.is_object()) return;
    const auto& o = ev.payload.get_object();
    auto it = o.find("to");
    if (it == o.end() || !it->value().is_string() || it->value().get_string().empty()) return;
    std::string to(it->value().get_string());
    out.toUser(to, encodeRelay(t, o, sender));
  } else if (contains(kRelayToList, t)) {
    if (!ev.payload.is_object()) return;
    const auto& o = ev.payload.get_object();
    auto it = o.find("to");
    if (it == o.end() || !it->value().is_array() || it->value().get_array().empty()) return;
    std::vector<std::string> to;
    // Ids are collected before anything is sent, so one entry that is not a string drops the
    // message for everybody. Repeats are kept: ["a","b","a"] sends to "a" twice.
    for (const auto& e : it->value().get_array()) {
      if (!e.is_string()) return;
      to.emplace_back(e.get_string());
    }
    auto bytes = encodeRelay(t, o, sender);
    for (const auto& id : to) out.toUser(id, bytes);
  } else {
    logf("ws: unknown event type: {}", logSafe(t));
  }
}

}  // namespace zerv::ws
