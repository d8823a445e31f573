// Game-server rows: the instances and the status kept in step with their containers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "util/json.h"
#include "util/result.h"
#include "util/time.h"

namespace zerv {

struct GameServerInstance {
  std::string ID;
  std::string Name;
  std::string Status = "stopped";
  std::string ContainerID;  // omitted when empty
  std::string CreatorID;
  Time CreatedAt;
  std::string ErrorMsg;  // omitted when empty
};
void writeJson(JsonWriter& w, const GameServerInstance& g);

class GameServerQueries {
 public:
  explicit GameServerQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, name, status, container_id, creator_id and error_msg.
  Status Create(const GameServerInstance& g) const;
  // Oldest created_at first.
  Result<std::vector<GameServerInstance>> GetAll() const;
  // A missing row is a NotFound error.
  Result<GameServerInstance> GetByID(const std::string& id) const;
  Status UpdateStatus(const std::string& id, const std::string& status,
                      const std::string& containerID, const std::string& errorMsg) const;
  // Switches the row to "starting" (clearing container and error) unless it is
  // already running or starting: true when this call made the switch.
  Result<bool> MarkStarting(const std::string& id) const;
  Status Delete(const std::string& id) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
