// What a connected client sends: typing, voice membership and mute, screen
// share, and signalling relayed to other users. Free of any socket code so
// it can be tested with in-process clients.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ws/events.h"

namespace zerv::ws {

class Hub;

// Where published events go; the connection code supplies one that never
// blocks its network thread.
struct Publisher {
  virtual ~Publisher() = default;
  virtual void broadcast(EventBytes ev) = 0;
  virtual void toUser(const std::string& userID, const EventBytes& ev) = 0;
};

// Parses one client message {"type": text, "payload": any}; nullopt when it
// is not valid JSON of that form (such messages are dropped silently).
struct IncomingEvent {
  std::string type;
  boost::json::value payload;
  bool hasPayload = false;  // an absent payload does not decode into any record
};
std::optional<IncomingEvent> parseIncoming(std::string_view text);

// Handles one client-sent event for `senderID`.
void handleEvent(Hub& hub, Publisher& out, const std::string& senderID, const IncomingEvent& ev);

// "voice.state" {"channel_id", "users" (null when nobody is left), <who>: userID}
// where <who> is "joined" or "left".
EventBytes voiceStateEvent(const std::string& channel,
                           const std::optional<std::vector<std::string>>& users,
                           std::string_view who, const std::string& userID);

// Relay building blocks: the payload object with "from" set to the sender,
// members in ascending key order and numbers as 64-bit floats.
EventBytes encodeRelay(std::string_view type, const boost::json::object& payload,
                       const std::string& senderID);

}  // namespace zerv::ws
