// The log-and-console WebSocket of a running game server: the container's
// output line by line, and console commands from administrators.
#pragma once

#include <memory>
#include <string>

#include "http/request.h"
#include "ws/connection.h"

namespace zerv::gameserver {

class Manager;

// The takeover a handler answers with once the caller and the container are
// known. `admin` decides whether messages from the client run as commands.
std::shared_ptr<Takeover> makeLogTakeover(std::shared_ptr<Manager> mgr, std::string containerID,
                                          std::string gsID, bool admin, ws::ConnectionOptions opts);

}  // namespace zerv::gameserver
