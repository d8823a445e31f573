#include "ws/connection.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/takeover.h"
#include "util/log.h"
#include "ws/client.h"
#include "ws/hub.h"

namespace zerv::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(beast::tcp_stream&& stream, std::shared_ptr<Hub> hub, std::string userID,
          ConnectionOptions opts, asio::any_io_executor workers)
      : ws_(std::move(stream)),
        hub_(std::move(hub)),
        userID_(std::move(userID)),
        opts_(opts),
        workers_(std::move(workers)),
        wake_(ws_.get_executor()),
        deadline_(ws_.get_executor()) {}

  awaitable<void> run(beast::http::request<beast::http::string_body> req) {
    auto self = shared_from_this();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(opts_.readLimit);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) awaitingPong_ = false;
    });
    auto [ec] = co_await ws_.async_accept(req, kNoThrow);
    req = {};  // the headers are not needed for the rest of the connection
    if (ec) {
      logf("ws: upgrade failed: {}", ec.message());
      co_return;
    }

    client_ = std::make_shared<Client>(userID_);
    std::weak_ptr<Session> weak = self;
    auto ex = ws_.get_executor();
    client_->setNotify([weak, ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->wake_.cancel();
      });
    });
    {
      // Scoped: this frame lives as long as the connection, the list must not.
      std::vector<std::string> online;
      co_await onWorkers(workers_, [&] { online = hub_->RegisterSync(client_); });
      std::string p;
      JsonWriter w(p);
      w.beginObject().member("online", online).endObject();
      client_->offer(NewRawEvent("presence.update", p));
    }
    asio::co_spawn(ex, [self]() { return self->writer(); }, asio::detached);
    co_await reader();
  }

 private:
  awaitable<void> reader() {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    HubPublisher pub(*hub_);
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buf, kNoThrow);
      if (ec) break;
      auto text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (buf.capacity() > 16384) buf.shrink_to_fit();
      auto ev = parseIncoming(text);
      if (!ev) continue;
      // Handled one at a time, in order, off the network thread (publishing may wait).
      co_await onWorkers(workers_, [&] { handleEvent(*hub_, pub, userID_, *ev); });
    }
    co_await onWorkers(workers_, [this] { hub_->Unregister(client_); });
    co_await closeNormally();
  }

  awaitable<void> writer() {
    auto self = shared_from_this();
    auto nextPing = std::chrono::steady_clock::now() + opts_.pingInterval;
    for (;;) {
      if (auto ev = client_->poll()) {
        // One watchdog per burst of writes rather than a timer per event: it
        // fires only if a single write makes no progress for writeWait.
        writing_ = true;
        writeStarted_ = std::chrono::steady_clock::now();
        armWriteWatchdog();
        do {
          writeStarted_ = std::chrono::steady_clock::now();
          auto [ec, n] = co_await ws_.async_write(asio::buffer(**ev), kNoThrow);
          if (ec) {
            writing_ = false;
            co_return co_await closeNormally(false);
          }
        } while ((ev = client_->poll()));
        writing_ = false;
        deadline_.cancel();
      }
      if (client_->closed()) co_return co_await closeNormally();
      auto now = std::chrono::steady_clock::now();
      if (now >= nextPing) {
        if (awaitingPong_) co_return co_await closeNormally(false);  // no pong within the wait
        awaitingPong_ = true;
        armDeadline(opts_.writeWait);
        auto [ec] = co_await ws_.async_ping({}, kNoThrow);
        deadline_.cancel();
        if (ec) co_return co_await closeNormally(false);
        pongDue_ = std::chrono::steady_clock::now() + opts_.pongWait;
        nextPing = std::chrono::steady_clock::now() + opts_.pingInterval;
        continue;  // events may have arrived during the ping: look before sleeping
      }
      auto wakeAt = nextPing;
      if (awaitingPong_ && pongDue_ < wakeAt) wakeAt = pongDue_;
      if (awaitingPong_ && std::chrono::steady_clock::now() >= pongDue_)
        co_return co_await closeNormally(false);
      wake_.expires_at(wakeAt);
      co_await wake_.async_wait(kNoThrow);
    }
  }

  void armWriteWatchdog() {
    deadline_.expires_at(writeStarted_ + opts_.writeWait);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->writing_) return;
      auto due = self->writeStarted_ + self->opts_.writeWait;
      if (std::chrono::steady_clock::now() >= due) {
        beast::get_lowest_layer(self->ws_).close();
      } else {
        self->armWriteWatchdog();  // later writes made progress; watch the current one
      }
    });
  }

  // A write that takes too long ends the connection.
  void armDeadline(std::chrono::milliseconds d) {
    deadline_.expires_after(d);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) beast::get_lowest_layer(self->ws_).close();
    });
  }

  // Sends the close frame (1000) when the peer can still take it, then drops
  // the TCP connection without waiting long for the peer's answer.
  awaitable<void> closeNormally(bool peerAlive = true) {
    if (closing_) co_return;
    closing_ = true;
    if (client_) client_->close();
    if (peerAlive && ws_.is_open()) {
      ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(1),
                                                     websocket::stream_base::none(), false});
      armDeadline(std::min<std::chrono::milliseconds>(opts_.writeWait, std::chrono::seconds(1)));
      co_await ws_.async_close(websocket::close_code::normal, kNoThrow);
      deadline_.cancel();
    }
    beast::get_lowest_layer(ws_).close();
    wake_.cancel();
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Hub> hub_;
  std::string userID_;
  ConnectionOptions opts_;
  asio::any_io_executor workers_;
  std::shared_ptr<Client> client_;
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  bool awaitingPong_ = false;
  bool writing_ = false;
  std::chrono::steady_clock::time_point writeStarted_{};
  bool closing_ = false;
  std::chrono::steady_clock::time_point pongDue_{};
};

class ClientTakeover final : public StreamTakeover {
 public:
  ClientTakeover(std::shared_ptr<Hub> hub, std::string userID, ConnectionOptions opts)
      : hub_(std::move(hub)), userID_(std::move(userID)), opts_(opts) {}

  void start(beast::tcp_stream&& stream, beast::flat_buffer&&,
             beast::http::request<beast::http::string_body>&& req,
             asio::any_io_executor workers) override {
    auto ex = stream.get_executor();
    auto session = std::make_shared<Session>(std::move(stream), hub_, userID_, opts_, workers);
    asio::co_spawn(
        ex, [session, req = std::move(req)]() mutable { return session->run(std::move(req)); },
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
