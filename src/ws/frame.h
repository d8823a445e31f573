// WebSocket framing for the server side of a connection: a streaming reader
// of client frames and the encoder of server frames. The reader copies only
// what it must keep (a message in progress), so an idle connection holds no
// buffer at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zerv::ws {

namespace opcode {
constexpr uint8_t Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA;
}

namespace closecode {
constexpr uint16_t Normal = 1000, ProtocolError = 1002, InvalidPayload = 1007, TooBig = 1009;
}

// The largest frame header the server writes (FIN/opcode, 127, 64-bit length).
constexpr size_t kMaxServerHeader = 10;

// Writes the header of an unfragmented, unmasked frame; returns its length.
size_t EncodeFrameHeader(uint8_t op, uint64_t payloadSize, uint8_t (&out)[kMaxServerHeader]);

// A whole server frame (header and payload), for control frames.
std::string EncodeFrame(uint8_t op, std::string_view payload);
// A close frame carrying `code` (no reason).
std::string EncodeClose(uint16_t code);

class FrameReader {
 public:
  enum class Kind {
    None,     // all input consumed, nothing complete yet
    Message,  // a whole text or binary message: message(), binary()
    Ping,     // payload in control()
    Pong,
    Close,  // the peer's close; code() is 0 when it carried none
    Error,  // the connection must be closed with code()
  };

  explicit FrameReader(size_t maxMessage) : max_(maxMessage) {}

  // Parses from `data` until something completes or the input runs out;
  // returns how many bytes were used. After Close or Error the reader is done.
  size_t parse(std::string_view data, Kind& kind);

  std::string& message() { return msg_; }
  bool binary() const { return msgOp_ == opcode::Binary; }
  const std::string& control() const { return ctl_; }
  uint16_t code() const { return code_; }

 private:
  Kind fail(uint16_t code);
  Kind frameDone();

  const size_t max_;
  uint8_t hdr_[14] = {};
  size_t hdrLen_ = 0;
  bool inPayload_ = false;
  uint8_t op_ = 0;
  bool fin_ = false;
  uint8_t mask_[4] = {};
  uint64_t left_ = 0;     // payload bytes of the current frame still to come
  uint64_t maskPos_ = 0;  // payload bytes of the current frame already read
  uint8_t msgOp_ = 0;     // Text or Binary while a message is being assembled
  std::string msg_;
  std::string ctl_;
  uint16_t code_ = 0;
  bool done_ = false;
  bool reset_ = false;
};

}  // namespace zerv::ws
