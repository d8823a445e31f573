// Voice state, moderator moves between voice channels, and the ICE servers
// (STUN, TURN with time-limited credentials) that calls connect through.
#include "auth/turn.h"
#include "handlers/deps.h"
#include "handlers/permissions.h"
#include "util/response.h"
#include "ws/client.h"
#include "ws/hub.h"

namespace zerv {

namespace {

// The describe macro below lists the members by name, so a new field has to be added there as
// well.
struct voiceMoveRequest {
  std::string user_id;
  std::string channel_id;
};
BOOST_DESCRIBE_STRUCT(voiceMoveRequest, (), (user_id, channel_id))

}  // namespace

Response Deps::VoiceState(Request&) {
  std::string out;
  JsonWriter w(out);
  w.beginObject()
      .member("channels", Hub->AllVoiceState())
      .member("screen_sharers", Hub->ScreenSharers())
      .endObject();
  return util::RawJSON(200, std::move(out));
}

Response Deps::VoiceMove(Request& r) {
  const ContextUser& caller = *r.user;
  if (!requirePermission(caller, PermKickMembers))
    return util::Error(403, "insufficient permissions");
  voiceMoveRequest req;
  if (!DecodeJSON(r.body, req) || req.user_id.empty() || req.channel_id.empty())
    return util::Error(400, "user_id and channel_id required");
  // The permission check above looks at the caller alone; this one also weighs the target, so it
  // has to wait until user_id is decoded. The hub is not touched until every check has passed.
  if (auto st = canActOn(caller, req.user_id); !st) return util::Error(403, st.message());
  auto ch = Channels.GetByID(req.channel_id);
  if (!ch || ch->Type != "voice") return util::Error(400, "target must be a voice channel");

  // Leaving comes before joining so that listeners see "left" for the old channel, then "joined"
  // for the new one. With an empty channelID there is no channel to announce as left, and the join
  // goes ahead all the same.
  auto left = Hub->VoiceLeave(req.user_id);
  if (!left.channelID.empty())
    publish(ws::voiceStateEvent(left.channelID, left.users, "left", req.user_id));
  auto users = Hub->VoiceJoin(req.channel_id, req.user_id);
  publish(ws::voiceStateEvent(req.channel_id, users, "joined", req.user_id));

  std::string p;
  JsonWriter(p)
      .beginObject()
      .member("channel_id", req.channel_id)
      .member("moved_by", caller.ID)
      .endObject();
  publishToUser(req.user_id, ws::NewRawEvent("voice.move", p));
  return util::OK();
}

// Entries are written only for what is configured: with neither STUN nor TURN set, the answer is
// still 200 with an empty ice_servers array.
Response Deps::IceServers(Request& r) {
  const ContextUser& caller = *r.user;
  std::string out;
  JsonWriter w(out);
  // In the RTCIceServer form, so that a browser takes the list as it is.
  w.beginObject().key("ice_servers").beginArray();
  if (!StunURL.empty())
    w.beginObject().key("urls").beginArray().value(StunURL).endArray().endObject();
  if (!TurnURLs.empty()) {
    // The credential is made for an absolute time in seconds, while the client is told the
    // relative ttl: at second 1000, a ttl of 600 would give 1600 here.
    const int64_t expiresAt = Time::now().sec + auth::kTurnCredentialTTL;
    auto cred = auth::MakeTurnCredential(TurnSecret, caller.ID, expiresAt);
    if (!cred) return util::Error(500, "failed to make TURN credentials");
    w.beginObject()
        .member("urls", TurnURLs)
        .member("username", cred->username)
        .member("credential", cred->credential)
        .member("ttl", auth::kTurnCredentialTTL)
        .endObject();
  }
  w.endArray().endObject();
  Response res = util::RawJSON(200, std::move(out));
  // Credentials expire; a cached answer would hand out stale ones.
  res.setHeader("Cache-Control", "no-store");
  return res;
}

}  // namespace zerv
