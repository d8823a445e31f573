#include "handlers/deps.h"

#include "ws/hub.h"

namespace zerv {

Deps::Deps(std::shared_ptr<db::DB> db) : DB(std::move(db)) {}

Deps::~Deps() = default;

// Events go out after the commit of the rows they speak of: inside a write
// batch that is later than the handler's return.
void Deps::publish(const ws::EventBytes& ev) {
  if (Hub && ev) DB->afterCommit([hub = Hub, ev] { hub->Broadcast(ev); });
}

void Deps::publishSoon(const ws::EventBytes& ev) {
  if (Hub && ev) DB->afterCommit([hub = Hub, ev] { hub->BroadcastSoon(ev); });
}

void Deps::publishToUser(const std::string& userID, const ws::EventBytes& ev) {
  if (Hub && ev) DB->afterCommit([hub = Hub, userID, ev] { hub->BroadcastToUser(userID, ev); });
}

}  // namespace zerv
