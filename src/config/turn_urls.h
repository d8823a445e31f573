// The TURN relays of [server]: every entry must be a URI a browser accepts in
// an RTCIceServer, and credentials need the relay's shared secret.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace zerv {

// Empty when `url` is a turn: or turns: URI (host, an optional port and an
// optional ?transport=udp or tcp); otherwise what is wrong with it.
std::string turnURLProblem(std::string_view url);

// The fatal start-up line for a TURN set-up that cannot work, or empty text.
std::string turnConfigProblem(const ServerConfig& server);

}  // namespace zerv
