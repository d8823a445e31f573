// A WebSocket client connection: the upgrade, then a reader and a writer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/request.h"

namespace zerv::ws {

class Hub;

struct ConnectionOptions {
  size_t readLimit = 131072;
  std::chrono::milliseconds pingInterval{54000};
  std::chrono::milliseconds pongWait{10000};
  std::chrono::milliseconds writeWait{10000};
};

// The takeover a handler answers with once the caller is known: the server
// upgrades the connection and registers a client for `userID`.
std::shared_ptr<Takeover> makeClientTakeover(std::shared_ptr<Hub> hub, std::string userID,
                                             ConnectionOptions opts);

}  // namespace zerv::ws
