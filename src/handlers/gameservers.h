// State of the game-server routes that lives in memory: which game servers
// have an operation under way, and the Docker installation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zerv {

// One operation at a time per game server: a start or restart holds the game
// server from the request until its background task ends, a stop or delete
// for its own run, so two of them never race `docker run` or `docker rm` for
// one container name.
class GameServerLocks {
 public:
  // Held while alive; empty when the game server was taken.
  using Guard = std::shared_ptr<void>;
  // Takes the game server for an operation named `what` ("starting", "stopping",
  // "deleting"); on failure `holder` receives the name of the operation under way.
  Guard tryTake(const std::string& id, const std::string& what, std::string& holder);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> busy_;
};

// The Docker installation, one per process; guarded by its mutex.
struct DockerInstallState {
  std::mutex mu;
  bool running = false;
  bool done = false;
  std::string log;
  std::string error;
};

}  // namespace zerv
