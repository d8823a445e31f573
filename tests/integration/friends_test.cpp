// Friends, friend requests and blocks through the real server: the relation
// state machine, the order of each route's checks, the events that reach the
// two members concerned (and nobody else), and concurrent requests and accepts.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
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

// Drives the friend and block routes of one running server over HTTP and reads the resulting
// events from WebSocket clients. The suite shares a single server and database, so each test
// registers its own members through fresh and acts as them through call. requestID and befriend
// build a starting relation. A test that must not see the events of that set-up opens its sockets
// afterwards or drains them first. Event checks drain a socket up to a marker, which lets a test
// assert that a member was told nothing.
class FriendsTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The server and owner are statics because GoogleTest builds a
  // new fixture object for each test. Registration is opened because fresh signs members up by
  // name alone.
  static void SetUpTestSuite() {
    server_ = new TestServer("[registration]\nopen = true\n");
    // Registered before any test member, so no member made by fresh is ever the first account.
    owner_ = new Session(registerUser(*server_, "owner"));
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation: the session was made from the server.
    delete owner_;
    delete server_;
  }

  // A new member for each test, so relations of other tests never meet.
  Session fresh(const std::string& name) {
    // Counts on across all tests of the suite, since they share one server: the first calls give
    // ann1, ben2, cat3, and no username comes up twice.
    static int n = 0;
    return registerUser(*server_, name + std::to_string(++n));
  }
  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return server_->request(method, path, body, bearer(who));
  }
  // Returns the answer unjudged, so that tests can also check refusals. The id is pasted into the
  // JSON without escaping and must not contain a quote.
  HttpResponse sendRequest(const Session& from, const Session& to) {
    return call(from, "POST", "/api/friends/requests", R"({"user_id":")" + to.userID + "\"}");
  }
  // Uses EXPECT because ASSERT needs a function returning void. When the request is refused the
  // test is marked failed but goes on with an empty id.
  std::string requestID(const Session& from, const Session& to) {
    auto r = sendRequest(from, to);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? strOf(parsed(r), "id") : "";
  }
  // Here a asks and b accepts, which sends events to both. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void befriend(const Session& a, const Session& b) {
    auto id = requestID(a, b);
    auto r = call(b, "POST", "/api/friends/requests/" + id + "/accept");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Keeps the server's order, which the test of the listing order relies on.
  std::vector<std::string> friendIDs(const Session& s) {
    auto r = call(s, "GET", "/api/friends");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // The parsed document needs a name of its own: as_array() refers into it, and looping over a
    // temporary's array would read freed memory.
    const auto users = parsed(r);
    for (const auto& u : users.as_array()) out.push_back(strOf(u, "id"));
    return out;
  }
  std::unique_ptr<WsClient> connect(const Session& s) { return listen(*server_, s); }
  std::vector<std::string> types(const Session& s, WsClient& ws) {
    return typesUntilMarker(*server_, s, ws);
  }

  static TestServer* server_;
  static Session* owner_;
};

TestServer* FriendsTest::server_ = nullptr;
Session* FriendsTest::owner_ = nullptr;

using Types = std::vector<std::string>;

TEST_F(FriendsTest, RequestAndAcceptReachOnlyTheTwoMembers) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat");
  // Connected before the request is sent, so that its event cannot be missed. The third member
  // takes no part and only proves silence.
  auto wa = connect(a), wb = connect(b), wc = connect(c);

  auto sent = sendRequest(a, b);
  ASSERT_EQ(sent.status, 201) << sent.body;
  const auto fr = parsed(sent);
  const std::string id = strOf(fr, "id");
  EXPECT_EQ(strOf(fr, "from_user_id"), a.userID);
  EXPECT_EQ(strOf(fr, "to_user_id"), b.userID);
  EXPECT_EQ(strOf(fr.at("from_user"), "username"), a.username);
  EXPECT_EQ(strOf(fr.at("to_user"), "public_key"), b.publicKey);
  // The event carries the answer's record exactly.
  auto evs = drainUntilMarker(*server_, b, *wb);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(typeOf(evs[0]), "friend.request");
  // Compared as text, so a different order of the keys fails as well as a different value.
  EXPECT_EQ(json::serialize(evs[0].at("payload")), compact(sent));
  EXPECT_EQ(types(a, *wa), Types{}) << "the sender is not told";

  // Each side lists it with the other side's record only.
  auto forB = parsed(call(b, "GET", "/api/friends/requests"));
  // ASSERT guards the indexing below, because operator[] on a Boost.JSON array does not check the
  // range.
  ASSERT_EQ(forB.at("incoming").as_array().size(), 1u);
  EXPECT_EQ(forB.at("sent").as_array().size(), 0u);
  const auto& in = forB.at("incoming").as_array()[0].as_object();
  EXPECT_EQ(strOf(in, "id"), id);
  EXPECT_TRUE(in.contains("from_user"));
  EXPECT_FALSE(in.contains("to_user"));
  EXPECT_FALSE(in.at("from_user").as_object().contains("invited_by"));
  auto forA = parsed(call(a, "GET", "/api/friends/requests"));
  ASSERT_EQ(forA.at("sent").as_array().size(), 1u);
  EXPECT_TRUE(forA.at("sent").as_array()[0].as_object().contains("to_user"));
  EXPECT_FALSE(forA.at("sent").as_array()[0].as_object().contains("from_user"));

  auto accepted = call(b, "POST", "/api/friends/requests/" + id + "/accept");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // The comparison covers the whole body, including the newline at its end.
  EXPECT_EQ(accepted.body, "{\"status\":\"ok\"}\n");
  auto toA = drainUntilMarker(*server_, a, *wa);
  // An accept gives each side two events in a fixed order: friend.add with the other member's
  // record, then friend.request.accept with nothing but the request id.
  ASSERT_EQ(toA.size(), 2u);
  EXPECT_EQ(typeOf(toA[0]), "friend.add");
  EXPECT_EQ(strOf(toA[0].at("payload"), "id"), b.userID);
  EXPECT_EQ(json::serialize(toA[1]),
            R"({"type":"friend.request.accept","payload":{"id":")" + id + "\"}}");
  auto toB = drainUntilMarker(*server_, b, *wb);
  ASSERT_EQ(toB.size(), 2u);
  EXPECT_EQ(strOf(toB[0].at("payload"), "id"), a.userID);
  EXPECT_EQ(typeOf(toB[1]), "friend.request.accept");
  EXPECT_EQ(types(c, *wc), Types{}) << "a third member hears nothing";

  EXPECT_EQ(friendIDs(a), Types{b.userID});
  EXPECT_EQ(friendIDs(b), Types{a.userID});
  // The accepted request no longer exists, so a second accept finds nothing and gives 404, not a
  // conflict.
  auto again = call(b, "POST", "/api/friends/requests/" + id + "/accept");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorText(again), "friend request not found");
  // Empty lists are written as [] and not as null.
  auto lists = parsed(call(a, "GET", "/api/friends/requests"));
  EXPECT_EQ(json::serialize(lists), R"({"incoming":[],"sent":[]})");
}

TEST_F(FriendsTest, SendRefusalsComeInOrder) {
  Session a = fresh("ann"), b = fresh("ben"), friendOfA = fresh("fay"), blocker = fresh("bo");
  // Four members give a one relation of each kind: a friend, a blocker, a pending request coming
  // in from b, and a itself for the request to oneself.
  befriend(a, friendOfA);
  ASSERT_EQ(call(blocker, "POST", "/api/blocks", R"({"user_id":")" + a.userID + "\"}").status, 200);
  ASSERT_EQ(sendRequest(b, a).status, 201);

  // The rows follow the order of the checks. A body with user_id "x" and an extra key is refused
  // as invalid although no member x exists, so the body is checked before the member is looked up.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "invalid request body"},
      {R"({"user_id":1})", 400, "invalid request body"},
      {R"({"user_id":"x","extra":1})", 400, "invalid request body"},
      {R"({})", 400, "user_id is required"},
      {R"({"user_id":")" + a.userID + "\"}", 400, "cannot send request to yourself"},
      {R"({"user_id":"nobody"})", 404, "user not found"},
      // The same text whichever side blocked.
      {R"({"user_id":")" + blocker.userID + "\"}", 403, "this user is blocked"},
      {R"({"user_id":")" + friendOfA.userID + "\"}", 409, "already friends"},
      // A pending request the other way is not accepted by sending one.
      {R"({"user_id":")" + b.userID + "\"}", 409, "friend request already exists"},
  };
  // Each row is refused and changes nothing, so later rows still meet the relations set up above.
  for (const auto& c : cases) {
    auto r = call(a, "POST", "/api/friends/requests", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(errorText(r), c.error) << c.body;
  }
  // The member who set the block gets the same refusal as the one who is blocked.
  auto fromBlocked = sendRequest(blocker, a);
  EXPECT_EQ(fromBlocked.status, 403);
  EXPECT_EQ(errorText(fromBlocked), "this user is blocked");
  auto twice = sendRequest(b, a);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(errorText(twice), "friend request already exists");
}

TEST_F(FriendsTest, DeclineWithdrawAndWhoMayAct) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat");
  auto wa = connect(a), wb = connect(b), wc = connect(c);
  // This sends b a friend.request event. It is drained right away, so that the loop further down
  // finds exactly one event for b.
  const std::string first = requestID(a, b);
  (void)types(b, *wb);

  // None of these three refusals touches the request: it is still pending when the sender
  // withdraws it below.
  auto bySender = call(a, "POST", "/api/friends/requests/" + first + "/accept");
  EXPECT_EQ(bySender.status, 403);
  EXPECT_EQ(errorText(bySender), "only the recipient can accept");
  // Either side may decline, so an outsider is told that the request is not theirs. Accepting is
  // for the recipient alone, so the sender and an outsider get the same text there.
  auto byOther = call(c, "POST", "/api/friends/requests/" + first + "/decline");
  EXPECT_EQ(byOther.status, 403);
  EXPECT_EQ(errorText(byOther), "not your friend request");
  auto byOtherAccept = call(c, "POST", "/api/friends/requests/" + first + "/accept");
  EXPECT_EQ(byOtherAccept.status, 403);
  EXPECT_EQ(errorText(byOtherAccept), "only the recipient can accept");

  // The sender withdraws: both sides are told, then the pair starts afresh.
  ASSERT_EQ(call(a, "POST", "/api/friends/requests/" + first + "/decline").status, 200);
  const std::string declined = R"({"id":")" + first + "\"}";
  // Pairs of pointers let one loop check both sides without copying a session or a socket.
  for (auto [who, ws] : {std::pair{&a, wa.get()}, std::pair{&b, wb.get()}}) {
    auto evs = drainUntilMarker(*server_, *who, *ws);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(typeOf(evs[0]), "friend.request.decline");
    EXPECT_EQ(json::serialize(evs[0].at("payload")), declined);
  }
  EXPECT_EQ(types(c, *wc), Types{});
  auto gone = call(b, "POST", "/api/friends/requests/" + first + "/decline");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorText(gone), "friend request not found");

  // The recipient declines the next one.
  const std::string second = requestID(b, a);
  ASSERT_EQ(call(a, "POST", "/api/friends/requests/" + second + "/decline").status, 200);
  EXPECT_EQ(friendIDs(a), Types{});
  EXPECT_EQ(requestID(a, b).empty(), false) << "none again: a new request is allowed";
}

TEST_F(FriendsTest, BlockEndsFriendshipAndRequestsAndUnblockRestoresNothing) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat"), d = fresh("dan");
  befriend(a, b);
  // The friendship and this request exist before any socket opens, so the sockets see only what
  // the blocks cause.
  const std::string pending = requestID(d, a);
  auto wa = connect(a), wb = connect(b), wc = connect(c), wd = connect(d);

  ASSERT_EQ(call(a, "POST", "/api/blocks", R"({"user_id":")" + b.userID + "\"}").status, 200);
  // The blocker first loses the friend and then gets the block, in this order.
  auto toA = drainUntilMarker(*server_, a, *wa);
  ASSERT_EQ(toA.size(), 2u);
  EXPECT_EQ(json::serialize(toA[0]),
            R"({"type":"friend.remove","payload":{"user_id":")" + b.userID + "\"}}");
  EXPECT_EQ(typeOf(toA[1]), "block.add");
  EXPECT_EQ(strOf(toA[1].at("payload"), "id"), b.userID);
  EXPECT_EQ(strOf(toA[1].at("payload"), "username"), b.username);
  auto toB = drainUntilMarker(*server_, b, *wb);
  ASSERT_EQ(toB.size(), 1u) << "the blocked member learns of the lost friendship only";
  EXPECT_EQ(json::serialize(toB[0]),
            R"({"type":"friend.remove","payload":{"user_id":")" + a.userID + "\"}}");
  EXPECT_EQ(friendIDs(a), Types{});
  EXPECT_EQ(friendIDs(b), Types{});

  // A pending request from d disappears when a blocks d; d is not told.
  ASSERT_EQ(call(a, "POST", "/api/blocks", R"({"user_id":")" + d.userID + "\"}").status, 200);
  EXPECT_EQ(types(d, *wd), Types{});
  auto again = call(a, "POST", "/api/friends/requests/" + pending + "/accept");
  EXPECT_EQ(again.status, 404);
  // Only block.add this time: there was no friendship to remove, and the dropped request is not
  // announced to a either.
  EXPECT_EQ(types(a, *wa), (Types{"block.add"}));
  EXPECT_EQ(types(c, *wc), Types{});

  // Blocking again is no error; the list is newest first.
  ASSERT_EQ(call(a, "POST", "/api/blocks", R"({"user_id":")" + d.userID + "\"}").status, 200);
  // The array gets a variable of its own and so outlives the temporary document it came from.
  auto blocks = parsed(call(a, "GET", "/api/blocks")).as_array();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(strOf(blocks[0], "id"), d.userID);
  EXPECT_EQ(strOf(blocks[1], "id"), b.userID);
  EXPECT_FALSE(blocks[0].as_object().contains("invited_by"));

  auto unblock = call(a, "DELETE", "/api/blocks/" + b.userID);
  ASSERT_EQ(unblock.status, 200);
  // This socket was last drained before d was blocked again, so that event comes first.
  auto evs = drainUntilMarker(*server_, a, *wa);
  ASSERT_EQ(evs.size(), 2u) << "the second block of d, then the unblock";
  EXPECT_EQ(typeOf(evs[0]), "block.add");
  EXPECT_EQ(json::serialize(evs[1]),
            R"({"type":"block.remove","payload":{"user_id":")" + b.userID + "\"}}");
  EXPECT_EQ(types(b, *wb), Types{}) << "only the blocker is told";
  EXPECT_EQ(friendIDs(a), Types{}) << "the friendship is not restored";
  EXPECT_EQ(sendRequest(b, a).status, 201) << "none: requests are allowed again";
  // a still blocks d, so d cannot ask either.
  auto stillBlocked = sendRequest(d, a);
  EXPECT_EQ(stillBlocked.status, 403);
}

TEST_F(FriendsTest, BlockRefusals) {
  Session a = fresh("ann");
  // An unknown key makes the body invalid, while the right key with an empty value passes the
  // parser and fails as a missing user_id.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{", 400, "invalid request body"},
      {R"({"user":"x"})", 400, "invalid request body"},
      {R"({"user_id":""})", 400, "user_id is required"},
      {R"({"user_id":")" + a.userID + "\"}", 400, "cannot block yourself"},
      {R"({"user_id":"ghost"})", 404, "user not found"},
  };
  for (const auto& c : cases) {
    auto r = call(a, "POST", "/api/blocks", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorText(r), c.error) << c.body;
  }
  EXPECT_EQ(call(a, "GET", "/api/blocks").body, "[]\n");
  EXPECT_EQ(call(a, "GET", "/api/friends").body, "[]\n");
  EXPECT_EQ(call(a, "DELETE", "/api/blocks/ghost").status, 200) << "unblocking nobody is fine";
}

TEST_F(FriendsTest, RemovingAFriendTellsBothEvenWhenThereWasNone) {
  Session a = fresh("ann"), b = fresh("ben"), c = fresh("cat"), z = fresh("zoe");
  befriend(a, b);
  // The second friendship shows that a removal deletes the rows of one pair and not everything a
  // has.
  befriend(a, z);
  auto wa = connect(a), wb = connect(b), wc = connect(c);
  ASSERT_EQ(call(b, "DELETE", "/api/friends/" + a.userID).status, 200);
  EXPECT_EQ(friendIDs(a), Types{z.userID}) << "only that friendship goes, both rows";
  EXPECT_EQ(friendIDs(b), Types{});
  EXPECT_EQ(compactAll(drainUntilMarker(*server_, a, *wa)),
            R"([{"type":"friend.remove","payload":{"user_id":")" + b.userID + "\"}}]");
  EXPECT_EQ(compactAll(drainUntilMarker(*server_, b, *wb)),
            R"([{"type":"friend.remove","payload":{"user_id":")" + a.userID + "\"}}]");

  // These two were never friends, yet both sides get friend.remove. A client must cope with the
  // event for someone not on its list.
  ASSERT_EQ(call(c, "DELETE", "/api/friends/" + a.userID).status, 200);
  EXPECT_EQ(types(c, *wc), Types{"friend.remove"});
  EXPECT_EQ(types(a, *wa), Types{"friend.remove"});
  EXPECT_EQ(types(b, *wb), Types{});
}

TEST_F(FriendsTest, FriendsAreListedByUsername) {
  Session a = fresh("mid"), zed = fresh("zed"), amy = fresh("amy");
  // Zed is added first and amy asks from the other side, so neither the age nor the direction of a
  // friendship would give the expected order.
  befriend(a, zed);
  befriend(amy, a);
  EXPECT_EQ(friendIDs(a), (Types{amy.userID, zed.userID}));
  auto first = parsed(call(a, "GET", "/api/friends")).as_array()[0].as_object();
  // A Boost.JSON object keeps its keys in the order they were read, so this pins both the set of
  // fields and their order.
  Types keys;
  for (const auto& kv : first) keys.push_back(std::string(kv.key()));
  EXPECT_EQ(keys, (Types{"id", "username", "display_name", "public_key", "avatar_url", "is_owner",
                         "created_at"}));
}

TEST_F(FriendsTest, CrossingRequestsLeaveOneAndDoubleAcceptsAddOnce) {
  // Repeated with new members because the outcome of a race depends on timing, and one round might
  // not make the two calls overlap.
  for (int round = 0; round < 5; ++round) {
    Session a = fresh("ann"), b = fresh("ben");
    HttpResponse ra, rb;
    std::thread ta([&] { ra = sendRequest(a, b); });
    std::thread tb([&] { rb = sendRequest(b, a); });
    ta.join();
    tb.join();
    // Either request may win, so the statuses are compared without regard to which thread got
    // which.
    std::multiset<int> statuses{ra.status, rb.status};
    EXPECT_EQ(statuses, (std::multiset<int>{201, 409})) << ra.body << rb.body;
    // Read from the database because it counts rows in both directions at once: two crossing rows
    // would give 2.
    SqlFile db(server_->dbPath());
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM friend_requests WHERE from_user_id IN ('" + a.userID +
                      "','" + b.userID + "')"),
              Types{"1"});

    // The recipient accepts twice at once: one friendship, one set of events.
    const auto& won = ra.status == 201 ? ra : rb;
    const Session& sender = ra.status == 201 ? a : b;
    const Session& recipient = ra.status == 201 ? b : a;
    // Opened after the request and before the accepts, so it hears only what accepting causes.
    auto ws = connect(sender);
    const std::string id = strOf(parsed(won), "id");
    HttpResponse x, y;
    std::thread tx([&] { x = call(recipient, "POST", "/api/friends/requests/" + id + "/accept"); });
    std::thread ty([&] { y = call(recipient, "POST", "/api/friends/requests/" + id + "/accept"); });
    tx.join();
    ty.join();
    EXPECT_EQ((std::multiset<int>{x.status, y.status}), (std::multiset<int>{200, 404}));
    // One friendship is two rows, one for each member.
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM friends WHERE user_id IN ('" + a.userID + "','" +
                      b.userID + "')"),
              Types{"2"});
    EXPECT_EQ(types(sender, *ws), (Types{"friend.add", "friend.request.accept"}));
  }
}

}  // namespace
