// A WebSocket client connection: the upgrade, then a reader and a writer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/request.h"

namespace zerv::ws {

class Hub;

class ConnectionSlot;

struct ConnectionOptions {
  size_t readLimit = 131072;
  std::chrono::milliseconds pingInterval{54000};
  std::chrono::milliseconds pongWait{10000};
  std::chrono::milliseconds writeWait{10000};
  // Connections one user may hold at once (0: no bound).
  size_t maxPerUser = 16;
};

// The takeover a handler answers with once the caller is known: the server
// upgrades the connection and registers a client for `userID`, which holds
// `slot` (Hub::ReserveConnection) until it ends.
std::shared_ptr<Takeover> makeClientTakeover(std::shared_ptr<Hub> hub, std::string userID,
                                             ConnectionOptions opts,
                                             std::shared_ptr<ConnectionSlot> slot);

}  // namespace zerv::ws
