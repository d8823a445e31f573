// Client-sent events: what gets published, to whom, and what is dropped.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "ws/client.h"
#include "ws/hub.h"

using namespace zerv;
using namespace zerv::ws;

namespace {

// One captured publication: the target and the exact JSON text, so tests can compare key order,
// escaping and number format as well as content.
struct Recorded {
  std::string to;  // empty: everyone
  std::string json;
};

// Both overrides append to the same list, so its order is the order of publication whether an
// event was broadcast or addressed. The text is copied out of the event buffer.
struct RecordingPublisher : Publisher {
  std::vector<Recorded> out;
  void broadcast(EventBytes ev) override { out.push_back({"", *ev}); }
  void toUser(const std::string& id, const EventBytes& ev) override { out.push_back({id, *ev}); }
};

class WsEvents : public ::testing::Test {
 protected:
  // Runs a message through decoding and then handling. The sender is passed apart from the text,
  // which lets a test put a conflicting identity in the payload. Text that fails to decode is
  // skipped silently.
  void send(const std::string& sender, const std::string& text) {
    auto ev = parseIncoming(text);
    if (ev) handleEvent(hub, pub, sender, *ev);
  }
  // GoogleTest builds a new fixture object for each test, so voice and screen state never carries
  // over from one test to another.
  Hub hub;
  RecordingPublisher pub;
};

}  // namespace

TEST_F(WsEvents, IgnoresUndecodableMessages) {
  for (const char* bad :
       {"", "not json", "[1]", "\"x\"", "{\"type\":5}", "{\"type\":[],\"payload\":{}}"})
    EXPECT_FALSE(parseIncoming(bad).has_value()) << bad;
  // A missing type still decodes, whereas a type that is present but not a string is refused
  // above.
  ASSERT_TRUE(parseIncoming(R"({"payload":1})").has_value());
  EXPECT_EQ(parseIncoming(R"({"type":"x","extra":1})")->type, "x");
}

TEST_F(WsEvents, TypingStampsTheSenderButKeepsTheUsername) {
  send(
      "u1",
      R"({"type":"typing.start","payload":{"channel_id":"c1","user_id":"forged","username":"Forged <b>"}})");
  ASSERT_EQ(pub.out.size(), 1u);
  EXPECT_EQ(pub.out[0].to, "");
  // The payload's user_id gives way to the sender, while username stays as sent. In a raw string
  // the backslash is literal, so the angle brackets are expected as six-character escapes.
  EXPECT_EQ(
      pub.out[0].json,
      R"({"type":"typing.start","payload":{"channel_id":"c1","user_id":"u1","username":"Forged \u003cb\u003e"}})");
}

TEST_F(WsEvents, PayloadsOfTheWrongShapeAreDropped) {
  // All of these decode as objects with a string type, so they test the payload checks. One bad
  // element spoils a whole list: with ["u2",3] not even u2 receives anything.
  const char* dropped[] = {
      R"({"type":"typing.start"})",
      R"({"type":"typing.start","payload":[1]})",
      R"({"type":"typing.start","payload":{"channel_id":5}})",
      R"({"type":"voice.join","payload":{"channel_id":""}})",
      R"({"type":"voice.join","payload":{}})",
      R"({"type":"voice.mute","payload":{"muted":"yes"}})",
      R"({"type":"screen.share","payload":{"channel_id":"","sharing":true}})",
      R"({"type":"voice.leave"})",
      R"({"type":"call.offer","payload":{"to":5}})",
      R"({"type":"call.offer","payload":{"sdp":"x"}})",
      R"({"type":"call.offer","payload":{"to":""}})",
      R"({"type":"call.offer","payload":"u2"})",
      R"({"type":"group.key","payload":{"to":[]}})",
      R"({"type":"group.key","payload":{"to":"u2"}})",
      R"({"type":"group.key","payload":{"to":["u2",3]}})",
      R"({"type":"no.such.type","payload":{}})",
  };
  for (const char* m : dropped) {
    send("u1", m);
    EXPECT_TRUE(pub.out.empty()) << m << " -> " << (pub.out.empty() ? "" : pub.out[0].json);
    // EXPECT_TRUE does not stop the loop, so clearing keeps one failure from spreading to the
    // following cases.
    pub.out.clear();
  }
}

TEST_F(WsEvents, VoiceJoinLeaveAndSwitch) {
  send("u1", R"({"type":"voice.join","payload":{"channel_id":"y"}})");
  send("u1", R"({"type":"voice.join","payload":{"channel_id":"x"}})");
  // The leave names no channel, so the hub has to remember that u1 moved from y to x.
  send("u1", R"({"type":"voice.leave","payload":null})");
  ASSERT_EQ(pub.out.size(), 3u);
  EXPECT_EQ(pub.out[0].json,
            R"({"type":"voice.state","payload":{"channel_id":"y","users":["u1"],"joined":"u1"}})");
  // Switching channels announces only the new one.
  EXPECT_EQ(pub.out[1].json,
            R"({"type":"voice.state","payload":{"channel_id":"x","users":["u1"],"joined":"u1"}})");
  // When the last user leaves, users is null rather than an empty array.
  EXPECT_EQ(pub.out[2].json,
            R"({"type":"voice.state","payload":{"channel_id":"x","users":null,"left":"u1"}})");
  EXPECT_TRUE(hub.AllVoiceState().empty());
}

TEST_F(WsEvents, MuteAndScreenShare) {
  send("u1", R"({"type":"voice.mute","payload":{"muted":true,"deafened":false}})");
  send("u1", R"({"type":"screen.share","payload":{"channel_id":"v","sharing":true}})");
  ASSERT_EQ(pub.out.size(), 2u);
  EXPECT_EQ(pub.out[0].json,
            R"({"type":"voice.mute","payload":{"user_id":"u1","muted":true,"deafened":false}})");
  EXPECT_EQ(
      pub.out[1].json,
      R"({"type":"screen.share","payload":{"channel_id":"v","user_id":"u1","sharing":true}})");
  // The hub also keeps the share, keyed by user with the channel as value.
  EXPECT_EQ(hub.ScreenSharers().at("u1"), "v");
}

TEST_F(WsEvents, RelayToOneStampsSenderSortsKeysAndUsesFloats) {
  send(
      "u1",
      R"({"type":"call.offer","payload":{"to":"u2","sdp":"v=0","from":"forged","n":3,"big":12345678901234567890,"nested":{"b":1,"a":[2]}}})");
  ASSERT_EQ(pub.out.size(), 1u);
  EXPECT_EQ(pub.out[0].to, "u2");
  // Keys are sorted at both levels, and from is overwritten with the sender. Numbers pass through
  // a double: 12345678901234567890 is beyond 2^53, so it comes back as 12345678901234567000, while
  // 3 is still printed without a fraction.
  EXPECT_EQ(
      pub.out[0].json,
      R"({"type":"call.offer","payload":{"big":12345678901234567000,"from":"u1","n":3,"nested":{"a":[2],"b":1},"sdp":"v=0","to":"u2"}})");
}

TEST_F(WsEvents, RelayToListKeepsOrderAndDuplicates) {
  // The repeated u3 gets two copies, and the payload carries the full recipient list.
  send("u1", R"({"type":"group.message","payload":{"to":["u3","u2","u3"],"ciphertext":"abc"}})");
  ASSERT_EQ(pub.out.size(), 3u);
  EXPECT_EQ(pub.out[0].to, "u3");
  EXPECT_EQ(pub.out[1].to, "u2");
  EXPECT_EQ(pub.out[2].to, "u3");
  EXPECT_EQ(
      pub.out[0].json,
      R"({"type":"group.message","payload":{"ciphertext":"abc","from":"u1","to":["u3","u2","u3"]}})");
}

TEST_F(WsEvents, EveryRelayTypeIsRelayed) {
  for (const char* t :
       {"call.ring",        "call.answer",       "call.accept",       "call.decline",
        "call.hangup",      "call.ice",          "voice.offer",       "voice.answer",
        "voice.ice",        "screen.watch",      "file.request",      "file.offer",
        "file.accept",      "file.reject",       "file.ack",          "file.chunk",
        "file.ice",         "file.resume",       "file.cancel",       "file.complete",
        "transfer.ready",   "transfer.progress", "transfer.complete", "transfer.error",
        "dm.message.delete"}) {
    // The publisher is shared by all iterations, so it must be emptied for the count of one to
    // hold.
    pub.out.clear();
    send("u1", std::string(R"({"type":")") + t + R"(","payload":{"to":"u2"}})");
    ASSERT_EQ(pub.out.size(), 1u) << t;
    EXPECT_EQ(pub.out[0].to, "u2") << t;
  }
}
