#include "gameserver/log_socket.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "gameserver/manager.h"
#include "http/takeover.h"
#include "util/log.h"
#include "ws/frame.h"
#include "ws/upgrade.h"

namespace zerv::gameserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kTailLines = 100;
constexpr size_t kMaxLine = 65536;
// Lines waiting for a slow client; the log process is not read beyond this.
constexpr size_t kMaxQueuedBytes = 1 << 20;
constexpr size_t kReadChunk = 16384;

// Runs f on the worker pool and resumes on the caller's executor.
template <class F>
awaitable<void> onWorkers(asio::any_io_executor workers, F f) {
  // The caller stays suspended until f has run, so f may capture the caller's locals by reference.
  // f must not throw: nothing here carries an exception back to the coroutine.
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

// What the session and the thread that reads the log process share.
struct LogPipe {
  std::shared_ptr<LogStream> stream;
  std::mutex mu;
  std::condition_variable space;
  std::deque<std::string> lines;
  // Total bytes in `lines`; both change together under `mu`.
  size_t queued = 0;
  bool ended = false;     // the log process's output is over
  bool finished = false;  // the session is over: stop reading
  // Set before the reading thread starts and not changed afterwards, so it is called without the
  // lock.
  std::function<void()> notify;

  // Both wake-ups are needed: the reading thread may be waiting for space or be inside ReadLine.
  // The reader and the writer each call this, and pumpLines cancels too, so Cancel must tolerate
  // repeated calls and calls from different threads.
  void finish() {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    space.notify_all();
    stream->Cancel();
  }
};

// Reads the log process on a thread of its own (its reads block) and hands
// the lines to the session. Ends when the output ends, a line is too long, or
// the session finishes; the process is then killed with the stream.
void pumpLines(std::shared_ptr<LogPipe> pipe) {
  for (;;) {
    auto line = pipe->stream->ReadLine(kMaxLine);
    if (!line || !*line) break;
    std::unique_lock lock(pipe->mu);
    // The limit is tested before the line is added, so the queue may pass it by one line: with
    // 1048575 bytes queued, a line of 60000 is still taken.
    pipe->space.wait(lock, [&] { return pipe->queued < kMaxQueuedBytes || pipe->finished; });
    if (pipe->finished) break;
    pipe->queued += (*line)->size();
    pipe->lines.push_back(std::move(**line));
    lock.unlock();
    pipe->notify();
  }
  {
    std::lock_guard lock(pipe->mu);
    // Set after the last line was queued, so the writer sends what is left before it closes.
    pipe->ended = true;
  }
  pipe->notify();
  pipe->stream->Cancel();
}

class LogSession : public std::enable_shared_from_this<LogSession> {
 public:
  LogSession(tls::Transport&& sock, std::shared_ptr<Manager> mgr, std::string containerID,
             std::string gsID, bool admin, ws::ConnectionOptions opts,
             asio::any_io_executor workers)
      : sock_(std::move(sock)),
        reader_(opts.readLimit),
        mgr_(std::move(mgr)),
        containerID_(std::move(containerID)),
        gsID_(std::move(gsID)),
        admin_(admin),
        opts_(opts),
        workers_(std::move(workers)),
        wake_(sock_.get_executor()),
        deadline_(sock_.get_executor()) {}

  awaitable<void> run(std::string early) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    // The reader calls read_some directly, which must return would_block rather than hold up the
    // executor's thread.
    sock_.non_blocking(true, ec);
    if (ec) co_return;

    Result<std::shared_ptr<LogStream>> started = Error{""};
    co_await onWorkers(workers_, [&] { started = mgr_->StreamLogs(containerID_, kTailLines); });
    if (!started) {
      // A close frame starts with its code, high byte first: 1011, the WebSocket code for an
      // internal error, is 0x03F3, sent as 03 F3.
      std::string payload = {static_cast<char>(1011 >> 8), static_cast<char>(1011 & 0xFF)};
      payload += "failed to stream logs";
      co_await writeAll(ws::EncodeFrame(ws::opcode::Close, payload));
      sock_.shutdown(tcp::socket::shutdown_send, ec);
      sock_.close(ec);
      co_return;
    }
    pipe_ = std::make_shared<LogPipe>();
    pipe_->stream = std::move(*started);
    // The session owns the pipe and the pipe owns this callback; a strong pointer here would close
    // the circle and keep all of them alive.
    std::weak_ptr<LogSession> weak = self;
    auto ex = sock_.get_executor();
    pipe_->notify = [weak, ex] {
      // Posted because the timer must not be touched from the reading thread. It also means that a
      // line queued after the writer looked, but before it sleeps, cancels the sleep once it has
      // begun.
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->wake_.cancel();
      });
    };
    // The thread holds its own reference to the pipe, so it may outlive the session.
    std::thread(pumpLines, pipe_).detach();

    asio::co_spawn(
        ex, [self, early = std::move(early)]() mutable { return self->reader(std::move(early)); },
        asio::detached);
    co_await writer();
  }

 private:
  // Client messages: console commands. Ends when the client goes away,
  // which ends the log process too.
  awaitable<void> reader(std::string carry) {
    auto self = shared_from_this();
    std::string chunk;
    for (;;) {
      // `carry` holds bytes received but not yet parsed. On the first pass these are the ones that
      // came along with the handshake, handled before the socket is waited on.
      std::string_view data = carry;
      if (carry.empty()) {
        auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, kNoThrow);
        if (wec) break;
        chunk.resize(kReadChunk);
        boost::system::error_code ec;
        const size_t n = sock_.read_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec || n == 0) break;
        carry.assign(chunk.data(), n);
        data = carry;
      }
      while (!data.empty()) {
        ws::FrameReader::Kind kind;
        // Each call reports how many bytes it used and at most one event, so several frames in one
        // read are taken in turn.
        data.remove_prefix(reader_.parse(data, kind));
        switch (kind) {
          case ws::FrameReader::Kind::None:
            break;
          case ws::FrameReader::Kind::Ping:
            // Handed to the writer, because only one coroutine may write to the socket. A newer
            // ping replaces an unanswered one; WebSocket allows answering just the latest.
            pong_ = ws::EncodeFrame(ws::opcode::Pong, reader_.control());
            wake_.cancel();
            break;
          case ws::FrameReader::Kind::Pong:
            // No wake is needed: the writer looks at this flag when its timer next fires.
            awaitingPong_ = false;
            break;
          case ws::FrameReader::Kind::Close:
          case ws::FrameReader::Kind::Error:
            goto done;
          case ws::FrameReader::Kind::Message: {
            std::string rest(data);  // kept across the suspension below
            std::string text = std::move(reader_.message());
            // Messages from others are read and dropped. The command is awaited, so one client's
            // commands run one at a time in the order sent.
            if (admin_ && !text.empty()) {
              // The command's effect shows in the log; its result is not sent back.
              co_await onWorkers(
                  workers_, [this, &text] { (void)mgr_->SendCommand(containerID_, gsID_, text); });
            }
            // `data` is a view into `carry`, so it must be pointed at the new contents after the
            // assignment.
            carry = std::move(rest);
            data = carry;
            continue;
          }
        }
      }
      carry.clear();
    }
  done:
    // Set before the cancel below, so that the woken writer finds it and leaves its loop.
    readerDone_ = true;
    if (pipe_) pipe_->finish();
    wake_.cancel();
  }

  awaitable<void> writer() {
    auto self = shared_from_this();
    auto nextPing = std::chrono::steady_clock::now() + opts_.pingInterval;
    std::string out;
    bool ended = false;
    for (;;) {
      out.clear();
      // Control frames go ahead of log lines, so a long backlog does not delay pings and pongs.
      out += pong_;
      pong_.clear();
      out += control_;
      control_.clear();
      {
        std::lock_guard lock(pipe_->mu);
        // Gathers up to about 64 KiB (4 * 16384) for one write. The size is tested before each
        // line, so the last frame may go beyond it.
        while (!pipe_->lines.empty() && out.size() < kReadChunk * 4) {
          std::string line = std::move(pipe_->lines.front());
          pipe_->lines.pop_front();
          pipe_->queued -= line.size();
          // Text frames carry UTF-8; a container may print anything.
          out += ws::EncodeFrame(ws::opcode::Text, toValidUTF8(line));
        }
        ended = pipe_->ended && pipe_->lines.empty();
      }
      // Lets the reading thread continue if it was waiting for the queue to shrink.
      pipe_->space.notify_all();
      if (!out.empty()) {
        if (!co_await writeAll(out)) {
          peerGone_ = true;
          break;
        }
        // Looks again before sleeping: a wake that came during the write had no wait to cancel,
        // and what it announced is found on this pass.
        continue;
      }
      if (ended || readerDone_) break;
      auto now = std::chrono::steady_clock::now();
      if (awaitingPong_ && now >= pongDue_) {
        peerGone_ = true;  // no pong within the wait
        break;
      }
      if (now >= nextPing && !awaitingPong_) {
        awaitingPong_ = true;
        // From here the timer runs to the pong's due time, and no further ping is sent until the
        // flag is cleared.
        pongDue_ = now + opts_.pongWait;
        nextPing = now + opts_.pingInterval;
        control_ += ws::EncodeFrame(ws::opcode::Ping, {});
        continue;
      }
      // Sleeps until the next ping or the pong's due time. Others cut it short by cancelling the
      // timer; the outcome is ignored because the loop checks everything again.
      wake_.expires_at(awaitingPong_ ? pongDue_ : nextPing);
      co_await wake_.async_wait(kNoThrow);
    }
    // Needed on every way out of the loop, as the reading thread could otherwise stay blocked on a
    // full queue.
    pipe_->finish();
    boost::system::error_code ec;
    if (!peerGone_) {
      (void)co_await writeAll(ws::EncodeClose(ws::closecode::Normal));
      sock_.shutdown(tcp::socket::shutdown_send, ec);
      if (!readerDone_) {
        // Give the client a moment to answer the close.
        wake_.expires_after(std::chrono::seconds(1));
        co_await wake_.async_wait(kNoThrow);
      }
    }
    // Also ends a reader that is still waiting for data, since its wait completes with an error.
    sock_.close(ec);
  }

  // Writes everything, closing the socket if no progress is made within writeWait.
  awaitable<bool> writeAll(std::string_view bytes) {
    // One timer covers the whole buffer. Calls must not overlap, as they share this timer and
    // their frames would mix; `bytes` must stay valid until the write has finished.
    deadline_.expires_after(opts_.writeWait);
    auto self = shared_from_this();
    deadline_.async_wait([self](boost::system::error_code ec) {
      // A cancelled timer arrives here with an error and leaves the socket open.
      if (ec) return;
      boost::system::error_code ignored;
      self->sock_.close(ignored);
    });
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(bytes), kNoThrow);
    deadline_.cancel();
    co_return !ec;
  }

  tls::Transport sock_;
  ws::FrameReader reader_;
  std::shared_ptr<Manager> mgr_;
  std::string containerID_;
  std::string gsID_;
  bool admin_;
  ws::ConnectionOptions opts_;
  asio::any_io_executor workers_;
  // Serves as both timer and signal: cancelling it wakes the writer early.
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  std::shared_ptr<LogPipe> pipe_;
  std::string pong_;
  std::string control_;
  bool readerDone_ = false;
  // The connection is given up, so no close frame is tried.
  bool peerGone_ = false;
  bool awaitingPong_ = false;
  // Has a meaning only while awaitingPong_ is true.
  std::chrono::steady_clock::time_point pongDue_{};
};

class LogTakeover final : public StreamTakeover {
 public:
  LogTakeover(std::shared_ptr<Manager> mgr, std::string containerID, std::string gsID, bool admin,
              ws::ConnectionOptions opts)
      : mgr_(std::move(mgr)),
        containerID_(std::move(containerID)),
        gsID_(std::move(gsID)),
        admin_(admin),
        opts_(opts) {}

  void start(tls::Stream&& stream, beast::flat_buffer&& buffer,
             beast::http::request<beast::http::string_body>&& req, asio::any_io_executor workers,
             Answered answered) override {
    auto ex = stream.get_executor();
    std::string early = beast::buffers_to_string(buffer.data());
    asio::co_spawn(
        ex,
        [stream = std::move(stream), req = std::move(req), early = std::move(early), mgr = mgr_,
         cid = containerID_, gsID = gsID_, admin = admin_, opts = opts_, workers,
         answered = std::move(answered)]() mutable -> awaitable<void> {
          // Any Origin is accepted; the handshake answer comes from the library.
          tls::Transport sock = co_await ws::AcceptUpgrade(
              std::move(stream), std::move(req), std::move(answered), "gameserver logs ws");
          if (!sock.is_open()) co_return;
          auto session =
              std::make_shared<LogSession>(std::move(sock), std::move(mgr), std::move(cid),
                                           std::move(gsID), admin, opts, workers);
          co_await session->run(std::move(early));
        },
        asio::detached);
  }

 private:
  std::shared_ptr<Manager> mgr_;
  std::string containerID_;
  std::string gsID_;
  bool admin_;
  ws::ConnectionOptions opts_;
};

}  // namespace

// `admin` is fixed for the life of the connection, so a later change of the user's rights does not
// affect an open session.
std::shared_ptr<Takeover> makeLogTakeover(std::shared_ptr<Manager> mgr, std::string containerID,
                                          std::string gsID, bool admin,
                                          ws::ConnectionOptions opts) {
  return std::make_shared<LogTakeover>(std::move(mgr), std::move(containerID), std::move(gsID),
                                       admin, opts);
}

}  // namespace zerv::gameserver
