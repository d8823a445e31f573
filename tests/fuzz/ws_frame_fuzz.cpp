// WebSocket frames from a client. The input (after a first byte that picks
// the read size) is the byte stream of a connection; it is fed whole and in
// pieces, and both must give the same events. Every message handed out is
// re-sent as one masked frame and must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "util/utf8.h"
#include "ws/frame.h"

using namespace zerv;
using namespace zerv::ws;

namespace {

constexpr size_t kMax = 1024;

struct Event {
  FrameReader::Kind kind;
  std::string data;
  bool binary = false;
  uint16_t code = 0;
  bool operator==(const Event&) const = default;
};

std::vector<Event> feed(std::string_view stream, size_t piece) {
  FrameReader r(kMax);
  std::vector<Event> out;
  while (!stream.empty()) {
    std::string_view chunk = stream.substr(0, piece);
    stream.remove_prefix(chunk.size());
    while (!chunk.empty()) {
      FrameReader::Kind k;
      const size_t used = r.parse(chunk, k);
      FUZZ_CHECK(used <= chunk.size());
      // Progress: either bytes were used or something happened.
      FUZZ_CHECK(used > 0 || k != FrameReader::Kind::None);
      chunk.remove_prefix(used);
      switch (k) {
        case FrameReader::Kind::None:
          FUZZ_CHECK(chunk.empty());
          break;
        case FrameReader::Kind::Message:
          FUZZ_CHECK(r.message().size() <= kMax);
          if (!r.binary()) FUZZ_CHECK(util::ValidUTF8(r.message()));
          out.push_back({k, r.message(), r.binary(), 0});
          break;
        case FrameReader::Kind::Ping:
        case FrameReader::Kind::Pong:
          FUZZ_CHECK(r.control().size() <= 125);
          out.push_back({k, r.control(), false, 0});
          break;
        case FrameReader::Kind::Close:
        case FrameReader::Kind::Error:
          out.push_back({k, {}, false, r.code()});
          return out;
      }
    }
  }
  return out;
}

// A client frame: masked with a fixed key.
std::string clientFrame(uint8_t op, std::string_view payload) {
  std::string f = EncodeFrame(op, payload);
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  const size_t hn = f.size() - payload.size();
  f[1] = static_cast<char>(f[1] | 0x80);
  std::string out = f.substr(0, hn);
  out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = feed(stream, stream.size() + 1);
  const auto pieces = feed(stream, piece);
  FUZZ_CHECK(whole == pieces);

  for (const auto& ev : whole) {
    if (ev.kind == FrameReader::Kind::Error) {
      FUZZ_CHECK(ev.code == closecode::ProtocolError || ev.code == closecode::InvalidPayload ||
                 ev.code == closecode::TooBig);
    }
    if (ev.kind != FrameReader::Kind::Message) continue;
    const auto back = feed(clientFrame(ev.binary ? opcode::Binary : opcode::Text, ev.data), 7);
    FUZZ_CHECK(back.size() == 1 && back[0] == ev);
  }

  // The server's own frame headers describe their payload exactly.
  if (size >= 9) {
    uint64_t n = 0;
    for (int i = 1; i < 9; ++i) n = (n << 8) | data[i];
    uint8_t h[kMaxServerHeader];
    const size_t hn = EncodeFrameHeader(opcode::Binary, n, h);
    const uint8_t len7 = h[1] & 0x7F;
    uint64_t got = len7;
    if (len7 == 126) got = (uint64_t{h[2]} << 8) | h[3];
    if (len7 == 127) {
      got = 0;
      for (int i = 0; i < 8; ++i) got = (got << 8) | h[2 + i];
    }
    FUZZ_CHECK(got == n);
    FUZZ_CHECK(hn == (n < 126 ? 2u : n <= 0xFFFF ? 4u : 10u));
  }
  return 0;
}
