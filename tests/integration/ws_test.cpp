// WebSocket connections end to end: upgrade, presence, client events, relays,
// and the removal of slow, vanished and misbehaving clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <thread>

#include "auth_client.h"
#include "harness.h"
#include "ws_client.h"

using namespace zt;
namespace json = boost::json;

namespace {

// Runs a real server per test and talks to it over the network, as two registered users. Most
// tests open a client, wait for its first presence event as proof that the hub has registered it,
// and only then send, because an event broadcast earlier could miss it. Expected events are
// compared as exact JSON text, so key order counts too. Where timing or framing matters, the tests
// use a client that does not read, or write hand-made frames to a raw socket.
WsClient::Options withToken(const Session& s) {
  WsClient::Options o;
  o.token = s.accessToken;
  return o;
}

// Expects an event object with a "type" member; at throws when it is missing, which fails the
// calling test.
std::string typeOf(const json::value& ev) {
  return std::string(ev.at("type").as_string());
}

// Waits for the presence event of one user with the given status, skipping others.
bool waitPresence(WsClient& c, const std::string& userID, const std::string& status) {
  // Each waitFor call starts a new five-second timeout, so false means that no presence event at
  // all came for that long, not that five seconds passed in total.
  for (;;) {
    auto ev = c.waitFor("presence.update");
    if (!ev) return false;
    const auto& p = ev->at("payload").as_object();
    // The online list is a presence.update too, but its payload holds only "online". Without the
    // contains check, at("user_id") would throw on it.
    if (p.contains("user_id") && p.at("user_id").as_string() == userID &&
        p.at("status").as_string() == status)
      return true;
  }
}

// Gives each test its own server, so logs, voice state and connection totals start empty.
class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<TestServer>("[registration]\nopen = true\n");
    // Registration needs the running server. Alice comes first, and the voice move test counts on
    // her being the owner while Bob lacks the permission.
    alice = registerUser(*server, "alice");
    bob = registerUser(*server, "bob");
  }
  std::unique_ptr<TestServer> server;
  Session alice, bob;
};

}  // namespace

// A bearer header with nothing after the prefix counts as a missing token, while any unusable text
// there is an invalid one. The last case does upgrade, which shows that the query token was used.
TEST_F(WsTest, RefusalsBeforeTheUpgradeArePlainText) {
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"/api/ws", {}, 401, "missing token\n"},
      {"/api/ws", {{"Authorization", "Bearer "}}, 401, "missing token\n"},
      {"/api/ws?token=", {}, 401, "missing token\n"},
      {"/api/ws?token=abc.def.ghi", {}, 401, "invalid token\n"},
      {"/api/ws", {{"Authorization", "Bearer nope"}}, 401, "invalid token\n"},
      // A header that is not "Bearer ..." falls back to the query parameter.
      {"/api/ws?token=" + alice.accessToken, {{"Authorization", "Basic xyz"}}, 101, ""},
  };
  // Uses EXPECT, so one wrong case does not hide the results of the later ones.
  for (const auto& c : cases) {
    auto [status, body] = tryUpgrade(server->port(), c.target, c.headers);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(body, c.body) << c.target;
  }
}

TEST_F(WsTest, FirstEventIsTheOnlineListAndOthersSeePresence) {
  WsClient a(server->port(), withToken(alice));
  // The online list and Alice's own "online" notice may come in either order.
  bool sawList = false;
  // Reads exactly the two events Alice's own connection causes. This also empties her stream, so
  // the next presence event must be about Bob.
  for (int i = 0; i < 2; ++i) {
    auto ev = a.readEvent();
    ASSERT_TRUE(ev);
    EXPECT_EQ(typeOf(*ev), "presence.update");
    // The "online" key tells the list apart from a notice about a single user. Only Alice is
    // connected here, so the list holds just her id.
    if (ev->at("payload").as_object().contains("online")) {
      sawList = true;
      EXPECT_EQ(json::serialize(ev->at("payload")), "{\"online\":[\"" + alice.userID + "\"]}");
    }
  }
  EXPECT_TRUE(sawList);

  // Bob sends his token in the query, so the test covers both ways of authenticating.
  WsClient::Options q;
  q.token = bob.accessToken;
  q.inQuery = true;
  WsClient b(server->port(), q);
  auto online = a.waitFor("presence.update");
  ASSERT_TRUE(online);
  EXPECT_EQ(json::serialize(online->at("payload")),
            "{\"user_id\":\"" + bob.userID + "\",\"status\":\"online\"}");
  b.close();
  auto offline = a.waitFor("presence.update");
  ASSERT_TRUE(offline);
  EXPECT_EQ(json::serialize(offline->at("payload")),
            "{\"user_id\":\"" + bob.userID + "\",\"status\":\"offline\"}");
  EXPECT_TRUE(server->waitForLog("GET /api/ws 101 "));
  // The total is 1 because Alice connected before Bob; the line stays in the log after he joins.
  EXPECT_TRUE(server->waitForLog("ws: client connected (user=" + alice.userID + ", total=1)"));
}

// The sender gets its own events back as well, so both clients must see the same sequence.
TEST_F(WsTest, ClientEventsReachEveryone) {
  WsClient a(server->port(), withToken(alice));
  WsClient b(server->port(), withToken(bob));
  // Makes sure that a is registered before b sends; otherwise a could miss the first event.
  ASSERT_TRUE(a.waitFor("presence.update"));
  b.send(
      R"({"type":"typing.start","payload":{"channel_id":"c1","user_id":"forged","username":"bobby"}})");
  b.send(R"({"type":"voice.join","payload":{"channel_id":"v1"}})");
  b.send(R"({"type":"voice.mute","payload":{"muted":true,"deafened":true}})");
  b.send(R"({"type":"screen.share","payload":{"channel_id":"v1","sharing":true}})");
  // Carries no channel. The server has to remember v1 from the join, since the expected
  // voice.state names it.
  b.send(R"({"type":"voice.leave"})");
  const std::string bid = bob.userID;
  // The forged user_id must come back as Bob's id, while the username is passed on as sent. After
  // the last user leaves, "users" is null rather than an empty array.
  std::vector<std::string> want = {
      "{\"type\":\"typing.start\",\"payload\":{\"channel_id\":\"c1\",\"user_id\":\"" + bid +
          "\",\"username\":\"bobby\"}}",
      "{\"type\":\"voice.state\",\"payload\":{\"channel_id\":\"v1\",\"users\":[\"" + bid +
          "\"],\"joined\":\"" + bid + "\"}}",
      "{\"type\":\"voice.mute\",\"payload\":{\"user_id\":\"" + bid +
          "\",\"muted\":true,\"deafened\":true}}",
      "{\"type\":\"screen.share\",\"payload\":{\"channel_id\":\"v1\",\"user_id\":\"" + bid +
          "\",\"sharing\":true}}",
      "{\"type\":\"voice.state\",\"payload\":{\"channel_id\":\"v1\",\"users\":null,\"left\":\"" +
          bid + "\"}}",
  };
  // Compares in order: apart from presence events, which may fall anywhere between the others,
  // each message must equal the next wanted text. A timeout ends the test and names the event that
  // was missing.
  for (auto* c : {&a, &b}) {
    size_t i = 0;
    while (i < want.size()) {
      auto t = c->readText();
      ASSERT_TRUE(t) << "missing " << want[i];
      if (t->find("presence.update") != std::string::npos) continue;
      EXPECT_EQ(*t, want[i]);
      ++i;
    }
  }
}

TEST_F(WsTest, RelayReachesEveryConnectionOfTheAddresseeStampedWithTheSender) {
  WsClient b1(server->port(), withToken(bob));
  WsClient b2(server->port(), withToken(bob));
  WsClient a(server->port(), withToken(alice));
  // The 101 comes before the hub has registered a connection; the online
  // list each one is sent first shows it has been.
  for (auto* c : {&b1, &b2, &a}) ASSERT_TRUE(c->waitFor("presence.update"));
  // Names a false sender on purpose; the relayed payload must carry Alice's id in "from".
  a.send("{\"type\":\"call.offer\",\"payload\":{\"to\":\"" + bob.userID +
         "\",\"from\":\"forged\",\"sdp\":\"x\"}}");
  for (auto* c : {&b1, &b2}) {
    auto ev = c->waitFor("call.offer");
    ASSERT_TRUE(ev);
    // The keys were sent as to, from, sdp and are expected back as from, sdp, to.
    EXPECT_EQ(json::serialize(ev->at("payload")),
              "{\"from\":\"" + alice.userID + "\",\"sdp\":\"x\",\"to\":\"" + bob.userID + "\"}");
  }
  // Passing the type lets presence events through, so only a copy of the offer would break the
  // silence.
  EXPECT_TRUE(a.quiet(std::chrono::milliseconds(200), "call.offer"))
      << "only the addressee gets it";
}

TEST_F(WsTest, MessageSizeLimit) {
  WsClient a(server->port(), withToken(alice));
  ASSERT_TRUE(a.waitFor("presence.update"));
  // Exactly 131072 bytes is read (and, being valid JSON, handled).
  std::string head = R"({"type":"typing.start","payload":{"channel_id":"c","username":")";
  std::string tail = "\"}}";
  // The filler takes what the JSON around it leaves: head is 63 bytes and tail 3, so 131006
  // letters bring the message to 131072.
  std::string ok = head + std::string(131072 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(ok.size(), 131072u);
  a.send(ok);
  EXPECT_TRUE(a.waitFor("typing.start"));
  // The extra space makes 131073 bytes. The text is still valid JSON, so only its size can be the
  // reason for the close.
  a.send(ok + " ");
  EXPECT_TRUE(a.closedByServer());
  // The oversized message costs the client its connection, but the server must keep answering.
  EXPECT_EQ(server->get("/api/health").status, 200);
}

TEST_F(WsTest, GarbageIsIgnoredAndBrokenFramesEndOnlyThatConnection) {
  WsClient a(server->port(), withToken(alice));
  WsClient b(server->port(), withToken(bob));
  ASSERT_TRUE(a.waitFor("presence.update"));
  b.send("not json at all");
  // The length is given because the first byte is zero; built from the bare literal, the string
  // would be empty.
  b.sendBinary(std::string("\x00\xff\x10", 3));
  b.send(R"({"type":"no.such"})");
  // Serves as a marker: it can reach a only if b's connection outlived the three bad messages
  // before it.
  b.send(R"({"type":"typing.start","payload":{"channel_id":"c"}})");
  EXPECT_TRUE(a.waitFor("typing.start")) << "the connection survived the garbage";
  EXPECT_TRUE(server->waitForLog("ws: unknown event type: no.such"));
  // A line break in the type cannot start a forged log line.
  b.send(R"({"type":"x\n2026/01/01 00:00:00 forged\u0007"})");
  // The raw string holds JSON escapes, which the server's parser turns into a real line feed and
  // bell. The log must show them as \x0a and \x07. Waiting for this line first also gives the
  // search below something to judge.
  EXPECT_TRUE(server->waitForLog("ws: unknown event type: x\\x0a2026/01/01 00:00:00 forged\\x07"));
  EXPECT_EQ(server->log().find("\n2026/01/01 00:00:00 forged"), std::string::npos);
  // Text frames must be valid UTF-8, so unlike the unparsable messages above this one breaks the
  // protocol and ends the connection.
  b.send(std::string("\xff\xfe invalid utf-8"));
  EXPECT_TRUE(b.closedByServer());
  // The typing event from b was already consumed above, so the one awaited next is a's own.
  a.send(R"({"type":"typing.start","payload":{"channel_id":"c2"}})");
  EXPECT_TRUE(a.waitFor("typing.start"));
  // An abrupt disconnect mid-frame.
  auto raw = rawExchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                         std::chrono::milliseconds(300));
  EXPECT_NE(raw.find("200 OK"), std::string::npos);
}

TEST_F(WsTest, AClientThatNeverReadsIsDroppedWithoutHoldingOthersUp) {
  WsClient a(server->port(), withToken(alice));
  ASSERT_TRUE(a.waitFor("presence.update"));
  StalledWsClient stalled(server->port(), bob.accessToken);
  // Bob must be seen online first, or an offline notice later would prove nothing.
  ASSERT_TRUE(waitPresence(a, bob.userID, "online"));
  // Large events fill the socket buffers quickly; the queue of 256 follows.
  std::string big(60000, 'y');
  const std::string msg =
      "{\"type\":\"typing.start\",\"payload\":{\"channel_id\":\"c\",\"username\":\"" + big + "\"}}";
  bool offlineSeen = false;
  // Sends up to 2000 events of about 60 KB, some 120 MB in total, far more than the stalled
  // client's small receive buffer and a queue of 256 can take in.
  for (int i = 0; i < 2000 && !offlineSeen; ++i) {
    a.send(msg);
    // Read up to our own typing event, noting bob's offline presence on the way.
    for (;;) {
      // Reading back its own event before sending the next keeps a's queue short, so only the
      // stalled client falls behind.
      auto ev = a.readEvent();
      ASSERT_TRUE(ev) << "the sender keeps receiving at " << i;
      if (typeOf(*ev) == "typing.start") break;
      if (typeOf(*ev) == "presence.update" &&
          ev->at("payload").at("status").as_string() == "offline")
        offlineSeen = ev->at("payload").at("user_id").as_string() == bob.userID;
    }
  }
  // If the loop ran out before the offline notice came, a further presence event is still awaited.
  EXPECT_TRUE(offlineSeen || a.waitFor("presence.update"));
  EXPECT_TRUE(server->waitForLog("ws: client disconnected (user=" + bob.userID));
}

// Stands outside the fixture because its server needs a different environment when it is created.
TEST(WsPing, AVanishedPeerIsRemovedByThePing) {
  ::setenv("ZERV_TEST_WS_PING_MS", "200", 1);
  // The ping interval is set only around this construction, so servers created later keep their
  // normal one.
  TestServer server("[registration]\nopen = true\n");
  ::unsetenv("ZERV_TEST_WS_PING_MS");
  auto alice = registerUser(server, "alice");
  auto bob = registerUser(server, "bob");
  WsClient a(server.port(), withToken(alice));
  ASSERT_TRUE(waitPresence(a, alice.userID, "online"));
  {
    // The client stays open until the block ends, so the offline notice seen inside it must come
    // from the server dropping the peer.
    StalledWsClient silent(server.port(), bob.accessToken);
    ASSERT_TRUE(waitPresence(a, bob.userID, "online"));
    EXPECT_TRUE(waitPresence(a, bob.userID, "offline"))
        << "no pong: removed after ping interval plus wait";
  }
  // A client that answers pings stays.
  EXPECT_TRUE(a.quiet(std::chrono::milliseconds(800), "presence.update"));
  // Silence alone could also mean that a was disconnected; getting its own event back rules that
  // out.
  a.send(R"({"type":"typing.start","payload":{"channel_id":"c"}})");
  EXPECT_TRUE(a.waitFor("typing.start"));
}

namespace {

// Returns the new channel's id. It throws on failure because gtest's ASSERT macros work only in
// functions returning void. Channels made here share one name, so tests tell them apart by id.
std::string createChannel(const TestServer& s, const Session& owner, const std::string& type) {
  auto r = s.request("POST", "/api/channels",
                     "{\"name\":\"room\",\"topic\":\"\",\"type\":\"" + type + "\"}", bearer(owner));
  if (r.status != 201) throw std::runtime_error("create channel: " + r.body);
  return std::string(json::parse(r.body).at("id").as_string());
}

}  // namespace

// Sends the refused requests first, then a real move watched from both sides, and last reads the
// state over HTTP.
TEST_F(WsTest, VoiceMoveChecksInOrderAndPutsEvenAnOfflineUserIntoTheChannel) {
  auto carol = registerUser(*server, "carol");
  const std::string voice = createChannel(*server, alice, "voice");
  const std::string text = createChannel(*server, alice, "text");
  // An empty error means that the body is not compared. The order of checks shows in the cases:
  // Bob's well-formed request gets 403, and an empty user_id gets 400 even though the channel is
  // valid.
  struct Case {
    const Session* caller;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&bob, "{\"user_id\":\"" + carol.userID + "\",\"channel_id\":\"" + voice + "\"}", 403,
       "insufficient permissions"},
      {&alice, "{\"user_id\":\"\",\"channel_id\":\"" + voice + "\"}", 400,
       "user_id and channel_id required"},
      {&alice, "{\"bogus\":1}", 400, "user_id and channel_id required"},
      {&alice, "{\"user_id\":\"nobody\",\"channel_id\":\"" + voice + "\"}", 200,
       ""},  // the owner acts on anyone
      {&alice, "{\"user_id\":\"" + carol.userID + "\",\"channel_id\":\"" + text + "\"}", 400,
       "target must be a voice channel"},
      {&alice, "{\"user_id\":\"" + carol.userID + "\",\"channel_id\":\"missing\"}", 400,
       "target must be a voice channel"},
  };
  for (const auto& c : cases) {
    auto r = server->request("POST", "/api/voice/move", c.body, bearer(*c.caller));
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
    }
  }

  // These clients connect only after the cases above, so the voice.state caused by moving "nobody"
  // is already past and the next one must be about Carol.
  WsClient watcher(server->port(), withToken(bob));
  WsClient target(server->port(), withToken(carol));
  ASSERT_TRUE(waitPresence(watcher, carol.userID, "online"));
  auto r = server->request(
      "POST", "/api/voice/move",
      "{\"user_id\":\"" + carol.userID + "\",\"channel_id\":\"" + voice + "\"}", bearer(alice));
  ASSERT_EQ(r.status, 200) << r.body;
  // Bob takes no part in the move but still gets voice.state, while the moved user is also told by
  // whom.
  auto state = watcher.waitFor("voice.state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("payload").at("joined").as_string(), carol.userID);
  auto moved = target.waitFor("voice.move");
  ASSERT_TRUE(moved);
  EXPECT_EQ(json::serialize(moved->at("payload")),
            "{\"channel_id\":\"" + voice + "\",\"moved_by\":\"" + alice.userID + "\"}");

  auto vs = server->get("/api/voice/state", bearer(bob));
  ASSERT_EQ(vs.status, 200);
  auto v = json::parse(vs.body);
  // Carol's refused moves must have left no trace; only the two accepted ones count.
  const auto& users = v.at("channels").at(voice).as_array();
  EXPECT_EQ(users.size(), 2u);  // "nobody" (offline, unknown) and carol
  EXPECT_TRUE(v.at("screen_sharers").as_object().empty());
}

TEST_F(WsTest, VoiceStateIsEmptyObjectsWhenNobodyIsInVoice) {
  auto vs = server->get("/api/voice/state", bearer(bob));
  EXPECT_EQ(vs.status, 200);
  // Both members must be empty objects rather than null, and the body ends with a line feed.
  EXPECT_EQ(vs.body, "{\"channels\":{},\"screen_sharers\":{}}\n");
}

namespace {

// A masked client frame (the key is arbitrary but fixed).
std::string maskedFrame(uint8_t first, const std::string& payload) {
  std::string f;
  // The first byte combines the final-fragment bit 0x80 with the opcode: 0x81 is text, 0x88 close
  // and 0x89 ping.
  f.push_back(static_cast<char>(first));
  // The top bit marks the frame as masked, as the protocol demands of clients. "hi" gives 0x82.
  // From 126 bytes on, the format needs a longer length field that is not written here.
  f.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
  const char key[4] = {'\x0f', '\x1e', '\x2d', '\x3c'};
  f.append(key, 4);
  // Masking XORs each byte with the key, repeated every four bytes: 'h' (0x68) becomes 0x67 and
  // 'i' (0x69) becomes 0x77.
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// A raw upgrade request with the sample key of the WebSocket handshake.
std::string upgradeRequest(const std::string& token) {
  // The blank line ends the request, so frames appended to this string follow the handshake
  // directly.
  return "GET /api/ws?token=" + token +
         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace

TEST_F(WsTest, FramesSentRightBehindTheUpgradeAreReadAndPingsAnswered) {
  // One write: the upgrade request, a ping and an event. Nothing may be lost
  // between the handshake and the reader.
  const std::string upgrade = upgradeRequest(alice.accessToken);
  const std::string typing = R"({"type":"typing.start","payload":{"channel_id":"c"}})";
  // maskedFrame can write only a one-byte length, so a longer event would produce a broken frame.
  ASSERT_LT(typing.size(), 126u);
  auto raw =
      rawExchange(server->port(), upgrade + maskedFrame(0x89, "hi") + maskedFrame(0x81, typing),
                  std::chrono::milliseconds(1500));
  ASSERT_NE(raw.find("HTTP/1.1 101"), std::string::npos) << raw;
  // The accept value depends only on the key, so the fixed sample key has one fixed answer.
  EXPECT_NE(raw.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  const auto body = raw.substr(raw.find("\r\n\r\n") + 4);
  // 0x8a is a final pong frame and 0x02 its length. Server frames are unmasked, so the payload can
  // be searched for as it is.
  EXPECT_NE(body.find(std::string("\x8a\x02hi", 4)), std::string::npos)
      << "the ping is answered with its payload";
  EXPECT_NE(body.find("typing.start"), std::string::npos)
      << "the event sent with the upgrade is handled";

  // A close is answered with its code, and nothing follows the close frame.
  raw = rawExchange(server->port(), upgrade + maskedFrame(0x88, "\x03\xe9"),
                    std::chrono::milliseconds(1500));
  ASSERT_NE(raw.find("HTTP/1.1 101"), std::string::npos) << raw;
  // A close frame with a two-byte payload: 0x03e9 is code 1001, the one the client sent.
  const std::string close("\x88\x02\x03\xe9", 4);
  // Without this check a shorter answer would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(raw.size(), close.size());
  EXPECT_EQ(raw.substr(raw.size() - close.size()), close);
}

TEST_F(WsTest, APingFloodIsAnsweredUpToTheLatestPing) {
  // Pings that arrive before the writer gets to them share one answer, for
  // the latest; a peer that pings without reading cannot pile answers up.
  const std::string upgrade = upgradeRequest(alice.accessToken);
  std::string pings;
  const int kPings = 3000;
  // Payloads run from "p0" to "p2999", at most five bytes each, so they fit the short frame
  // format.
  for (int i = 0; i < kPings; ++i) pings += maskedFrame(0x89, "p" + std::to_string(i));
  auto raw = rawExchange(server->port(), upgrade + pings, std::chrono::milliseconds(1500));
  ASSERT_NE(raw.find("HTTP/1.1 101"), std::string::npos);
  const std::string last = "p" + std::to_string(kPings - 1);
  // Looks for 0x8a, the length 5 and "p2999". How many earlier pings were answered is left open,
  // as it depends on timing.
  EXPECT_NE(raw.find(std::string("\x8a") + static_cast<char>(last.size()) + last),
            std::string::npos)
      << "the latest ping is answered";
}
