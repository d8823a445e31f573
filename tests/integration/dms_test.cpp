// Direct messages through the real server: conversations, the delivery rule
// (relay to connected participants, store once for those who cannot get it
// live), fetching that removes only what it returned, the content limit, and
// deletion, with events only for the participants.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "auth_client.h"
#include "chat_support.h"
#include "friends_support.h"
#include "harness.h"
#include "sql_file.h"
#include "ws_client.h"

using namespace zt;
using namespace zt::social;
namespace json = boost::json;

namespace {

// The tests drive one shared server over HTTP and WebSocket and look into its database file to see
// what was stored. Because the server and its data outlive each test, every test registers new
// users through fresh and checks only the conversations it opened. A message goes out with say;
// its events are read from the sockets made by connect, stored counts the waiting rows without
// touching them, and pending fetches them as a client would. The order matters: a recipient's
// fetch removes rows, so rows are counted before it when their number is of interest.
class DMTest : public ::testing::Test {
 protected:
  // The first account is made here and its session dropped, so no test works with the first user
  // on the server.
  static void SetUpTestSuite() {
    server_ = new TestServer("[registration]\nopen = true\n");
    (void)registerUser(*server_, "owner");
  }
  static void TearDownTestSuite() { delete server_; }

  // The counter runs on across all tests, so a prefix can be reused: the first call with "ann"
  // might give ann1 and a later one ann14.
  Session fresh(const std::string& name) {
    static int n = 0;
    return registerUser(*server_, name + std::to_string(++n));
  }
  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return server_->request(method, path, body, bearer(who));
  }
  // Only for a pair without a conversation: an existing one answers 200, which fails the check
  // here and returns an empty identifier.
  std::string open(const Session& a, const Session& b) {
    auto r = call(a, "POST", "/api/dm", R"({"user_id":")" + b.userID + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? strOf(parsed(r), "id") : "";
  }
  HttpResponse say(const Session& who, const std::string& conv, const std::string& content) {
    return call(who, "POST", "/api/dm/" + conv + "/messages",
                R"({"encrypted_content":)" + jsonQuote(content) + "}");
  }
  // This is not a plain read, since it removes the other side's messages from the store. On a
  // failed request it returns an empty array, so the caller's size check fails instead of the
  // parser.
  json::array pending(const Session& who, const std::string& conv) {
    auto r = call(who, "GET", "/api/dm/" + conv + "/pending");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? parsed(r).as_array() : json::array{};
  }
  // Reads the table directly, so counting never removes anything, unlike pending.
  int stored(const std::string& conv) {
    SqlFile db(server_->dbPath());
    return std::stoi(
        db.rows("SELECT COUNT(*) FROM dm_pending WHERE conversation_id = '" + conv + "'")[0]);
  }
  std::unique_ptr<WsClient> connect(const Session& s) { return listen(*server_, s); }

  // Shared by the whole suite, so a test that changes the database for everyone, such as by adding
  // a trigger, must undo it.
  static TestServer* server_;
};

TestServer* DMTest::server_ = nullptr;

using Types = std::vector<std::string>;

TEST_F(DMTest, ConversationIsCreatedOnceAndListedWithKeys) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat");
  EXPECT_EQ(call(a, "GET", "/api/dm").body, "null\n") << "no conversation answers null";

  auto first = call(a, "POST", "/api/dm", R"({"user_id":")" + b.userID + "\"}");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id = strOf(parsed(first), "id");
  EXPECT_EQ(first.body, R"({"id":")" + id + R"(","created_at":"0001-01-01T00:00:00Z"})" + "\n")
      << "answered as built";
  // The other side asks for the same pair and gets the same conversation with 200, so it does not
  // matter who asks first.
  auto second = call(b, "POST", "/api/dm", R"({"user_id":")" + a.userID + "\"}");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(strOf(parsed(second), "id"), id);
  EXPECT_NE(strOf(parsed(second), "created_at"), "0001-01-01T00:00:00Z") << "read from the store";

  const std::string other = open(a, c);
  auto list = parsed(call(a, "GET", "/api/dm")).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(strOf(list[0], "id"), other) << "newest first";
  EXPECT_EQ(strOf(list[1], "id"), id);
  auto parts = list[1].at("participants").as_array();
  ASSERT_EQ(parts.size(), 2u);
  // Compared as exact text, which pins the field names and their order as well as the values. The
  // user who opened the conversation comes first.
  EXPECT_EQ(json::serialize(parts[0]), R"({"conversation_id":")" + id + R"(","user_id":")" +
                                           a.userID + R"(","public_key":")" + a.publicKey + "\"}");
  EXPECT_EQ(strOf(parts[1], "public_key"), b.publicKey);
  // The conversation between a and c must not appear in b's list.
  EXPECT_EQ(parsed(call(b, "GET", "/api/dm")).as_array().size(), 1u);

  // A body with an unknown field is refused as malformed, while a missing user_id is treated like
  // a user who does not exist.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"[]", 400, "invalid request body"},
      {R"({"user_id":"x","y":1})", 400, "invalid request body"},
      {R"({"user_id":")" + a.userID + "\"}", 400, "cannot DM yourself"},
      {R"({"user_id":"ghost"})", 404, "user not found"},
      {R"({})", 404, "user not found"},
  };
  for (const auto& k : cases) {
    auto r = call(a, "POST", "/api/dm", k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(errorText(r), k.error) << k.body;
  }
}

TEST_F(DMTest, SimultaneousRequestsForOnePairMakeOneConversation) {
  // Several pairs at once, each asked for by both sides many times together.
  constexpr int kPairs = 8, kPerSide = 8;
  std::vector<std::pair<Session, Session>> pairs;
  for (int p = 0; p < kPairs; ++p) pairs.emplace_back(fresh("racea"), fresh("raceb"));
  // One slot for each request, 8 x 8 x 2 = 128. The vector is sized before the threads start and
  // each thread writes only its own slot, so no lock is needed.
  std::vector<HttpResponse> answers(kPairs * kPerSide * 2);
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < kPairs; ++p)
    for (int side = 0; side < 2; ++side)
      for (int i = 0; i < kPerSide; ++i)
        ts.emplace_back([&, p, side, i] {
          const Session& me = side ? pairs[p].second : pairs[p].first;
          const Session& them = side ? pairs[p].first : pairs[p].second;
          // Each thread reports in and then spins until all 128 have done so, which makes the
          // requests overlap. The size of answers doubles as the number of threads, so the two
          // must stay equal or the wait never ends.
          ++ready;
          while (ready.load() < static_cast<int>(answers.size())) std::this_thread::yield();
          // Slots are grouped by pair, then side. For p = 1, side = 1, i = 2 the index is (2 + 1)
          // * 8 + 2 = 26, inside the range 16 to 31 that the check below reads for pair 1.
          answers[(p * 2 + side) * kPerSide + i] =
              call(me, "POST", "/api/dm", R"({"user_id":")" + them.userID + "\"}");
        });
  for (auto& t : ts) t.join();

  SqlFile db(server_->dbPath());
  for (int p = 0; p < kPairs; ++p) {
    std::multiset<int> statuses;
    std::set<std::string> ids;
    for (int k = 0; k < 2 * kPerSide; ++k) {
      const auto& r = answers[p * 2 * kPerSide + k];
      statuses.insert(r.status);
      if (r.status == 200 || r.status == 201) ids.insert(strOf(parsed(r), "id"));
    }
    // Of the 16 requests for a pair exactly one creates the conversation and the other 15 find it.
    EXPECT_EQ(statuses.count(201), 1u) << "pair " << p;
    EXPECT_EQ(statuses.count(200), 2u * kPerSide - 1) << "pair " << p;
    ASSERT_EQ(ids.size(), 1u) << "pair " << p << ": every caller got the same conversation";
    // The answers alone could hide a duplicate that no caller was told about, so the conversations
    // holding both users are counted in the database.
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM dm_participants a JOIN dm_participants b "
                     "ON a.conversation_id = b.conversation_id WHERE a.user_id = '" +
                     pairs[p].first.userID + "' AND b.user_id = '" + pairs[p].second.userID + "'"),
              "1");
    // The one conversation works for both.
    EXPECT_EQ(say(pairs[p].first, *ids.begin(), "hello").status, 201);
    EXPECT_EQ(pending(pairs[p].second, *ids.begin()).size(), 1u);
  }
}

TEST_F(DMTest, BlocksStopNewConversationsAndMessagesButNotTheExistingOne) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat");
  const std::string conv = open(a, b);
  ASSERT_EQ(call(b, "POST", "/api/blocks", R"({"user_id":")" + a.userID + "\"}").status, 200);
  auto existing = call(a, "POST", "/api/dm", R"({"user_id":")" + b.userID + "\"}");
  EXPECT_EQ(existing.status, 200) << "an existing conversation comes back even after a block";
  EXPECT_EQ(strOf(parsed(existing), "id"), conv);
  // The block was set by b alone, yet it stops messages in both directions.
  for (const Session* who : {&a, &b}) {
    auto r = say(*who, conv, "x");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errorText(r), "this user is blocked");
  }
  // There is no conversation between a and c yet, so here the block prevents one from being
  // created.
  ASSERT_EQ(call(c, "POST", "/api/blocks", R"({"user_id":")" + a.userID + "\"}").status, 200);
  auto newConv = call(a, "POST", "/api/dm", R"({"user_id":")" + c.userID + "\"}");
  EXPECT_EQ(newConv.status, 403);
  EXPECT_EQ(errorText(newConv), "this user is blocked");
  // Once the block is lifted the same conversation works again; it was never removed.
  ASSERT_EQ(call(b, "DELETE", "/api/blocks/" + a.userID).status, 200);
  EXPECT_EQ(say(a, conv, "x").status, 201);
}

TEST_F(DMTest, AConnectedRecipientGetsTheEventAndNothingIsStored) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat");
  const std::string conv = open(a, b);
  // c takes no part in the conversation and connects only to show that outsiders receive no event.
  auto wa = connect(a), wb = connect(b), wc = connect(c);
  auto sent = say(a, conv, "ciphertext<&>");
  ASSERT_EQ(sent.status, 201) << sent.body;
  const auto m = parsed(sent);
  EXPECT_EQ(strOf(m, "conversation_id"), conv);
  EXPECT_EQ(strOf(m, "sender_id"), a.userID);
  EXPECT_EQ(strOf(m, "encrypted_content"), "ciphertext<&>");
  EXPECT_NE(sent.body.find("ciphertext\\u003c\\u0026\\u003e"), std::string::npos);
  EXPECT_EQ(strOf(m.at("author"), "username"), a.username);
  // Both participants, the sender too, get the answer's record.
  for (auto [who, ws] : {std::pair{&a, wa.get()}, std::pair{&b, wb.get()}}) {
    auto evs = drainUntilMarker(*server_, *who, *ws);
    ASSERT_EQ(evs.size(), 1u) << who->username;
    EXPECT_EQ(typeOf(evs[0]), "dm.message");
    // The event must carry the same record as the HTTP answer, so a client can treat both alike.
    EXPECT_EQ(json::serialize(evs[0].at("payload")), compact(sent));
  }
  EXPECT_EQ(typesUntilMarker(*server_, c, *wc), Types{});
  // b received the message live, so no copy may wait for a later fetch.
  EXPECT_EQ(stored(conv), 0);
  EXPECT_EQ(pending(b, conv).size(), 0u);
}

TEST_F(DMTest, AnOfflineRecipientFetchesOnceAndTheSendersCopyStays) {
  Session a = fresh("ann"), b = fresh("ben");
  const std::string conv = open(a, b);
  // Only the sender is connected. Its own event does not count as delivery, so both messages must
  // still be stored for b.
  auto wa = connect(a);
  auto m1 = say(a, conv, "one");
  auto m2 = say(a, conv, "two");
  ASSERT_EQ(m1.status, 201);
  ASSERT_EQ(m2.status, 201);
  EXPECT_EQ(typesUntilMarker(*server_, a, *wa), (Types{"dm.message", "dm.message"}));
  EXPECT_EQ(stored(conv), 2) << "one row per message";

  // The sender sees its own waiting messages, and they stay.
  auto own = pending(a, conv);
  ASSERT_EQ(own.size(), 2u);
  // The sender's fetch returned both messages but removed neither, since b has not seen them yet.
  EXPECT_EQ(stored(conv), 2);

  auto got = pending(b, conv);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(strOf(got[0], "id"), strOf(parsed(m1), "id")) << "oldest first";
  EXPECT_EQ(strOf(got[1], "encrypted_content"), "two");
  // The author comes with the public key, so the recipient has it at hand with the message itself.
  const auto& author = got[0].at("author").as_object();
  EXPECT_EQ(strOf(author, "id"), a.userID);
  EXPECT_EQ(strOf(author, "public_key"), a.publicKey);
  // The single fetch by b both returned the messages and removed them.
  EXPECT_EQ(stored(conv), 0);
  // An emptied conversation answers with an empty array, unlike the conversation list, which
  // answers null when there is nothing.
  EXPECT_EQ(call(b, "GET", "/api/dm/" + conv + "/pending").body, "[]\n");
}

TEST_F(DMTest, ARecipientWhoseQueueIsFullGetsTheStoredCopy) {
  Session a = fresh("ann"), b = fresh("ben");
  const std::string conv = open(a, b);
  auto wa = connect(a);
  StalledWsClient stalled(server_->port(), b.accessToken);
  // Fill b's send queue with large relayed events; relays to one user never
  // disconnect it. a's own relay to itself tells when all were offered.
  const std::string pad(120000, 'p');
  // 400 events with 120000 bytes of padding make about 48 MB, offered to a client that does not
  // keep up.
  for (int i = 0; i < 400; ++i)
    wa->send(R"({"type":"call.offer","payload":{"to":")" + b.userID + R"(","pad":")" + pad +
             "\"}}");
  wa->send(R"({"type":"call.offer","payload":{"to":")" + a.userID + R"(","mark":1}})");
  // An ASSERT, because the rest of the test means nothing unless all the large events were offered
  // before the message is sent.
  ASSERT_TRUE(wa->waitFor("call.offer", std::chrono::seconds(60)));

  auto sent = say(a, conv, "must not be lost");
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(stored(conv), 1) << "b is connected, but the event could not be queued";
  // Fetched over HTTP, so the stalled socket does not stand in the way and the message still
  // reaches b.
  auto got = pending(b, conv);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(strOf(got[0], "encrypted_content"), "must not be lost");
}

TEST_F(DMTest, AMessageThatCannotBeStoredIsNotReportedAsSent) {
  Session a = fresh("ann"), b = fresh("ben");
  const std::string conv = open(a, b);
  {
    SqlFile db(server_->dbPath());
    // b is offline, so the message has to be stored, and the trigger makes every insert into that
    // table fail. The inner scope closes this connection before the server is asked to write.
    db.exec(
        "CREATE TRIGGER refuse_pending BEFORE INSERT ON dm_pending "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  auto r = say(a, conv, "lost?");
  {
    SqlFile db(server_->dbPath());
    // Dropped before any result is checked, since the other tests use the same database.
    db.exec("DROP TRIGGER refuse_pending");
  }
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorText(r), "failed to store message");
  EXPECT_EQ(say(a, conv, "retry").status, 201);
  // Only the retry is stored; the refused message left no row behind.
  EXPECT_EQ(stored(conv), 1);
}

TEST_F(DMTest, ContentIsBoundedInBytesAndNonParticipantsAreRefused) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat");
  const std::string conv = open(a, b);
  // Multi-byte characters count by their bytes: 5333 x 3 + 1 = 16000.
  const std::string euro = "\xE2\x82\xAC";
  std::string exact;
  for (int i = 0; i < 5333; ++i) exact += euro;
  exact += "x";
  ASSERT_EQ(exact.size(), 16000u);
  EXPECT_EQ(say(a, conv, exact).status, 201);
  // The first case adds one byte to the longest accepted content, giving 16001 bytes. A missing
  // field and an empty one get the same answer.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"encrypted_content":)" + jsonQuote(exact + "y") + "}", 400,
       "encrypted_content too long"},
      {R"({"encrypted_content":""})", 400, "encrypted_content cannot be empty"},
      {R"({})", 400, "encrypted_content cannot be empty"},
      {R"({"content":"x"})", 400, "invalid request body"},
      {"nope", 400, "invalid request body"},
  };
  for (const auto& k : cases) {
    auto r = call(a, "POST", "/api/dm/" + conv + "/messages", k.body);
    // Cut to 40 characters so that a failure does not print the whole 16000-byte body.
    EXPECT_EQ(r.status, k.status) << k.body.substr(0, 40);
    EXPECT_EQ(errorText(r), k.error);
  }
  for (auto [method, path] :
       {std::pair{"POST", "/messages"}, std::pair{"GET", "/pending"}, std::pair{"DELETE", ""}}) {
    auto r = call(c, method, "/api/dm/" + conv + path, R"({"encrypted_content":"x"})");
    EXPECT_EQ(r.status, 403) << method << path;
    EXPECT_EQ(errorText(r), "not a participant");
    // A conversation that does not exist gets the same 403 as one that belongs to others, so an
    // outsider cannot tell them apart. The POST has an empty body here and still answers 403, so
    // membership is decided before the body is looked at.
    auto unknown = call(c, method, "/api/dm/nope" + std::string(path));
    EXPECT_EQ(unknown.status, 403) << method << path;
  }
  // Only the message of exactly 16000 bytes was stored; none of the refused requests added a row.
  EXPECT_EQ(stored(conv), 1);
}

TEST_F(DMTest, DeletingEndsTheConversationForBoth) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat");
  const std::string conv = open(a, b);
  // Sent while b is offline, so that a stored message exists for the deletion to clear.
  ASSERT_EQ(say(a, conv, "waiting").status, 201);
  // Connected only after the message was sent, so the deletion is the one event these sockets
  // should see.
  auto wa = connect(a), wb = connect(b), wc = connect(c);
  auto r = call(b, "DELETE", "/api/dm/" + conv);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  const std::string ev = R"([{"type":"dm.delete","payload":{"conversation_id":")" + conv + "\"}}]";
  EXPECT_EQ(compactAll(drainUntilMarker(*server_, a, *wa)), ev);
  // b asked for the deletion and still gets the event, just as a does.
  EXPECT_EQ(compactAll(drainUntilMarker(*server_, b, *wb)), ev);
  EXPECT_EQ(typesUntilMarker(*server_, c, *wc), Types{});
  EXPECT_EQ(stored(conv), 0);
  EXPECT_EQ(call(a, "GET", "/api/dm").body, "null\n");
  // With the conversation gone, a is refused like someone who never took part.
  EXPECT_EQ(call(a, "DELETE", "/api/dm/" + conv).status, 403);
  const std::string again = open(a, b);
  EXPECT_NE(again, conv) << "a new conversation gets a new identifier";
}

TEST_F(DMTest, AConversationKeepsTheNewestTenThousandWaitingMessages) {
  Session a = fresh("ann"), b = fresh("ben");
  const std::string conv = open(a, b);
  const std::string other = open(a, fresh("cat"));
  {
    SqlFile db(server_->dbPath());
    // Counts i from 0 to 9997, which makes 9998 rows, two short of the bound. They are dated an
    // hour back so that they are older than anything sent below, and the zero-padded identifiers
    // make each row easy to name.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9997) "
        "INSERT INTO dm_pending (id, conversation_id, sender_id, encrypted_content, created_at) "
        "SELECT printf('old-%05d', i), '" +
        conv + "', '" + a.userID + "', 'c' || i, datetime('now', '-1 hour') FROM n");
  }
  // A row in a second conversation shows that the bound applies to each conversation and not to
  // the whole table.
  ASSERT_EQ(say(a, other, "elsewhere").status, 201);
  // Up to the bound nothing goes.
  std::vector<std::string> sent;
  // 9998 + 2 = 10000, exactly the bound, so the oldest row must still be there.
  for (int i = 0; i < 2; ++i) sent.push_back(strOf(parsed(say(a, conv, "new")), "id"));
  EXPECT_EQ(stored(conv), 10000);
  SqlFile db(server_->dbPath());
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM dm_pending WHERE id = 'old-00000'"), "1");
  // Past it the oldest go, as each new one is stored; b's reply counts too.
  sent.push_back(strOf(parsed(say(a, conv, "new")), "id"));
  sent.push_back(strOf(parsed(say(b, conv, "reply")), "id"));
  // This is the third message past the bound, so three rows have to go: old-00000 to old-00002.
  sent.push_back(strOf(parsed(say(a, conv, "new")), "id"));
  EXPECT_EQ(stored(conv), 10000);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM dm_pending WHERE id IN ('old-00000', 'old-00001', "
                   "'old-00002')"),
            "0");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM dm_pending WHERE id = 'old-00003'"), "1");
  EXPECT_EQ(stored(other), 1) << "other conversations are untouched";

  auto got = pending(b, conv);
  // The rows old-00003 to old-09997 make 9995, and the five sent messages bring them to 10000. b's
  // own reply is among them.
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(strOf(got[0], "id"), "old-00003") << "oldest first";
  // The five sent messages must fill the last places, so sent[0] is expected at index 9995 and
  // sent[4] at 9999.
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(strOf(got[got.size() - sent.size() + i], "id"), sent[i]) << "newest kept, in order";
}

TEST_F(DMTest, TenThousandWaitingMessagesAreFetchedAndRemoved) {
  Session a = fresh("ann"), b = fresh("ben");
  const std::string conv = open(a, b);
  {
    SqlFile db(server_->dbPath());
    // This time i runs from 0 to 9999, so the conversation starts exactly at its bound of 10000
    // rows, all from a.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO dm_pending (id, conversation_id, sender_id, encrypted_content) "
        "SELECT printf('bulk-%05d', i), '" +
        conv + "', '" + a.userID + "', 'c' || i FROM n");
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto got = pending(b, conv);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // The time is only recorded with the test result, not checked, so a slow machine does not fail
  // the test.
  RecordProperty("fetch_10000_ms", static_cast<int>(ms));
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(strOf(got[0], "id"), "bulk-00000");
  EXPECT_EQ(strOf(got[9999], "id"), "bulk-09999");
  // One request has to remove all 10000 rows it returned, not just a part of them.
  EXPECT_EQ(stored(conv), 0);
}

}  // namespace
