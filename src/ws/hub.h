// The event hub: connected clients, presence, voice and screen-share state,
// and the LAN kick timers of users who went offline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ws/events.h"

namespace zerv::ws {

class Hub;

// One connection's bounded send queue. The hub offers events without waiting;
// the connection's writer drains it. Thread-safe.
class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr size_t kQueueSize = 256;

  explicit Client(std::string userID, size_t capacity = kQueueSize);
  virtual ~Client();

  const std::string UserID;

  // Queues the event; false when the queue is full or closed.
  bool offer(EventBytes ev);
  // Takes the oldest queued event, if any.
  std::optional<EventBytes> poll();
  // Appends up to `max` of the oldest queued events to `out` (one lock for
  // the lot); returns how many.
  size_t pollSome(std::vector<EventBytes>& out, size_t max);
  // Closes the queue (the writer then ends the connection). Idempotent.
  void close();
  bool closed() const;
  size_t queued() const;

  // Called (from any thread, never under a hub lock) after an event was
  // queued or the queue was closed, so the writer can wake up.
  void setNotify(std::function<void()> fn);

 private:
  // The hub offers under its lock and wakes the writers after releasing it.
  friend class Hub;
  struct State;
  std::unique_ptr<State> s_;
};

// A place among one user's connections, held from the accepted upgrade
// request until the connection ends; given back when destroyed.
class ConnectionSlot {
 public:
  struct Table;
  ConnectionSlot(std::shared_ptr<Table> table, std::string userID);
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<Table> table_;
  std::string userID_;
};

class Hub {
 public:
  struct Options {
    size_t broadcastQueue = 256;
    std::chrono::milliseconds lanKickDelay{300000};
    // How long a broadcast sent with BroadcastSoon may wait for others.
    std::chrono::milliseconds soonDelay{50};
    // How long a fan-out waits for the network threads to take the previous
    // one's wake-ups (ws/hub_stats.h).
    std::chrono::milliseconds catchUp{200};
  };
  Hub();
  explicit Hub(Options opts);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the loop on its own thread; it runs until the hub is destroyed.
  void Run();

  // Adds the client; returns the users online afterwards.
  std::vector<std::string> RegisterSync(const std::shared_ptr<Client>& c);
  // Adds the client and queues, as its first event, the list of the users
  // online afterwards ("presence.update" {"online": [...]}). False when the
  // client's queue cannot take it: the client is then closed and not added.
  bool RegisterWithOnlineList(const std::shared_ptr<Client>& c);
  // Hands the client to the loop for removal; waits until the loop takes it.
  void Unregister(const std::shared_ptr<Client>& c);
  // Queues an event for everyone; waits while the broadcast queue is full.
  void Broadcast(EventBytes ev);
  // Like Broadcast, for news that may take a moment (arrivals, departures):
  // it waits up to Options::soonDelay for other broadcasts so that they all
  // reach each client in one write. Any Broadcast sends the waiting ones
  // along at once; the order of broadcasts is kept either way.
  void BroadcastSoon(EventBytes ev);
  // Offers the event to each connection of the user, without the loop. Only
  // broadcasts still waiting for company (BroadcastSoon) are waited for:
  // they go out first, so no client gets this event before them.
  void BroadcastToUser(std::string_view userID, const EventBytes& ev);
  // Like BroadcastToUser; returns how many of the user's connections queued
  // the event (0 when the user is offline or every queue refused it).
  size_t OfferToUser(std::string_view userID, const EventBytes& ev);
  void DisconnectUser(std::string_view userID);
  std::vector<std::string> OnlineUserIDs() const;
  // Connections registered plus removed since start (only ever grows).
  uint64_t ConnectionChurn() const;
  bool IsUserOnline(std::string_view userID) const;
  size_t ClientCount() const;
  // A place for one more connection of the user, or null when `max` are
  // held already (0: no bound). Reserved before the upgrade, so that
  // handshakes in flight count too.
  std::shared_ptr<ConnectionSlot> ReserveConnection(const std::string& userID, size_t max);

  std::vector<std::string> VoiceJoin(const std::string& channelID, const std::string& userID);
  struct VoiceLeaveResult {
    std::string channelID;                          // empty when the user was in no channel
    std::optional<std::vector<std::string>> users;  // nullopt when nobody is left
  };
  VoiceLeaveResult VoiceLeave(const std::string& userID);
  std::map<std::string, std::vector<std::string>> AllVoiceState() const;
  void SetScreenShare(const std::string& userID, const std::string& channelID, bool sharing);
  std::map<std::string, std::string> ScreenSharers() const;

  void SetLANKickCallback(std::function<void(const std::string&)> fn);
  void StartLANKickTimer(const std::string& userID);
  bool HasLANKickTimer(const std::string& userID) const;
  // The grace period of timers started from now on (tests shorten it).
  void SetLANKickDelay(std::chrono::milliseconds delay);

  struct Impl;

 private:
  bool registerClient(const std::shared_ptr<Client>& c, bool withList);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<ConnectionSlot::Table> slots_;
};

}  // namespace zerv::ws
