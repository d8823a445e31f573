#include "ws/connection.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <vector>

#include "http/takeover.h"
#include "util/log.h"
#include "ws/client.h"
#include "ws/frame.h"
#include "ws/hub.h"
#include "ws/hub_stats.h"
#include "ws/upgrade.h"

namespace zerv::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Runs f on the worker pool and resumes on the caller's executor.
template <class F>
awaitable<void> onWorkers(asio::any_io_executor workers, F f) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [workers, f = std::move(f)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        asio::post(workers, [f = std::move(f), handler = std::move(handler), ex]() mutable {
          f();
          asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        });
      },
      asio::use_awaitable);
}

struct HubPublisher final : Publisher {
  Hub& hub;
  explicit HubPublisher(Hub& h) : hub(h) {}
  void broadcast(EventBytes ev) override { hub.Broadcast(std::move(ev)); }
  void toUser(const std::string& id, const EventBytes& ev) override { hub.BroadcastToUser(id, ev); }
};

class Session;

// Wakes the writers of one network thread. A broadcast wakes every writer at
// once from the hub's thread; posting one handler per writer would cost a
// cross-thread wake-up (and an eventfd write) each, so the wake-ups are
// collected here and the network thread takes them all with one handler.
class WakeService : public asio::execution_context::service {
 public:
  using key_type = WakeService;
  static inline asio::execution_context::id id;

  explicit WakeService(asio::execution_context& ctx) : service(ctx) {}

  // The executor of the context this service belongs to; set by every
  // connection, taken from the first.
  void bind(const asio::any_io_executor& ex) {
    std::lock_guard lk(mu_);
    if (!ex_) ex_ = ex;
  }

  void wake(std::weak_ptr<Session> s) {
    {
      std::lock_guard lk(mu_);
      pending_.push_back(std::move(s));
      if (posted_) return;
      posted_ = true;
    }
    noteWakesPosted();
    asio::post(ex_, [this] { run(); });
  }

 private:
  void run();
  void shutdown() override {
    std::lock_guard lk(mu_);
    pending_.clear();
    if (posted_) noteWakesTaken();  // its handler will not run
    posted_ = false;
  }

  asio::any_io_executor ex_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Session>> pending_;
  bool posted_ = false;
};

// One client connection after the upgrade. The WebSocket framing is done here
// on the connection's transport (the socket, or TLS over it) so that queued events can leave in one
// gathered write (the frames of an event are the same bytes for every recipient) and an idle
// connection keeps no read or write buffer. Reader and writer are two coroutines on the
// connection's single-threaded executor; only the writer writes, the reader hands it control frames
// (pongs, the close) to send.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tls::Transport&& sock, std::shared_ptr<Hub> hub, std::string userID,
          ConnectionOptions opts, asio::any_io_executor workers)
      : sock_(std::move(sock)),
        reader_(opts.readLimit),
        hub_(std::move(hub)),
        userID_(std::move(userID)),
        opts_(opts),
        workers_(std::move(workers)),
        wake_(sock_.get_executor()),
        deadline_(sock_.get_executor()) {}

  // Called on the connection's thread when its queue has events or closed.
  // A writer parked with nothing left to write has the events written right
  // here: going through the writer for that would cost more than the write
  // (a fan-out wakes every connection of the thread at once). Anything else
  // (a full socket, a closed queue, a close to send) goes to the writer.
  void wake() {
    if (parked_ && rest_.empty() && !peerGone_ && !closeQueued_ && !readerDone_) {
      while (rest_.empty() && haveOutput()) {
        if (!writeNow(scratch())) {
          peerGone_ = true;
          break;
        }
      }
      if (rest_.empty() && !peerGone_ && !client_->closed()) return;
    }
    wake_.cancel();
  }

  // The user's place among their connections, given back when the
  // connection ends.
  void holdSlot(std::shared_ptr<ConnectionSlot> slot) { slot_ = std::move(slot); }

  awaitable<void> run(std::string early) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    if (ec) co_return;

    client_ = std::make_shared<Client>(userID_);
    std::weak_ptr<Session> weak = self;
    auto ex = sock_.get_executor();
    auto* wakes = &asio::use_service<WakeService>(asio::query(ex, asio::execution::context));
    wakes->bind(ex);
    client_->setNotify([weak, wakes] { wakes->wake(weak); });
    // The hub queues the online list as the first event; a client that
    // cannot take it is not registered, and the connection ends here.
    bool registered = false;
    co_await onWorkers(workers_, [&] { registered = hub_->RegisterWithOnlineList(client_); });
    if (!registered) co_return shutdown();
    // From here on the connection is driven by completion handlers, not
    // coroutines: an idle connection then holds two small pending waits
    // instead of two suspended coroutine frames (most of its memory).
    nextPing_ = std::chrono::steady_clock::now() + opts_.pingInterval;
    writerStep();
    carry_ = std::move(early);
    consume(carry_);
  }

 private:
  static constexpr size_t kReadChunk = 16384;
  static constexpr size_t kMaxBatch = 128;  // events per gathered write (257 buffers)

  // ---- reader ----

  void armRead() {
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       if (ec) return self->readerEnd();
                       self->readAvailable();
                     });
  }

  // Reads whatever the socket has into a per-thread buffer; only bytes that
  // must wait for a message's handling are copied into the connection.
  void readAvailable() {
    thread_local std::string chunk;
    chunk.resize(kReadChunk);
    boost::system::error_code ec;
    const size_t n = sock_.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return armRead();
    if (ec || n == 0) return readerEnd();
    consume(std::string_view(chunk.data(), n));
  }

  // Handles the frames in `data` (the per-thread chunk or carry_). A message
  // goes to the workers with the unread rest kept in carry_; reading goes on
  // once it is handled, so a connection's events are handled one at a time,
  // in order.
  void consume(std::string_view data) {
    while (!data.empty()) {
      FrameReader::Kind kind;
      data.remove_prefix(reader_.parse(data, kind));
      switch (kind) {
        case FrameReader::Kind::None:
          break;
        case FrameReader::Kind::Ping:
          queuePong(EncodeFrame(opcode::Pong, reader_.control()));
          break;
        case FrameReader::Kind::Pong:
          awaitingPong_ = false;
          break;
        case FrameReader::Kind::Close:
        case FrameReader::Kind::Error:
          queueClose(reader_.code());
          std::string().swap(carry_);
          return readerEnd();
        case FrameReader::Kind::Message: {
          std::string text = std::move(reader_.message());
          auto ev = parseIncoming(text);
          std::string().swap(text);
          if (!ev) break;
          std::string rest(data);  // data may point into carry_
          carry_ = std::move(rest);
          return handOff(std::move(*ev));
        }
      }
    }
    std::string().swap(carry_);  // all of it handled
    armRead();
  }

  // Runs work(session) on the workers, then then(session) back on the
  // connection's thread.
  template <class Work, class Then>
  void viaWorkers(Work work, Then then) {
    asio::post(workers_, [self = shared_from_this(), ex = sock_.get_executor(),
                          work = std::move(work), then = std::move(then)]() mutable {
      work(*self);
      asio::post(ex, [self = std::move(self), then = std::move(then)]() mutable { then(*self); });
    });
  }

  // Handled off the network thread (publishing may wait), then reading goes on.
  void handOff(IncomingEvent ev) {
    viaWorkers(
        [ev = std::move(ev)](Session& s) {
          HubPublisher pub(*s.hub_);
          handleEvent(*s.hub_, pub, s.userID_, ev);
        },
        [](Session& s) { s.consume(s.carry_); });
  }

  void readerEnd() {
    readerDone_ = true;
    wake_.cancel();
    viaWorkers([](Session& s) { s.hub_->Unregister(s.client_); },
               [](Session& s) {
                 // Unregistered: the place is free for the user's next connection.
                 s.slot_.reset();
                 if (!s.closeQueued_) s.queueClose(closecode::Normal);
               });
  }

  // Only the latest ping is answered when several arrive before the writer
  // gets to them (allowed by the protocol), so a peer that sends pings and
  // never reads cannot make the pending answers grow.
  void queuePong(std::string frame) {
    if (closeQueued_) return;
    pong_ = std::move(frame);
    wake_.cancel();
  }

  // The close frame is the last thing written. A received close is answered
  // with its code (an empty close with an empty one).
  void queueClose(uint16_t code) {
    if (closeQueued_) return;
    control_ += code ? EncodeClose(code) : EncodeFrame(opcode::Close, {});
    closeQueued_ = true;
    wake_.cancel();
  }

  // Scratch of the writer, shared by the connections of a network thread: it
  // is used only between taking events off the queue and the end of the
  // non-blocking write, with no suspension in between.
  struct WriteScratch {
    std::vector<EventBytes> batch;
    std::vector<asio::const_buffer> bufs;
    uint8_t headers[kMaxBatch][kMaxServerHeader];
  };

  // Writes the waiting control frames and the events in `batch` with one
  // gathered non-blocking write. What the socket does not take at once is
  // copied into `rest_` for an asynchronous write. False when the peer is gone.
  bool writeNow(WriteScratch& w) {
    std::string control = std::move(pong_);
    pong_.clear();
    control += control_;
    control_.clear();
    w.bufs.clear();
    if (!control.empty()) w.bufs.push_back(asio::buffer(control));
    for (size_t i = 0; i < w.batch.size(); ++i) {
      const size_t hn = EncodeFrameHeader(opcode::Text, w.batch[i]->size(), w.headers[i]);
      w.bufs.push_back(asio::buffer(w.headers[i], hn));
      w.bufs.push_back(asio::buffer(*w.batch[i]));
    }
    size_t written = 0;
    boost::system::error_code ec;
    for (;;) {
      // At most IOV_MAX buffers go in one call; kMaxBatch keeps far below it.
      written = sock_.write_some(w.bufs, ec);
      if (ec != asio::error::interrupted) break;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      written = 0;
    }
    bool ok = !ec;
    if (ok) {
      size_t skip = written;
      for (const auto& b : w.bufs) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        rest_.append(static_cast<const char*>(b.data()) + skip, b.size() - skip);
        skip = 0;
      }
    }
    w.batch.clear();
    return ok;
  }

  bool haveOutput() {
    return !pong_.empty() || !control_.empty() ||
           (!closeQueued_ && client_->pollSome(scratch().batch, kMaxBatch));
  }

  static WriteScratch& scratch() {
    thread_local WriteScratch w;
    return w;
  }

  // ---- writer ----

  // Writes until it must wait: for the socket to take the rest, for the
  // wake-up (events, a control frame, the queue closed) or for the next ping.
  // Most writes complete at once; a write making no progress for writeWait
  // ends the connection.
  void writerStep() {
    for (;;) {
      while (!peerGone_) {
        // What an earlier write left goes first, so frames keep their order.
        if (rest_.empty()) {
          if (!haveOutput()) break;
          if (!writeNow(scratch())) {
            peerGone_ = true;
            break;
          }
          if (rest_.empty()) continue;
        }
        writing_ = true;
        writeStarted_ = std::chrono::steady_clock::now();
        armWriteWatchdog();
        asio::async_write(sock_, asio::buffer(rest_),
                          [self = shared_from_this()](boost::system::error_code ec, size_t) {
                            self->writing_ = false;
                            self->deadline_.cancel();
                            std::string().swap(self->rest_);
                            if (ec) self->peerGone_ = true;
                            self->writerStep();
                          });
        return;
      }
      if (peerGone_) return shutdown();
      if (closeQueued_) return finishClose();  // the close frame has been written
      if (client_->closed()) {
        queueClose(closecode::Normal);
        continue;
      }
      if (readerDone_) return shutdown();
      auto now = std::chrono::steady_clock::now();
      if (awaitingPong_ && now >= pongDue_) return shutdown();  // no pong within the wait
      if (now >= nextPing_) {
        if (awaitingPong_) return shutdown();
        awaitingPong_ = true;
        pongDue_ = now + opts_.pongWait;
        nextPing_ = now + opts_.pingInterval;
        control_ += EncodeFrame(opcode::Ping, {});
        continue;
      }
      auto wakeAt = nextPing_;
      if (awaitingPong_ && pongDue_ < wakeAt) wakeAt = pongDue_;
      wake_.expires_at(wakeAt);
      parked_ = true;
      wake_.async_wait([self = shared_from_this()](boost::system::error_code) {
        self->parked_ = false;
        self->writerStep();
      });
      return;
    }
  }

  // After our close frame: no more writes; give the peer a moment to answer
  // (the reader ends on its close or on EOF), then drop the connection.
  void finishClose() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (readerDone_) return shutdown();
    wake_.expires_after(
        std::min<std::chrono::milliseconds>(opts_.writeWait, std::chrono::seconds(1)));
    wake_.async_wait([self = shared_from_this()](boost::system::error_code) { self->shutdown(); });
  }

  void shutdown() {
    if (client_) client_->close();
    boost::system::error_code ec;
    sock_.close(ec);
  }

  void armWriteWatchdog() {
    deadline_.expires_at(writeStarted_ + opts_.writeWait);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->writing_) return;
      auto due = self->writeStarted_ + self->opts_.writeWait;
      if (std::chrono::steady_clock::now() >= due) {
        boost::system::error_code ignored;
        self->sock_.close(ignored);
      } else {
        self->armWriteWatchdog();  // later writes made progress; watch the current one
      }
    });
  }

  tls::Transport sock_;
  FrameReader reader_;
  std::shared_ptr<Hub> hub_;
  std::string userID_;
  ConnectionOptions opts_;
  asio::any_io_executor workers_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<ConnectionSlot> slot_;
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  std::string control_;  // our ping or the close, framed, waiting for the writer
  std::string pong_;     // the answer to the latest ping, framed
  std::string rest_;     // what a write left for the socket to take later
  std::string carry_;    // read but not yet handled while a message is with the workers
  bool closeQueued_ = false;
  bool readerDone_ = false;
  bool peerGone_ = false;
  bool awaitingPong_ = false;
  bool writing_ = false;
  bool parked_ = false;  // the writer waits on wake_ with nothing to write
  std::chrono::steady_clock::time_point writeStarted_{};
  std::chrono::steady_clock::time_point pongDue_{};
  std::chrono::steady_clock::time_point nextPing_{};
};

void WakeService::run() {
  std::vector<std::weak_ptr<Session>> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(pending_);
    posted_ = false;
  }
  noteWakesTaken();
  for (auto& w : batch)
    if (auto s = w.lock()) s->wake();
}

class ClientTakeover final : public StreamTakeover {
 public:
  ClientTakeover(std::shared_ptr<Hub> hub, std::string userID, ConnectionOptions opts,
                 std::shared_ptr<ConnectionSlot> slot)
      : hub_(std::move(hub)), userID_(std::move(userID)), opts_(opts), slot_(std::move(slot)) {}

  void start(tls::Stream&& stream, beast::flat_buffer&& buffer,
             beast::http::request<beast::http::string_body>&& req, asio::any_io_executor workers,
             Answered answered) override {
    auto ex = stream.get_executor();
    // Frames a client sent right behind its upgrade request are not lost.
    std::string early = beast::buffers_to_string(buffer.data());
    asio::co_spawn(
        ex,
        [stream = std::move(stream), req = std::move(req), early = std::move(early), hub = hub_,
         userID = userID_, opts = opts_, slot = std::move(slot_), workers,
         answered = std::move(answered)]() mutable -> awaitable<void> {
          // The handshake answer comes from the library; the connection then
          // continues on its transport. The request's log line follows
          // once a refused upgrade has given its place back, or once an
          // accepted one is registered, so that it never delays either.
          unsigned sent = 0;
          tls::Transport sock = co_await AcceptUpgrade(
              std::move(stream), std::move(req), [&sent](unsigned status) { sent = status; }, "ws");
          if (!sock.is_open()) {
            slot.reset();
            if (answered) answered(sent);
            co_return;
          }
          auto session = std::make_shared<Session>(std::move(sock), std::move(hub),
                                                   std::move(userID), opts, workers);
          session->holdSlot(std::move(slot));
          co_await session->run(std::move(early));
          if (answered) answered(sent);
        },
        asio::detached);
  }

 private:
  std::shared_ptr<Hub> hub_;
  std::string userID_;
  ConnectionOptions opts_;
  std::shared_ptr<ConnectionSlot> slot_;
};

}  // namespace

awaitable<tls::Transport> AcceptUpgrade(tls::Stream stream,
                                        beast::http::request<beast::http::string_body> req,
                                        StreamTakeover::Answered answered, std::string_view what) {
  websocket::stream<tls::Stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                websocket::stream_base::none(), false});
  // The library builds the answer, refusals included; its status is taken
  // from there, the one place that knows it.
  unsigned status = 0;
  ws.set_option(websocket::stream_base::decorator(
      [&status](websocket::response_type& res) { status = res.result_int(); }));
  auto [ec] = co_await ws.async_accept(req, kNoThrow);
  if (answered) answered(status != 0 ? status : ec ? 400 : 101);
  tls::Transport t = ws.next_layer().release();
  if (ec) {
    logf("{}: upgrade failed: {}", what, ec.message());
    boost::system::error_code ignored;
    t.close(ignored);
  }
  co_return t;
}

std::shared_ptr<Takeover> makeClientTakeover(std::shared_ptr<Hub> hub, std::string userID,
                                             ConnectionOptions opts,
                                             std::shared_ptr<ConnectionSlot> slot) {
  return std::make_shared<ClientTakeover>(std::move(hub), std::move(userID), opts, std::move(slot));
}

}  // namespace zerv::ws
