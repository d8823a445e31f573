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

// Answers the upgrade (or refuses it with the library's own answer) and
// returns the plain socket; closed when the upgrade failed.
awaitable<tcp::socket> acceptUpgrade(beast::tcp_stream stream,
                                     beast::http::request<beast::http::string_body> req) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                websocket::stream_base::none(), false});
  auto [ec] = co_await ws.async_accept(req, kNoThrow);
  if (ec) {
    logf("ws: upgrade failed: {}", ec.message());
    co_return tcp::socket(ws.get_executor());
  }
  co_return ws.next_layer().release_socket();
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
    asio::post(ex_, [this] { run(); });
  }

 private:
  void run();
  void shutdown() override {
    std::lock_guard lk(mu_);
    pending_.clear();
  }

  asio::any_io_executor ex_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Session>> pending_;
  bool posted_ = false;
};

// One client connection after the upgrade. The WebSocket framing is done here
// on the plain socket so that queued events can leave in one gathered write
// (the frames of an event are the same bytes for every recipient) and an
// idle connection keeps no read or write buffer. Reader and writer are two
// coroutines on the connection's single-threaded executor; only the writer
// writes, the reader hands it control frames (pongs, the close) to send.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& sock, std::shared_ptr<Hub> hub, std::string userID, ConnectionOptions opts,
          asio::any_io_executor workers)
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
  // here: resuming its coroutine for that would cost more than the write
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
    // Reader and writer run as coroutines of their own so that this frame
    // (and the handshake's) ends here instead of lasting as long as the
    // connection.
    asio::co_spawn(
        ex, [self]() { return self->writer(); }, asio::detached);
    asio::co_spawn(
        ex, [self, early = std::move(early)]() mutable { return self->reader(std::move(early)); },
        asio::detached);
  }

 private:
  static constexpr size_t kReadChunk = 16384;
  static constexpr size_t kMaxBatch = 64;  // events per gathered write (129 buffers)

  // Reads whatever the socket has into a per-thread buffer; only bytes that
  // must outlive a suspension are copied into the connection.
  awaitable<void> reader(std::string carry) {
    auto self = shared_from_this();
    HubPublisher pub(*hub_);
    thread_local std::string chunk;
    for (;;) {
      // Bytes kept from an earlier read first, then the socket.
      std::string_view data = carry;
      bool fromCarry = !carry.empty();
      if (!fromCarry) {
        auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, kNoThrow);
        if (wec) break;
        chunk.resize(kReadChunk);
        boost::system::error_code ec;
        const size_t n = sock_.read_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec || n == 0) break;
        data = std::string_view(chunk.data(), n);
      }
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
            goto done;
          case FrameReader::Kind::Message: {
            // The chunk belongs to the thread, not to this connection: keep
            // the unread rest before suspending.
            if (!fromCarry && !data.empty()) {
              carry.assign(data);
              data = carry;
              fromCarry = true;
            }
            std::string text = std::move(reader_.message());
            auto ev = parseIncoming(text);
            std::string().swap(text);
            if (ev) {
              // Handled one at a time, in order, off the network thread (publishing may wait).
              co_await onWorkers(workers_, [&] { handleEvent(*hub_, pub, userID_, *ev); });
            }
            break;
          }
        }
      }
      std::string().swap(carry);  // all of it handled
    }
  done:
    readerDone_ = true;
    wake_.cancel();
    co_await onWorkers(workers_, [this] { hub_->Unregister(client_); });
    if (!closeQueued_) queueClose(closecode::Normal);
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

  awaitable<void> writer() {
    auto self = shared_from_this();
    auto nextPing = std::chrono::steady_clock::now() + opts_.pingInterval;
    for (;;) {
      // Most writes complete at once; only a socket that is full makes the
      // writer wait, watched so that a write making no progress for
      // writeWait ends the connection.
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
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(rest_), kNoThrow);
        writing_ = false;
        deadline_.cancel();
        std::string().swap(rest_);
        if (ec) peerGone_ = true;
      }
      if (peerGone_) co_return shutdown();
      if (closeQueued_) co_return co_await finishClose();  // the close frame has been written
      if (client_->closed()) {
        queueClose(closecode::Normal);
        continue;
      }
      if (readerDone_) co_return shutdown();
      auto now = std::chrono::steady_clock::now();
      if (awaitingPong_ && now >= pongDue_) co_return shutdown();  // no pong within the wait
      if (now >= nextPing) {
        if (awaitingPong_) co_return shutdown();
        awaitingPong_ = true;
        pongDue_ = now + opts_.pongWait;
        nextPing = now + opts_.pingInterval;
        control_ += EncodeFrame(opcode::Ping, {});
        continue;
      }
      auto wakeAt = nextPing;
      if (awaitingPong_ && pongDue_ < wakeAt) wakeAt = pongDue_;
      wake_.expires_at(wakeAt);
      parked_ = true;
      co_await wake_.async_wait(kNoThrow);
      parked_ = false;
    }
  }

  // After our close frame: no more writes; give the peer a moment to answer
  // (the reader ends on its close or on EOF), then drop the connection.
  awaitable<void> finishClose() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (!readerDone_) {
      wake_.expires_after(
          std::min<std::chrono::milliseconds>(opts_.writeWait, std::chrono::seconds(1)));
      co_await wake_.async_wait(kNoThrow);
    }
    shutdown();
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

  tcp::socket sock_;
  FrameReader reader_;
  std::shared_ptr<Hub> hub_;
  std::string userID_;
  ConnectionOptions opts_;
  asio::any_io_executor workers_;
  std::shared_ptr<Client> client_;
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  std::string control_;  // our ping or the close, framed, waiting for the writer
  std::string pong_;     // the answer to the latest ping, framed
  std::string rest_;     // what a write left for the socket to take later
  bool closeQueued_ = false;
  bool readerDone_ = false;
  bool peerGone_ = false;
  bool awaitingPong_ = false;
  bool writing_ = false;
  bool parked_ = false;  // the writer waits on wake_ with nothing to write
  std::chrono::steady_clock::time_point writeStarted_{};
  std::chrono::steady_clock::time_point pongDue_{};
};

void WakeService::run() {
  std::vector<std::weak_ptr<Session>> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(pending_);
    posted_ = false;
  }
  for (auto& w : batch)
    if (auto s = w.lock()) s->wake();
}

class ClientTakeover final : public StreamTakeover {
 public:
  ClientTakeover(std::shared_ptr<Hub> hub, std::string userID, ConnectionOptions opts)
      : hub_(std::move(hub)), userID_(std::move(userID)), opts_(opts) {}

  void start(beast::tcp_stream&& stream, beast::flat_buffer&& buffer,
             beast::http::request<beast::http::string_body>&& req,
             asio::any_io_executor workers) override {
    auto ex = stream.get_executor();
    // Frames a client sent right behind its upgrade request are not lost.
    std::string early = beast::buffers_to_string(buffer.data());
    asio::co_spawn(
        ex,
        [stream = std::move(stream), req = std::move(req), early = std::move(early), hub = hub_,
         userID = userID_, opts = opts_, workers]() mutable -> awaitable<void> {
          // The handshake answer comes from the library; the connection then
          // continues on the plain socket.
          tcp::socket sock = co_await acceptUpgrade(std::move(stream), std::move(req));
          if (!sock.is_open()) co_return;
          auto session = std::make_shared<Session>(std::move(sock), std::move(hub),
                                                   std::move(userID), opts, workers);
          co_await session->run(std::move(early));
        },
        asio::detached);
  }

 private:
  std::shared_ptr<Hub> hub_;
  std::string userID_;
  ConnectionOptions opts_;
};

}  // namespace

std::shared_ptr<Takeover> makeClientTakeover(std::shared_ptr<Hub> hub, std::string userID,
                                             ConnectionOptions opts) {
  return std::make_shared<ClientTakeover>(std::move(hub), std::move(userID), opts);
}

}  // namespace zerv::ws
