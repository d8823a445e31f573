/*
 * Encodes server frames and decodes client frames as a stream. FrameReader::parse keeps partial
 * header bytes, the mask and the unfinished payload in members, so input may be cut at any byte.
 * It returns at each complete message or control frame, and the caller passes the unused rest in
 * the next call. Control payloads have their own buffer, so a ping between two fragments leaves
 * the message intact. After Close or Error the reader stays finished.
 */
#include "ws/frame.h"

#include <algorithm>

#include "util/utf8.h"

namespace zerv::ws {

// The length takes the shortest form that holds it: 5 is one byte, while 300 becomes 126, 1, 44.
size_t EncodeFrameHeader(uint8_t op, uint64_t n, uint8_t (&out)[kMaxServerHeader]) {
  out[0] = static_cast<uint8_t>(0x80 | op);
  if (n < 126) {
    out[1] = static_cast<uint8_t>(n);
    return 2;
  }
  if (n <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return 10;
}

std::string EncodeFrame(uint8_t op, std::string_view payload) {
  uint8_t h[kMaxServerHeader];
  const size_t hn = EncodeFrameHeader(op, payload.size(), h);
  // Built with an explicit length because header bytes may be zero.
  std::string out(reinterpret_cast<const char*>(h), hn);
  out.append(payload);
  return out;
}

std::string EncodeClose(uint16_t code) {
  // High byte first: 1000 is sent as 0x03 0xE8.
  const char p[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return EncodeFrame(opcode::Close, std::string_view(p, 2));
}

namespace {

// 1004 to 1006 and 1015 fall outside these ranges, so a peer sending them gets a protocol error.
bool validCloseCode(uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

bool isControl(uint8_t op) {
  return op & 0x8;
}

}  // namespace

// Ends the reader for good and drops the partial message; code_ is what the connection should
// close with.
FrameReader::Kind FrameReader::fail(uint16_t code) {
  done_ = true;
  code_ = code;
  msg_.clear();
  msg_.shrink_to_fit();
  return Kind::Error;
}

size_t FrameReader::parse(std::string_view data, Kind& kind) {
  kind = Kind::None;
  // Claims all input as used, so a caller looping over its buffer still finishes.
  if (done_) return data.size();
  if (reset_) {
    // The caller has taken the last message.
    reset_ = false;
    // Cleared only now because binary() reads it after the message was returned.
    msgOp_ = 0;
    msg_.clear();
  }
  size_t pos = 0;
  while (pos < data.size()) {
    if (!inPayload_) {
      // The header: 2 bytes, then the extended length and the mask key.
      size_t need = 2;
      // The size is worked out again when a header resumes in a later call; the longest is 2 + 8 +
      // 4 = 14, the size of hdr_.
      if (hdrLen_ >= 2) need += ((hdr_[1] & 0x7F) == 126 ? 2 : (hdr_[1] & 0x7F) == 127 ? 8 : 0) + 4;
      while (hdrLen_ < need && pos < data.size()) {
        hdr_[hdrLen_++] = static_cast<uint8_t>(data[pos++]);
        if (hdrLen_ == 2) {
          const uint8_t b0 = hdr_[0], b1 = hdr_[1];
          op_ = b0 & 0x0F;
          fin_ = b0 & 0x80;
          const uint8_t len7 = b1 & 0x7F;
          // The first two bytes are judged as soon as both are in, before waiting for the rest of
          // the header.
          if (b0 & 0x70) return kind = fail(closecode::ProtocolError), pos;     // no extensions
          if (!(b1 & 0x80)) return kind = fail(closecode::ProtocolError), pos;  // clients mask
          if (isControl(op_)) {
            if (op_ != opcode::Close && op_ != opcode::Ping && op_ != opcode::Pong)
              return kind = fail(closecode::ProtocolError), pos;
            if (!fin_ || len7 > 125) return kind = fail(closecode::ProtocolError), pos;
          } else if (op_ == opcode::Continuation) {
            if (msgOp_ == 0) return kind = fail(closecode::ProtocolError), pos;
          } else if (op_ == opcode::Text || op_ == opcode::Binary) {
            if (msgOp_ != 0) return kind = fail(closecode::ProtocolError), pos;
          } else {
            return kind = fail(closecode::ProtocolError), pos;
          }
          need += (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        }
      }
      if (hdrLen_ < need) break;
      // Whole header.
      const uint8_t len7 = hdr_[1] & 0x7F;
      uint64_t len = len7;
      size_t at = 2;
      if (len7 == 126) {
        len = (uint64_t{hdr_[2]} << 8) | hdr_[3];
        // A length that would have fitted the shorter form is refused.
        if (len < 126) return kind = fail(closecode::ProtocolError), pos;
        at = 4;
      } else if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | hdr_[2 + i];
        if (len <= 0xFFFF || (len >> 63)) return kind = fail(closecode::ProtocolError), pos;
        at = 10;
      }
      std::copy(hdr_ + at, hdr_ + at + 4, mask_);
      hdrLen_ = 0;
      left_ = len;
      maskPos_ = 0;
      if (isControl(op_)) {
        ctl_.clear();
      } else {
        if (op_ != opcode::Continuation) msgOp_ = op_;
        // Checked before any payload is stored. Subtracting avoids overflow: with max_ 131072 and
        // 131000 bytes held, a fragment may add 72.
        if (len > max_ - std::min<size_t>(msg_.size(), max_))
          return kind = fail(closecode::TooBig), pos;
      }
      inPayload_ = true;
    }
    // Payload: unmask straight into the message (or the control buffer).
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, data.size() - pos));
    std::string& dst = isControl(op_) ? ctl_ : msg_;
    const size_t old = dst.size();
    // Grows by the bytes that arrived, not by the length the header announced.
    dst.resize(old + take);
    char* d = dst.data() + old;
    const char* s = data.data() + pos;
    // The mask position carries over between calls: payload byte 5 uses mask byte 1.
    for (size_t i = 0; i < take; ++i) d[i] = static_cast<char>(s[i] ^ mask_[(maskPos_ + i) & 3]);
    maskPos_ += take;
    left_ -= take;
    pos += take;
    // Also reached with no input left, so an empty frame completes at once.
    if (left_ == 0) {
      inPayload_ = false;
      kind = frameDone();
      if (kind != Kind::None) return pos;
    }
  }
  return pos;
}

FrameReader::Kind FrameReader::frameDone() {
  switch (op_) {
    case opcode::Ping:
      return Kind::Ping;
    case opcode::Pong:
      return Kind::Pong;
    case opcode::Close: {
      done_ = true;
      if (ctl_.empty()) {
        code_ = 0;
        return Kind::Close;
      }
      if (ctl_.size() < 2) return fail(closecode::ProtocolError);
      // The casts stop a signed char from spreading its sign into the high byte.
      const auto c = static_cast<uint16_t>((static_cast<uint8_t>(ctl_[0]) << 8) |
                                           static_cast<uint8_t>(ctl_[1]));
      if (!validCloseCode(c) || !util::ValidUTF8(std::string_view(ctl_).substr(2)))
        return fail(closecode::ProtocolError);
      code_ = c;
      return Kind::Close;
    }
    default:
      if (!fin_) return Kind::None;
      // Checked on the whole message, since a character may be split between fragments.
      if (msgOp_ == opcode::Text && !util::ValidUTF8(msg_)) return fail(closecode::InvalidPayload);
      reset_ = true;  // the caller takes message(); the next one starts empty
      return Kind::Message;
  }
}

}  // namespace zerv::ws
