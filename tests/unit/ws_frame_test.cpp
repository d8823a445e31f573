// WebSocket framing: client frames read in any split, the protocol errors
// that end a connection, and the server's frame headers.
#include <gtest/gtest.h>

#include <random>

#include "util/utf8.h"
#include "ws/frame.h"

using namespace zerv;
using namespace zerv::ws;
using Kind = FrameReader::Kind;

namespace {

// A client frame: masked with a fixed key unless `masked` is false.
std::string clientFrame(uint8_t first, std::string_view payload, bool masked = true,
                        int lengthForm = 0) {
  std::string f;
  f.push_back(static_cast<char>(first));
  // The top bit of the second header byte says whether a masking key follows; the low seven bits
  // carry the length or a marker.
  const uint8_t m = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  // Zero picks the shortest form that fits. Passing 16 or 64 forces a longer one, which is how the
  // tests build lengths that are not minimal.
  if (lengthForm == 0) lengthForm = n < 126 ? 7 : n <= 0xFFFF ? 16 : 64;
  if (lengthForm == 7) {
    f.push_back(static_cast<char>(m | n));
  } else if (lengthForm == 16) {
    f.push_back(static_cast<char>(m | 126));
    // Lengths go out high byte first: 300 becomes 0x01 0x2c, the cast keeping only the low byte of
    // each shifted value.
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) f.append(key, 4);
  // The key repeats every four payload bytes, counted from the start of this frame, so each
  // fragment begins again at key[0].
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// One completed reader event in comparable form. The code stays 0 for messages, pings and pongs,
// so their expected rows can leave it out.
struct Seen {
  Kind kind;
  std::string data;
  uint16_t code = 0;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print readable events when a comparison fails. It is found by argument lookup because
// it shares Seen's namespace.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "{" << static_cast<int>(s.kind) << ", \"" << s.data << "\", " << s.code << "}";
}

// Feeds the bytes in pieces of `step` (0: all at once) and records what completes.
std::vector<Seen> feed(FrameReader& r, std::string_view bytes, size_t step = 0) {
  std::vector<Seen> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // The last piece may be shorter than step, so the size is capped at what remains.
    const size_t n = step ? std::min(step, bytes.size() - pos) : bytes.size() - pos;
    std::string_view piece = bytes.substr(pos, n);
    while (!piece.empty()) {
      Kind k;
      // One call may stop before the end of the piece once an event completes, so the unused rest
      // is handed in again until none is left. A call that completes nothing matches no branch
      // below and records nothing.
      piece.remove_prefix(r.parse(piece, k));
      if (k == Kind::Message)
        out.push_back({k, std::move(r.message())});
      else if (k == Kind::Ping)
        out.push_back({k, r.control()});
      else if (k == Kind::Pong)
        out.push_back({k, ""});
      else if (k == Kind::Close || k == Kind::Error)
        out.push_back({k, "", r.code()});
    }
    pos += n;
  }
  return out;
}

}  // namespace

TEST(WsFrame, MessagesSurviveEverySplitWithControlFramesBetweenFragments) {
  const std::string big(70000, 'b');  // 64-bit length form
  const std::string mid(300, 'm');    // 16-bit length form
  // The first byte holds the final-fragment bit 0x80 and the opcode: 0x01 starts a text, 0x00
  // continues it and 0x80 ends it. A ping and a pong sit between the fragments, and the reader
  // must report them without losing the partial text.
  std::string wire = clientFrame(0x81, "hello") + clientFrame(0x01, "frag") +
                     clientFrame(0x89, "pi") + clientFrame(0x00, "men") + clientFrame(0x8A, "") +
                     clientFrame(0x80, "ted") + clientFrame(0x82, mid) + clientFrame(0x81, big) +
                     clientFrame(0x81, "") + clientFrame(0x88, "\x03\xe8ok");
  // Events come in order of completion, so the ping and pong precede "fragmented". The close bytes
  // 0x03 0xe8 give 1000; its reason "ok" is not recorded.
  const std::vector<Seen> want = {
      {Kind::Message, "hello"},      {Kind::Ping, "pi"},      {Kind::Pong, ""},
      {Kind::Message, "fragmented"}, {Kind::Message, mid},    {Kind::Message, big},
      {Kind::Message, ""},           {Kind::Close, "", 1000},
  };
  // Step 1 cuts inside each header, length field and masking key, while larger steps can put
  // several frames in one piece.
  for (size_t step : {0, 1, 2, 3, 7, 13, 4096}) {
    // A new reader for each step starts without leftover state, and its limit lies above the
    // 70000-byte message.
    FrameReader r(131072);
    EXPECT_EQ(feed(r, wire, step), want) << "step " << step;
  }
}

TEST(WsFrame, BinaryMessagesAreReportedAsSuch) {
  FrameReader r(100);
  Kind k;
  // The explicit length is needed because the payload starts with a zero byte, which would
  // otherwise end the string.
  std::string f = clientFrame(0x82, std::string("\x00\xff", 2));
  EXPECT_EQ(r.parse(f, k), f.size());
  ASSERT_EQ(k, Kind::Message);
  EXPECT_TRUE(r.binary());
  EXPECT_EQ(r.message(), std::string("\x00\xff", 2));
  f = clientFrame(0x81, "t");
  r.parse(f, k);
  ASSERT_EQ(k, Kind::Message);
  // The flag describes the latest message, so the text frame must reset what the binary one set.
  EXPECT_FALSE(r.binary());
  EXPECT_EQ(r.message(), "t");
}

TEST(WsFrame, SizeLimitCountsTheWholeMessage) {
  {
    // The limit is inclusive: 10 bytes pass with a limit of 10, and 11 do not.
    FrameReader r(10);
    EXPECT_EQ(feed(r, clientFrame(0x81, std::string(10, 'x'))),
              (std::vector<Seen>{{Kind::Message, std::string(10, 'x')}}));
  }
  {
    FrameReader r(10);
    EXPECT_EQ(feed(r, clientFrame(0x81, std::string(11, 'x'))),
              (std::vector<Seen>{{Kind::Error, "", closecode::TooBig}}));
  }
  {
    FrameReader r(10);  // 6 + 5 across two fragments
    // Neither fragment exceeds the limit alone, but 6 + 5 = 11 does, so the reader has to add up
    // sizes across fragments.
    EXPECT_EQ(feed(r, clientFrame(0x01, "123456") + clientFrame(0x80, "78901")),
              (std::vector<Seen>{{Kind::Error, "", closecode::TooBig}}));
  }
}

TEST(WsFrame, ProtocolErrorsEndTheConnection) {
  // Some rows turn on a single bit: 0xC1 is a final text frame (0x81) with reserved bit 0x40 set.
  // Close code 0x03ed is 1005, which the protocol forbids on the wire, and "\xc3" followed by "("
  // breaks a character across two fragments.
  struct Case {
    const char* name;
    std::string wire;
    uint16_t code;
  } cases[] = {
      {"unmasked", clientFrame(0x81, "x", false), closecode::ProtocolError},
      {"reserved bit", clientFrame(0xC1, "x"), closecode::ProtocolError},
      {"unknown data opcode", clientFrame(0x83, "x"), closecode::ProtocolError},
      {"unknown control opcode", clientFrame(0x8B, "x"), closecode::ProtocolError},
      {"fragmented ping", clientFrame(0x09, "x"), closecode::ProtocolError},
      {"long ping", clientFrame(0x89, std::string(126, 'p')), closecode::ProtocolError},
      {"continuation first", clientFrame(0x80, "x"), closecode::ProtocolError},
      {"new message inside a fragmented one", clientFrame(0x01, "a") + clientFrame(0x81, "b"),
       closecode::ProtocolError},
      {"16-bit length that fits 7 bits", clientFrame(0x81, "short", true, 16),
       closecode::ProtocolError},
      {"64-bit length that fits 16 bits", clientFrame(0x81, "short", true, 64),
       closecode::ProtocolError},
      {"invalid UTF-8 text", clientFrame(0x81, "\xff\xfe"), closecode::InvalidPayload},
      {"UTF-8 split by fragments is fine, broken is not",
       clientFrame(0x01, "\xc3") + clientFrame(0x80, "("), closecode::InvalidPayload},
      {"close with one byte", clientFrame(0x88, "\x03"), closecode::ProtocolError},
      {"close with a reserved code", clientFrame(0x88, "\x03\xed"), closecode::ProtocolError},
      {"close with a bad reason", clientFrame(0x88, "\x03\xe8\xff"), closecode::ProtocolError},
  };
  for (const auto& c : cases) {
    FrameReader r(131072);
    // Feeding single bytes makes the reader reach the error with its state spread over many calls.
    auto seen = feed(r, c.wire, 1);
    ASSERT_FALSE(seen.empty()) << c.name;
    // Only the last event is compared, which also shows that nothing is reported after the error.
    EXPECT_EQ(seen.back(), (Seen{Kind::Error, "", c.code})) << c.name;
  }
  // The 64-bit length's top bit must be clear.
  FrameReader r(131072);
  std::string huge = "\x81\xff";
  // The eight length bytes start with 0x80, setting the forbidden bit; "abcd" fills the place of
  // the masking key. No payload follows, so the header alone has to cause the error.
  huge += std::string("\x80\x00\x00\x00\x00\x01\x00\x00", 8) + "abcd";
  EXPECT_EQ(feed(r, huge).back(), (Seen{Kind::Error, "", closecode::ProtocolError}));
}

TEST(WsFrame, NothingIsReadAfterTheClose) {
  FrameReader r(100);
  auto seen = feed(r, clientFrame(0x88, "") + clientFrame(0x81, "late"));
  // A close without a payload is valid and is reported with code 0. The later frame is consumed
  // without producing an event.
  EXPECT_EQ(seen, (std::vector<Seen>{{Kind::Close, "", 0}}));
}

TEST(WsFrame, RandomSplitsOfManySmallMessages) {
  // The fixed seed gives the same messages and splits on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string wire;
  std::vector<Seen> want;
  for (int i = 0; i < 500; ++i) {
    // Lengths from 0 to 199 cover empty messages and both sides of 126, where the length form
    // changes.
    std::string p(rng() % 200, static_cast<char>('a' + i % 26));
    wire += clientFrame(0x81, p);
    want.push_back({Kind::Message, p});
  }
  FrameReader r(131072);
  std::vector<Seen> got;
  size_t pos = 0;
  while (pos < wire.size()) {
    const size_t n = std::min<size_t>(1 + rng() % 300, wire.size() - pos);
    // The same reader serves all the pieces, so a frame cut at the end of one has to resume in the
    // next.
    auto part = feed(r, std::string_view(wire).substr(pos, n));
    got.insert(got.end(), part.begin(), part.end());
    pos += n;
  }
  EXPECT_EQ(got, want);
}

TEST(WsFrame, ServerHeadersUseTheShortestLengthForm) {
  // The sizes sit on each side of the two switches: 125 is the last one-byte length and 65535 the
  // last to fit the two-byte field.
  struct Case {
    uint64_t n;
    std::string want;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    uint8_t h[kMaxServerHeader];
    // Only the header is written, so a large n needs no payload buffer; the return value is the
    // number of bytes used in h.
    size_t n = EncodeFrameHeader(opcode::Text, c.n, h);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), n), c.want) << c.n;
  }
  // Server frames carry no mask bit, so the second byte is the plain length 2, followed by 1000 as
  // 0x03 0xe8.
  EXPECT_EQ(EncodeClose(1000), "\x88\x02\x03\xe8");
  // The expected text is split because a hex escape takes every hex digit after it: joined up,
  // "\x02ab" would be read as one escape.
  EXPECT_EQ(EncodeFrame(opcode::Pong, "ab"),
            "\x8a\x02"
            "ab");
}

TEST(Utf8, AcceptsValidTextAndRefusesEveryKindOfBrokenSequence) {
  // The valid rows include the edges next to the refused ones: U+D7FF is the last code point
  // before the surrogates and U+10FFFF the last of all. The row of eight ASCII bytes before a lone
  // 0xc3 checks that a sequence cut off at the end is still noticed after a plain run.
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii, long enough for the fast path", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},          // lone continuation
      {"abcdefgh\xc3", false},  // truncated at the end
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},  // bad continuation
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(util::ValidUTF8(c.s), c.ok) << c.s;
}
