#include "handlers/deps.h"

#include "ws/hub.h"

namespace zerv {

Deps::Deps(std::shared_ptr<db::DB> db) : DB(std::move(db)) {}

Deps::~Deps() = default;

void Deps::publish(const ws::EventBytes& ev) {
  if (Hub && ev) Hub->Broadcast(ev);
}

void Deps::publishSoon(const ws::EventBytes& ev) {
  if (Hub && ev) Hub->BroadcastSoon(ev);
}

void Deps::publishToUser(const std::string& userID, const ws::EventBytes& ev) {
  if (Hub && ev) Hub->BroadcastToUser(userID, ev);
}

}  // namespace zerv
