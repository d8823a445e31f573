#include "ws/hub.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/log.h"
#include "ws/hub_stats.h"

namespace zerv::ws {

namespace {

// Queued: the writer must be woken. QueuedQuiet: a wake-up is already on its
// way (the writer has not yet found its queue empty), so none is needed.
enum class OfferResult { Queued, QueuedQuiet, Full, Closed };

// Holds views only, so it must be encoded while the strings it points to are alive; NewEvent does
// so before returning.
struct PresencePayload {
  std::string_view user_id;
  std::string_view status;
};
void writeJson(JsonWriter& w, const PresencePayload& p) {
  w.beginObject().member("user_id", p.user_id).member("status", p.status).endObject();
}

// The reference to users must stay valid until NewEvent has written the JSON.
struct VoiceLeftPayload {
  std::string_view channel_id;
  const std::optional<std::vector<std::string>>& users;
  std::string_view left;
};
void writeJson(JsonWriter& w, const VoiceLeftPayload& p) {
  w.beginObject()
      .member("channel_id", p.channel_id)
      .member("users", p.users)
      .member("left", p.left)
      .endObject();
}

// Together with std::equal_to<> this lets a map be searched by string_view without building a
// std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// ---- Client -----------------------------------------------------------------

// A client's queue: a ring that grows on demand up to the client's capacity
// and gives its memory back once drained, so an idle connection keeps next to
// nothing (a std::deque holds half a kilobyte even when empty).
class EventRing {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The caller must have checked that size() is below limit. At the limit the ring no longer
  // grows, and the write would land on the oldest event.
  void push(EventBytes ev, size_t limit) {
    if (count_ == slots_.size()) grow(limit);
    slots_[(head_ + count_) % slots_.size()] = std::move(ev);
    ++count_;
  }

  // Must not be called on an empty ring: there may be no slots, and count_ would wrap around.
  EventBytes pop() {
    EventBytes ev = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0) {
      head_ = 0;
      // Swapping with an empty vector frees the memory, which clear() would not. Rings of up to
      // kKeep slots stay, so light traffic does not allocate for each event.
      if (slots_.size() > kKeep) std::vector<EventBytes>().swap(slots_);
    }
    return ev;
  }

 private:
  static constexpr size_t kKeep = 4;

  void grow(size_t limit) {
    // Doubles up to the limit: with a limit of 10 the sizes run 4, 8, 10.
    std::vector<EventBytes> bigger(
        std::min(std::max(kKeep, slots_.size() * 2), std::max<size_t>(limit, 1)));
    // Copies in queue order, oldest first, which is why head_ can restart at 0.
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<EventBytes> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

struct Client::State {
  // Pushing and waking are separate steps so that the hub can push under its own lock and wake
  // after releasing it.
  explicit State(size_t cap) : capacity(cap) {}

  const size_t capacity;
  mutable std::mutex mu;
  EventRing queue;
  bool closed = false;
  // The last broadcast published before the client was registered (set and
  // read under the hub's lock): it and older ones are not for this client.
  uint64_t joinedSeq = 0;
  bool wakePending =
      false;  // set when a wake-up was sent, cleared when the writer finds the queue empty
  // Shared so that a wake-up can run the callback without holding `mu`.
  std::shared_ptr<const std::function<void()>> notify;

  // Whoever receives Queued must call wake(). Later pushes return QueuedQuiet until the writer has
  // seen an empty queue, so a skipped wake would leave the client silent.
  OfferResult push(EventBytes ev) {
    std::lock_guard lk(mu);
    if (closed) return OfferResult::Closed;
    if (queue.size() >= capacity) return OfferResult::Full;
    queue.push(std::move(ev), capacity);
    if (wakePending) return OfferResult::QueuedQuiet;
    wakePending = true;
    return OfferResult::Queued;
  }

  // Queues the events in order, all under one lock; stops at the first one
  // that does not fit (Full: the client is then dropped as a slow reader).
  OfferResult pushAll(const std::vector<EventBytes>& evs, size_t from = 0) {
    std::lock_guard lk(mu);
    if (closed) return OfferResult::Closed;
    for (size_t i = from; i < evs.size(); ++i) {
      if (queue.size() >= capacity) return OfferResult::Full;
      queue.push(evs[i], capacity);
    }
    if (wakePending) return OfferResult::QueuedQuiet;
    wakePending = true;
    return OfferResult::Queued;
  }

  void wake() const {
    std::shared_ptr<const std::function<void()>> fn;
    {
      std::lock_guard lk(mu);
      // Copying the pointer keeps the callback alive if setNotify replaces it meanwhile, and lets
      // the callback call poll() without deadlocking on mu.
      fn = notify;
    }
    if (fn && *fn) (*fn)();
  }
};

Client::Client(std::string userID, size_t capacity)
    : UserID(std::move(userID)), s_(std::make_unique<State>(capacity)) {}

Client::~Client() = default;

// False means the event was not queued, because the client is full or closed. A full client is not
// removed from here.
bool Client::offer(EventBytes ev) {
  switch (s_->push(std::move(ev))) {
    case OfferResult::Queued:
      s_->wake();
      return true;
    case OfferResult::QueuedQuiet:
      return true;
    default:
      return false;
  }
}

// The writer must go on until it gets nullopt, since only that re-arms the wake-up. Events queued
// before a close are still handed out.
std::optional<EventBytes> Client::poll() {
  std::lock_guard lk(s_->mu);
  if (s_->queue.empty()) {
    s_->wakePending = false;  // the next event must wake the writer again
    return std::nullopt;
  }
  return s_->queue.pop();
}

// A short batch does not re-arm the wake-up: with 3 events and a max of 64, the first call returns
// 3 and only the next, returning 0, clears the flag.
size_t Client::pollSome(std::vector<EventBytes>& out, size_t max) {
  std::lock_guard lk(s_->mu);
  if (s_->queue.empty()) {
    s_->wakePending = false;  // the next event must wake the writer again
    return 0;
  }
  const size_t n = std::min(max, s_->queue.size());
  for (size_t i = 0; i < n; ++i) {
    out.push_back(s_->queue.pop());
  }
  return n;
}

void Client::close() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
  }
  // Wakes even when a wake-up is already pending, so the writer learns of the close. The early
  // return above limits this to the first close.
  s_->wake();
}

bool Client::closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

size_t Client::queued() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

// Does not call fn for events already queued. Their wake-up counts as sent, so the writer should
// poll once after setting it.
void Client::setNotify(std::function<void()> fn) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(fn));
  std::lock_guard lk(s_->mu);
  s_->notify = std::move(shared);
}

// ---- Hub --------------------------------------------------------------------

struct Hub::Impl {
  using ClientPtr = std::shared_ptr<Client>;
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kFanOutBatch = 128;

  explicit Impl(Options o) : opts(o) {
    // With a limit of 0 the wait in Broadcast could end only at shutdown.
    opts.broadcastQueue = std::max<size_t>(opts.broadcastQueue, 1);
    // Started last, once the members it uses exist; timers therefore work even before Run.
    lanThread = std::thread([this] { runLANTimers(); });
  }

  Options opts;

  // Guarded by mu: connected clients by user, and the voice state.
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::vector<ClientPtr>, StringHash, std::equal_to<>> clients;
  size_t total = 0;
  std::atomic<uint64_t> churn{0};
  std::map<std::string, std::set<std::string>> voiceState;
  std::unordered_map<std::string, std::string> voiceUser;
  std::map<std::string, std::string> screenSharers;
  // The online list a new connection gets first, kept between changes of
  // the set of users: `onlineIDs` holds the encoded identifiers ("a","b")
  // in arrival order, appended to on a user's first connection and written
  // again after a user left; `onlineEvent` is the whole event, built at most
  // once per change and shared by every newcomer until the next one.
  std::string onlineIDs;
  bool onlineIDsStale = false;
  EventBytes onlineEvent;

  // The loop's two queues. An unregister request stays with its producer
  // until the loop has handled it.
  struct UnregisterRequest {
    ClientPtr client;
    // Set once the loop has removed the request from the queue; from then on the loop finishes it
    // even during shutdown.
    bool taken = false;
    bool done = false;
  };
  std::mutex qmu;
  std::condition_variable loopCv;     // an entry arrived, or stop
  std::condition_variable notFullCv;  // the broadcast queue has room, or stop
  std::condition_variable doneCv;     // an unregister request was handled, or stop
  std::deque<std::shared_ptr<UnregisterRequest>> unregisterQ;
  // A broadcast that may wait (`soon`) lingers up to opts.soonDelay so that
  // those coming close behind it reach every client in the same write.
  struct Queued {
    EventBytes ev;
    uint64_t seq = 0;
    bool soon = false;
    Clock::time_point at{};
  };
  std::deque<Queued> broadcastQ;
  // Numbers broadcasts in the order they are queued (advanced under qmu).
  std::atomic<uint64_t> lastSeq{0};
  // Under qmu: the last broadcast the loop has fanned out from the queue,
  // and the broadcasts (up to this number) that must go without waiting
  // because an event to chosen users is to follow them.
  uint64_t fannedSeq = 0;
  uint64_t urgentUntil = 0;
  std::condition_variable fannedCv;
  std::thread::id loopId;
  size_t nowQueued = 0;  // entries of broadcastQ that must not wait
  bool running = false;
  bool stopping = false;
  std::thread loopThread;

  // Forced removals of slow clients. One thread hands them to the loop so the
  // loop never waits on its own queue; each client is queued at most once.
  std::mutex reapMu;
  std::condition_variable reapCv;
  std::deque<ClientPtr> reapQ;
  // A client stays here until its removal has finished, not merely until it leaves reapQ.
  std::unordered_set<const Client*> reapPending;
  bool reapStop = false;
  std::thread reapThread;

  // LAN kick timers: one thread sleeps until the earliest deadline.
  struct Timer {
    Clock::time_point deadline;
    // Tells a restarted timer from the one whose callback is still running.
    uint64_t gen = 0;
    bool firing = false;  // taken off the deadline set, callback running
  };
  mutable std::mutex lanMu;
  std::condition_variable lanCv;
  std::unordered_map<std::string, Timer> lanTimers;
  // Ordered by time, so the first entry is due next. The user name keeps two equal deadlines
  // apart.
  std::set<std::pair<Clock::time_point, std::string>> lanDeadlines;
  uint64_t lanGen = 0;
  std::function<void(const std::string&)> lanKick;
  bool lanStop = false;
  std::thread lanThread;

  void start() {
    std::lock_guard lk(qmu);
    // A second Run does nothing, and a stopped hub cannot be started again.
    if (running || stopping) return;
    running = true;
    loopThread = std::thread([this] { runLoop(); });
    reapThread = std::thread([this] { runReaper(); });
  }

  void stop() {
    {
      std::lock_guard lk(qmu);
      stopping = true;
    }
    loopCv.notify_all();
    notFullCv.notify_all();
    doneCv.notify_all();
    fannedCv.notify_all();
    {
      std::lock_guard lk(reapMu);
      reapStop = true;
    }
    reapCv.notify_all();
    {
      std::lock_guard lk(lanMu);
      lanStop = true;
    }
    lanCv.notify_all();
    if (loopThread.joinable()) loopThread.join();
    if (reapThread.joinable()) reapThread.join();
    if (lanThread.joinable()) lanThread.join();
  }

  // ---- the online list (callers hold mu for writing) ----

  void userArrivedLocked(std::string_view user) {
    onlineEvent.reset();
    if (onlineIDsStale) return;
    JsonWriter w(onlineIDs);
    if (!onlineIDs.empty()) onlineIDs.push_back(',');
    w.value(user);
  }

  void userLeftLocked() {
    onlineEvent.reset();
    onlineIDsStale = true;
  }

  EventBytes onlineListLocked() {
    if (onlineEvent) return onlineEvent;
    if (onlineIDsStale) {
      onlineIDs.clear();
      for (const auto& [user, list] : clients) {
        if (!onlineIDs.empty()) onlineIDs.push_back(',');
        JsonWriter(onlineIDs).value(user);
      }
      onlineIDsStale = false;
    }
    static constexpr std::string_view kHead = R"({"type":"presence.update","payload":{"online":[)";
    static constexpr std::string_view kTail = "]}}";
    auto out = std::make_shared<std::string>();
    out->reserve(kHead.size() + onlineIDs.size() + kTail.size());
    out->append(kHead).append(onlineIDs).append(kTail);
    onlineEvent = std::move(out);
    return onlineEvent;
  }

  // ---- the loop ----

  void runLoop() {
    {
      std::lock_guard lk(qmu);
      loopId = std::this_thread::get_id();
    }
    bool unregisterFirst = true;
    for (;;) {
      std::shared_ptr<UnregisterRequest> req;
      std::vector<EventBytes> evs;
      uint64_t firstSeq = 0;
      {
        std::unique_lock lk(qmu);
        loopCv.wait(lk, [&] { return stopping || !unregisterQ.empty() || !broadcastQ.empty(); });
        if (stopping) return;
        // Only broadcasts that may wait: let others join them until the
        // oldest has waited its time or a batch is full. A storm of arrivals
        // then costs each client one gathered write per batch instead of one
        // per announcement.
        auto goNow = [&] {
          return stopping || !unregisterQ.empty() || nowQueued > 0 ||
                 broadcastQ.size() >= kFanOutBatch ||
                 (!broadcastQ.empty() && broadcastQ.front().seq <= urgentUntil);
        };
        if (!goNow() && !broadcastQ.empty()) {
          loopCv.wait_until(lk, broadcastQ.front().at + opts.soonDelay, goNow);
          if (stopping) return;
        }
        // Alternate when both queues are ready so neither starves the other.
        bool takeUnregister = !unregisterQ.empty() && (unregisterFirst || broadcastQ.empty());
        if (!unregisterQ.empty() && !broadcastQ.empty()) unregisterFirst = !unregisterFirst;
        if (takeUnregister) {
          req = std::move(unregisterQ.front());
          unregisterQ.pop_front();
          req->taken = true;
        } else {
          // Everything waiting, up to a batch, goes out in one pass: one lock
          // and one wake-up per client for the lot, and the writers find the
          // events together (a storm of arrivals is then a few gathered
          // writes per client instead of one write per announcement).
          const size_t n = std::min(broadcastQ.size(), kFanOutBatch);
          evs.reserve(n);
          firstSeq = broadcastQ.front().seq;
          for (size_t i = 0; i < n; ++i) {
            if (!broadcastQ.front().soon) --nowQueued;
            evs.push_back(std::move(broadcastQ.front().ev));
            broadcastQ.pop_front();
          }
          hubCounters().broadcastQueued.fetch_sub(static_cast<int64_t>(n),
                                                  std::memory_order_relaxed);
          notFullCv.notify_all();
        }
      }
      if (req) {
        handleUnregister(req->client);
        {
          std::lock_guard lk(qmu);
          req->done = true;
        }
        doneCv.notify_all();
      } else {
        // The previous batch's wake-ups first (bounded): a storm of
        // handshakes can keep the network threads from the writers.
        awaitWakesTaken(opts.catchUp);
        fanOut(evs, firstSeq);
        {
          std::lock_guard lk(qmu);
          fannedSeq = firstSeq + evs.size() - 1;
        }
        fannedCv.notify_all();
      }
    }
  }

  void handleUnregister(const ClientPtr& c) {
    const std::string& user = c->UserID;
    bool removed = false;
    bool othersRemain = false;
    size_t count = 0;
    VoiceLeaveResult left;
    {
      std::unique_lock lk(mu);
      auto it = clients.find(user);
      if (it != clients.end()) {
        auto& list = it->second;
        auto pos = std::find(list.begin(), list.end(), c);
        if (pos != list.end()) {
          list.erase(pos);
          --total;
          churn.fetch_add(1, std::memory_order_relaxed);
          removed = true;
        }
        othersRemain = !list.empty();
        if (list.empty()) {
          clients.erase(it);
          userLeftLocked();
        }
      }
      if (!othersRemain) {
        left = leaveVoiceLocked(user);
        // A share may have been announced outside any voice channel; it
        // ends with the user's last connection all the same.
        screenSharers.erase(user);
      }
      count = total;
    }
    if (removed) c->close();
    logf("ws: client disconnected (user={}, total={})", user, count);

    std::vector<Own> events;
    if (!left.channelID.empty()) {
      events.push_back(
          {NewEvent("voice.state", VoiceLeftPayload{left.channelID, left.users, user}), false});
    }
    if (!othersRemain) {
      // A departure may wait for company, as arrivals do.
      events.push_back({NewEvent("presence.update", PresencePayload{user, "offline"}), true});
    }
    publishOwn(std::move(events));
    if (othersRemain) return;
    if (hasKickAction()) startLANKickTimer(user);
  }

  // An event to chosen users is offered at once, without the loop; any
  // broadcast still waiting for company is sent first, so that no client
  // gets the two in the other order.
  void settleSoon() {
    std::unique_lock lk(qmu);
    if (!running || stopping || broadcastQ.size() == nowQueued) return;  // nothing is waiting
    if (std::this_thread::get_id() == loopId) return;
    const uint64_t target = broadcastQ.back().seq;
    urgentUntil = std::max(urgentUntil, target);
    loopCv.notify_one();
    fannedCv.wait(lk, [&] { return stopping || fannedSeq >= target; });
  }

  void broadcast(EventBytes ev, bool soon) {
    if (!ev) return;
    bool wake = true;
    {
      std::unique_lock lk(qmu);
      notFullCv.wait(lk, [&] { return stopping || broadcastQ.size() < opts.broadcastQueue; });
      if (stopping) return;
      // A loop that lingers over waiting broadcasts needs a wake-up only
      // when this one ends the wait; an idle loop needs one for anything.
      if (soon) wake = broadcastQ.empty() || broadcastQ.size() + 1 >= kFanOutBatch;
      if (!soon) ++nowQueued;
      const uint64_t seq = lastSeq.fetch_add(1, std::memory_order_relaxed) + 1;
      broadcastQ.push_back(Queued{std::move(ev), seq, soon, Clock::now()});
      hubCounters().broadcastQueued.fetch_add(1, std::memory_order_relaxed);
    }
    if (wake) loopCv.notify_one();
  }

  // The loop's own events go on its broadcast queue when they fit; otherwise
  // they are delivered directly, since the loop is that queue's only consumer.
  // The events of one step go the same way so they keep their order.
  struct Own {
    EventBytes ev;
    bool soon = false;
  };
  void publishOwn(std::vector<Own> events) {
    if (events.empty()) return;
    uint64_t firstSeq = 0;
    {
      std::lock_guard lk(qmu);
      if (broadcastQ.size() + events.size() <= opts.broadcastQueue) {
        // The loop itself queues them: it looks at the queue again before
        // it sleeps, so no wake-up is needed.
        const auto now = Clock::now();
        for (auto& e : events) {
          if (!e.soon) ++nowQueued;
          const uint64_t seq = lastSeq.fetch_add(1, std::memory_order_relaxed) + 1;
          broadcastQ.push_back(Queued{std::move(e.ev), seq, e.soon, now});
        }
        hubCounters().broadcastQueued.fetch_add(static_cast<int64_t>(events.size()),
                                                std::memory_order_relaxed);
        return;
      }
      firstSeq = lastSeq.fetch_add(events.size(), std::memory_order_relaxed) + 1;
    }
    std::vector<EventBytes> evs;
    evs.reserve(events.size());
    for (auto& e : events) evs.push_back(std::move(e.ev));
    fanOut(evs, firstSeq);
  }

  // evs carry the numbers firstSeq, firstSeq + 1, ...: a client registered
  // after some of them were published gets only the later ones.
  void fanOut(const std::vector<EventBytes>& evs, uint64_t firstSeq) {
    std::vector<ClientPtr> queued;
    std::vector<ClientPtr> full;
    {
      std::shared_lock lk(mu);
      queued.reserve(total);
      for (const auto& [user, list] : clients) {
        for (const auto& c : list) {
          // A queue closed by its own connection is already on its way out;
          // only a full one marks a slow reader.
          const uint64_t joined = c->s_->joinedSeq;
          const size_t from =
              joined >= firstSeq ? std::min<uint64_t>(evs.size(), joined - firstSeq + 1) : 0;
          if (from == evs.size()) continue;
          switch (c->s_->pushAll(evs, from)) {
            case OfferResult::Queued:
              queued.push_back(c);
              break;
            case OfferResult::QueuedQuiet:
              break;
            case OfferResult::Full:
              full.push_back(c);
              break;
            case OfferResult::Closed:
              break;
          }
        }
      }
    }
    for (const auto& c : queued) c->s_->wake();
    for (auto& c : full) handOff(std::move(c));
  }

  // ---- forced removals ----

  void handOff(ClientPtr c) {
    {
      std::lock_guard lk(reapMu);
      // The insert doubles as the duplicate test: a client found full by ten broadcasts in a row
      // is queued once while its removal is pending.
      if (reapStop || !reapPending.insert(c.get()).second) return;
      reapQ.push_back(std::move(c));
      // Counts clients handed over for removal, not events lost.
      hubCounters().droppedFull.fetch_add(1, std::memory_order_relaxed);
    }
    reapCv.notify_one();
  }

  void runReaper() {
    for (;;) {
      ClientPtr c;
      {
        std::unique_lock lk(reapMu);
        reapCv.wait(lk, [&] { return reapStop || !reapQ.empty(); });
        if (reapStop) return;
        c = std::move(reapQ.front());
        reapQ.pop_front();
      }
      unregister(c);
      // Erased only after the removal, while c still keeps the object alive, so its address cannot
      // yet belong to a new client. The lock is released before c is.
      std::lock_guard lk(reapMu);
      reapPending.erase(c.get());
    }
  }

  // Blocks until the loop has handled the request, so it must not be called on the loop thread,
  // for example from a notify callback.
  void unregister(const ClientPtr& c) {
    auto req = std::make_shared<UnregisterRequest>();
    req->client = c;
    std::unique_lock lk(qmu);
    if (stopping) return;
    unregisterQ.push_back(req);
    loopCv.notify_one();
    // On shutdown only an untaken request gives up; a taken one waits for done.
    doneCv.wait(lk, [&] { return req->done || (stopping && !req->taken); });
    // Still queued here, since the loop never took it.
    if (!req->done) std::erase(unregisterQ, req);
  }

  bool isOnline(std::string_view user) const {
    std::shared_lock lk(mu);
    return clients.find(user) != clients.end();
  }

  // ---- voice (callers hold mu for writing) ----

  VoiceLeaveResult leaveVoiceLocked(const std::string& user) {
    // An empty channelID in the result means the user was in no channel.
    VoiceLeaveResult res;
    auto it = voiceUser.find(user);
    if (it == voiceUser.end()) return res;
    res.channelID = std::move(it->second);
    voiceUser.erase(it);
    // Leaving voice also ends the user's screen share.
    screenSharers.erase(user);
    auto ch = voiceState.find(res.channelID);
    if (ch != voiceState.end()) {
      ch->second.erase(user);
      // An emptied channel is removed, and users stays unset in the result.
      if (ch->second.empty())
        voiceState.erase(ch);
      else
        res.users.emplace(ch->second.begin(), ch->second.end());
    }
    return res;
  }

  // ---- LAN kick timers ----

  bool hasKickAction() const {
    std::lock_guard lk(lanMu);
    return static_cast<bool>(lanKick);
  }

  void startLANKickTimer(const std::string& user) {
    {
      std::lock_guard lk(lanMu);
      if (lanStop) return;
      auto deadline = Clock::now() + opts.lanKickDelay;
      auto [it, fresh] = lanTimers.try_emplace(user);
      // The old deadline must go before the entry is overwritten, as it is the key in the set. A
      // firing timer has already left the set.
      if (!fresh && !it->second.firing) lanDeadlines.erase({it->second.deadline, user});
      it->second = Timer{deadline, ++lanGen, false};
      lanDeadlines.emplace(deadline, user);
      logf("lan: started 5min kick timer for user {}", user);
    }
    // The thread may be sleeping without a deadline or towards a later one, so it must look again.
    lanCv.notify_one();
  }

  // Cannot stop a callback that is already running; it only removes the entry.
  void cancelLANKickTimer(const std::string& user) {
    std::lock_guard lk(lanMu);
    auto it = lanTimers.find(user);
    if (it == lanTimers.end()) return;
    if (!it->second.firing) lanDeadlines.erase({it->second.deadline, user});
    lanTimers.erase(it);
    logf("lan: cancelled kick timer for user {} (reconnected)", user);
  }

  void runLANTimers() {
    std::unique_lock lk(lanMu);
    for (;;) {
      if (lanStop) return;
      if (lanDeadlines.empty()) {
        // No predicate is needed: the loop checks everything again after any wake-up.
        lanCv.wait(lk);
        continue;
      }
      // A copy, not a reference, since the set entry is erased before user is last used.
      auto [deadline, user] = *lanDeadlines.begin();
      if (Clock::now() < deadline) {
        lanCv.wait_until(lk, deadline);
        continue;
      }
      lanDeadlines.erase(lanDeadlines.begin());
      auto entry = lanTimers.find(user);
      if (entry == lanTimers.end()) continue;
      entry->second.firing = true;
      const uint64_t gen = entry->second.gen;
      // Copied so that the callback can be replaced while this one runs.
      auto kick = lanKick;
      lk.unlock();
      // Never hold lanMu while asking about presence or kicking.
      if (!isOnline(user)) {
        logf("lan: kicking offline user {} from all parties (5min timeout)", user);
        // Runs on the timer thread, so a slow callback delays the other timers.
        if (kick) kick(user);
      }
      lk.lock();
      // A timer restarted meanwhile belongs to its new start; leave it.
      auto it = lanTimers.find(user);
      // If generation 7 was firing and a restart made it 8, the entry stays for the new deadline.
      if (it != lanTimers.end() && it->second.gen == gen) lanTimers.erase(it);
    }
  }
};

Hub::Hub() : Hub(Options{}) {}

Hub::Hub(Options opts)
    : impl_(std::make_unique<Impl>(opts)), slots_(std::make_shared<ConnectionSlot::Table>()) {}

Hub::~Hub() {
  impl_->stop();
  // The counter is shared by all hubs, so events left undelivered here must be taken off it.
  std::lock_guard lk(impl_->qmu);
  hubCounters().broadcastQueued.fetch_sub(static_cast<int64_t>(impl_->broadcastQ.size()),
                                          std::memory_order_relaxed);
}

void Hub::Run() {
  impl_->start();
}

std::vector<std::string> Hub::RegisterSync(const std::shared_ptr<Client>& c) {
  registerClient(c, false);
  return OnlineUserIDs();
}

bool Hub::RegisterWithOnlineList(const std::shared_ptr<Client>& c) {
  return registerClient(c, true);
}

bool Hub::registerClient(const std::shared_ptr<Client>& c, bool withList) {
  auto& I = *impl_;
  bool hadClient = false;
  size_t count = 0;
  bool wake = false;
  {
    std::unique_lock lk(I.mu);
    auto& list = I.clients[c->UserID];
    hadClient = !list.empty();
    const bool fresh = std::find(list.begin(), list.end(), c) == list.end();
    if (fresh) {
      c->s_->joinedSeq = I.lastSeq.load(std::memory_order_relaxed);
      list.push_back(c);
      ++I.total;
      I.churn.fetch_add(1, std::memory_order_relaxed);
      if (!hadClient) I.userArrivedLocked(c->UserID);
    }
    if (withList) {
      // Queued before the lock is released, so no broadcast can get ahead of
      // the list, fill the queue first and make it be lost.
      OfferResult r = c->s_->push(I.onlineListLocked());
      if (r == OfferResult::Full || r == OfferResult::Closed) {
        if (fresh) {
          list.pop_back();
          --I.total;
          I.churn.fetch_add(1, std::memory_order_relaxed);
          if (list.empty()) {
            I.clients.erase(c->UserID);
            I.userLeftLocked();
          }
        }
        lk.unlock();
        c->close();
        logf("ws: client refused (user={}): its queue cannot take the online list", c->UserID);
        return false;
      }
      wake = r == OfferResult::Queued;
    }
    count = I.total;
  }
  if (wake) c->s_->wake();
  logf("ws: client connected (user={}, total={})", c->UserID, count);
  if (!hadClient) {
    I.cancelLANKickTimer(c->UserID);
    BroadcastSoon(NewEvent("presence.update", PresencePayload{c->UserID, "online"}));
  }
  return true;
}

void Hub::Unregister(const std::shared_ptr<Client>& c) {
  impl_->unregister(c);
}

void Hub::Broadcast(EventBytes ev) {
  impl_->broadcast(std::move(ev), false);
}

void Hub::BroadcastSoon(EventBytes ev) {
  impl_->broadcast(std::move(ev), true);
}

void Hub::BroadcastToUser(std::string_view userID, const EventBytes& ev) {
  if (!ev) return;
  auto& I = *impl_;
  I.settleSoon();
  std::vector<std::shared_ptr<Client>> queued;
  {
    std::shared_lock lk(I.mu);
    auto it = I.clients.find(userID);
    if (it == I.clients.end()) return;
    for (const auto& c : it->second)
      if (c->s_->push(ev) == OfferResult::Queued) queued.push_back(c);
  }
  for (const auto& c : queued) c->s_->wake();
}

size_t Hub::OfferToUser(std::string_view userID, const EventBytes& ev) {
  if (!ev) return 0;
  auto& I = *impl_;
  I.settleSoon();
  size_t accepted = 0;
  std::vector<std::shared_ptr<Client>> queued;
  {
    std::shared_lock lk(I.mu);
    auto it = I.clients.find(userID);
    if (it == I.clients.end()) return 0;
    for (const auto& c : it->second) {
      switch (c->s_->push(ev)) {
        case OfferResult::Queued:
          queued.push_back(c);
          ++accepted;
          break;
        case OfferResult::QueuedQuiet:
          ++accepted;
          break;
        default:
          break;
      }
    }
  }
  for (const auto& c : queued) c->s_->wake();
  return accepted;
}

void Hub::DisconnectUser(std::string_view userID) {
  auto& I = *impl_;
  std::vector<std::shared_ptr<Client>> list;
  {
    std::shared_lock lk(I.mu);
    auto it = I.clients.find(userID);
    if (it == I.clients.end()) return;
    // Copied because each unregister waits for the loop, which needs mu for writing. Connections
    // made after this point are not affected.
    list = it->second;
  }
  for (const auto& c : list) I.unregister(c);
}

std::vector<std::string> Hub::OnlineUserIDs() const {
  std::shared_lock lk(impl_->mu);
  std::vector<std::string> ids;
  ids.reserve(impl_->clients.size());
  for (const auto& [user, list] : impl_->clients) ids.push_back(user);
  return ids;
}

bool Hub::IsUserOnline(std::string_view userID) const {
  return impl_->isOnline(userID);
}

uint64_t Hub::ConnectionChurn() const {
  // Relaxed is enough, as the number orders no other data.
  return impl_->churn.load(std::memory_order_relaxed);
}

HubCounters& hubCounters() {
  // Built on first use, which the language makes thread-safe, and shared by every hub.
  static HubCounters c;
  return c;
}

namespace {
struct WakeBacklog {
  std::mutex mu;
  std::condition_variable cv;
  int64_t outstanding = 0;
  bool waiting = false;
};
WakeBacklog& wakeBacklog() {
  static WakeBacklog b;
  return b;
}
}  // namespace

void noteWakesPosted() {
  auto& b = wakeBacklog();
  std::lock_guard lk(b.mu);
  ++b.outstanding;
}

void noteWakesTaken() {
  auto& b = wakeBacklog();
  bool notify = false;
  {
    std::lock_guard lk(b.mu);
    notify = --b.outstanding == 0 && b.waiting;
  }
  if (notify) b.cv.notify_all();
}

void awaitWakesTaken(std::chrono::milliseconds limit) {
  auto& b = wakeBacklog();
  std::unique_lock lk(b.mu);
  if (b.outstanding <= 0) return;
  b.waiting = true;
  b.cv.wait_for(lk, limit, [&] { return b.outstanding <= 0; });
  b.waiting = false;
}

// Places held per user; a user without one has no entry.
struct ConnectionSlot::Table {
  std::mutex mu;
  std::unordered_map<std::string, size_t> held;
};

ConnectionSlot::ConnectionSlot(std::shared_ptr<Table> table, std::string userID)
    : table_(std::move(table)), userID_(std::move(userID)) {}

ConnectionSlot::~ConnectionSlot() {
  std::lock_guard lk(table_->mu);
  auto it = table_->held.find(userID_);
  if (it != table_->held.end() && --it->second == 0) table_->held.erase(it);
}

std::shared_ptr<ConnectionSlot> Hub::ReserveConnection(const std::string& userID, size_t max) {
  {
    std::lock_guard lk(slots_->mu);
    size_t& n = slots_->held[userID];
    if (max > 0 && n >= max) return nullptr;
    ++n;
  }
  return std::make_shared<ConnectionSlot>(slots_, userID);
}

size_t Hub::ClientCount() const {
  std::shared_lock lk(impl_->mu);
  return impl_->total;
}

std::vector<std::string> Hub::VoiceJoin(const std::string& channelID, const std::string& userID) {
  auto& I = *impl_;
  std::unique_lock lk(I.mu);
  // Keeps a user in one channel at most and ends any screen share, even when joining the same
  // channel again. The result is dropped, so no event is sent for the old channel.
  I.leaveVoiceLocked(userID);
  // Looked up after the leave, which may have erased this very channel.
  auto& members = I.voiceState[channelID];
  members.insert(userID);
  I.voiceUser[userID] = channelID;
  return {members.begin(), members.end()};
}

// Only changes state and sends no event; announcing the result is up to the caller.
Hub::VoiceLeaveResult Hub::VoiceLeave(const std::string& userID) {
  std::unique_lock lk(impl_->mu);
  return impl_->leaveVoiceLocked(userID);
}

std::map<std::string, std::vector<std::string>> Hub::AllVoiceState() const {
  std::shared_lock lk(impl_->mu);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [channel, users] : impl_->voiceState)
    if (!users.empty()) out.emplace(channel, std::vector<std::string>(users.begin(), users.end()));
  return out;
}

// Does not require the user to be in a voice channel; a repeated start replaces the channel.
void Hub::SetScreenShare(const std::string& userID, const std::string& channelID, bool sharing) {
  std::unique_lock lk(impl_->mu);
  if (sharing)
    impl_->screenSharers[userID] = channelID;
  else
    impl_->screenSharers.erase(userID);
}

std::map<std::string, std::string> Hub::ScreenSharers() const {
  std::shared_lock lk(impl_->mu);
  return impl_->screenSharers;
}

void Hub::SetLANKickCallback(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(impl_->lanMu);
  // While this is empty, disconnects start no timers.
  impl_->lanKick = std::move(fn);
}

// Starts a timer even without a callback or for an online user; a user online at the deadline is
// not kicked.
void Hub::StartLANKickTimer(const std::string& userID) {
  impl_->startLANKickTimer(userID);
}

bool Hub::HasLANKickTimer(const std::string& userID) const {
  std::lock_guard lk(impl_->lanMu);
  // Also true while the timer's callback is running.
  return impl_->lanTimers.count(userID) > 0;
}

void Hub::SetLANKickDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->lanMu);
  // Applies to timers started from now on; running ones keep their deadline.
  impl_->opts.lanKickDelay = delay;
}

}  // namespace zerv::ws
