// Messages through the real server: history paging and visibility, posting
// with replies and attachments, editing, deleting with files, pins, hiding and
// reactions, with the order of every route's checks, its events and audit.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "auth_client.h"
#include "chat_support.h"
#include "harness.h"
#include "sql_file.h"
#include "ws_client.h"

using namespace zt;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Registration is open because SetUpTestSuite creates its six members with registerUser.
const char* kConfig = "[registration]\nopen = true\n";

// Both thumbs are single code points of four UTF-8 bytes. The reaction test counts on that when it
// builds emoji of exactly 64 and 65 bytes.
const std::string kThumbsUp = "\xF0\x9F\x91\x8D";
const std::string kThumbsDown = "\xF0\x9F\x91\x8E";

// Malformed JSON throws here, which gtest reports as a failure of the running test.
json::value body(const HttpResponse& r) {
  return json::parse(r.body);
}
// A JSON array answer, by value (safe to loop over directly).
json::array list(const HttpResponse& r) {
  // An object, such as an error answer, makes as_array throw, so a refused request cannot pass for
  // an empty list.
  return json::parse(r.body).as_array();
}
// A missing key or a value that is not a string throws, so a wrongly shaped answer fails the test
// instead of comparing as empty text.
std::string str(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}
// Answers that are not objects or have no "error" key give the marker "<no error>". A case table
// can therefore name success explicitly, as the reaction table does.
std::string errorOf(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v.is_object() && v.as_object().contains("error") ? str(v, "error") : "<no error>";
}
// An answer body without its trailing newline: the form of an event payload.
std::string strip(const std::string& body) {
  // At most one newline goes, so "{}\n" becomes "{}" while an empty body stays empty. Any other
  // difference from the event payload still shows up in the comparison.
  return body.empty() || body.back() != '\n' ? body : body.substr(0, body.size() - 1);
}
// The next event of `type` with exactly this payload arrives.
void expectEvent(WsClient& ws, const std::string& type, const std::string& payload) {
  EXPECT_EQ(awaitPayload(ws, type, payload), payload) << type;
}
// Boost.JSON objects keep their insertion order, so the text made here has its fields in the order
// they were received. Comparing it with handwritten JSON therefore checks field order as well as
// values.
std::string payloadOf(const std::optional<json::value>& ev) {
  return ev ? json::serialize(ev->at("payload")) : "<no event>";
}
// Serializing adds the quotes and escapes, so the result can be spliced into a handwritten body
// whatever characters the text holds.
std::string quoted(const std::string& s) {
  return json::serialize(json::value(s));
}

// The tests share one running server and its database, and nothing is reset between them. Each
// test therefore makes its own channels and restricts its queries to their ids or to the messages
// in them. A new test has to do the same, and must also pick file names in the uploads directory
// that no other test uses.
class MessagesTest : public ::testing::Test {
 protected:
  // One server for the suite. Ranks: owner (-1), senior (9), mod (10), and
  // alice and bob with only the default role (999). muted holds a restricting
  // role only, so it has no permission at all.
  static void SetUpTestSuite() {
    server_ = new TestServer(kConfig);
    owner_ = new Session(registerUser(*server_, "owner"));
    alice_ = new Session(registerUser(*server_, "alice"));
    bob_ = new Session(registerUser(*server_, "bob"));
    mod_ = new Session(registerUser(*server_, "mod"));
    senior_ = new Session(registerUser(*server_, "senior"));
    muted_ = new Session(registerUser(*server_, "muted"));
    // The roles are written straight into the database of the running server, before any test
    // sends a request.
    SqlFile db(server_->dbPath());
    // A smaller position ranks higher, so 9 stands above 10. Mods and seniors get the same
    // permissions value, so what differs between them in the tests comes from position alone. The
    // DELETE matters for muted: with the default role still attached, it would keep that role's
    // permissions and the refusals expected for it would not happen.
    db.exec(
        "INSERT INTO roles (id, name, permissions, position) VALUES "
        "('r-mod', 'mods', 4, 10), ('r-senior', 'seniors', 4, 9), ('r-mute', 'muted', 0, 1000);"
        "INSERT INTO user_roles (user_id, role_id) VALUES ('" +
        mod_->userID + "', 'r-mod'), ('" + senior_->userID + "', 'r-senior'), ('" + muted_->userID +
        "', 'r-mute');"
        "DELETE FROM user_roles WHERE user_id = '" +
        muted_->userID + "' AND role_id = 'everyone';");
  }
  // The fixture owns these raw pointers. They are released once, after the last test of the suite,
  // because SetUpTestSuite also ran only once.
  static void TearDownTestSuite() {
    for (Session* s : {owner_, alice_, bob_, mod_, senior_, muted_}) delete s;
    delete server_;
  }

  // The status is not checked here, since many callers expect a refusal and examine it themselves.
  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& b = "") {
    return server_->request(method, path, b, bearer(who));
  }
  // The owner creates the channel, whichever member the test is about. The name goes into the JSON
  // unescaped, so it must not contain quotes or backslashes. On failure the result is an empty id
  // and the test carries on with a recorded failure.
  std::string makeChannel(const std::string& name) {
    auto r = call(*owner_, "POST", "/api/channels", R"({"name":")" + name + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? str(body(r), "id") : "";
  }
  // Takes the whole JSON body, so callers can add attachments or a reply reference. Any status but
  // 201 is recorded as a failure and yields an empty id.
  std::string post(const Session& who, const std::string& channel, const std::string& b) {
    auto r = call(who, "POST", "/api/channels/" + channel + "/messages", b);
    EXPECT_EQ(r.status, 201) << b << ": " << r.body;
    return r.status == 201 ? str(body(r), "id") : "";
  }
  // The text passes through quoted, so it may contain quotes, as in "owner's", or any other
  // character.
  std::string say(const Session& who, const std::string& channel, const std::string& text) {
    return post(who, channel, R"({"content":)" + quoted(text) + "}");
  }
  // Ids of the first history page of the channel as the user sees it.
  std::set<std::string> visible(const Session& who, const std::string& channel) {
    // No limit is sent, so at most the 50 newest messages are considered. A test that posts more
    // than that cannot conclude from a missing id that the message is hidden or gone.
    std::set<std::string> out;
    for (const auto& m : list(call(who, "GET", "/api/channels/" + channel + "/messages")))
      out.insert(str(m, "id"));
    return out;
  }
  // Gives a JSON null when the message is not on the first page. Tests use this to show that a
  // message is hidden or deleted, and those that read fields should first check that they got an
  // object, since at() throws on null.
  json::value historyEntry(const Session& who, const std::string& channel, const std::string& id) {
    for (const auto& m : list(call(who, "GET", "/api/channels/" + channel + "/messages")))
      if (str(m, "id") == id) return m;
    return nullptr;
  }
  WsClient::Options as(const Session& s) {
    WsClient::Options o;
    o.token = s.accessToken;
    return o;
  }
  // Tests put files here directly instead of uploading them. The directory may not exist yet, so
  // they call create_directories first.
  fs::path uploads() const { return server_->dir().path() / "data" / "uploads"; }

  // gtest builds a new fixture object for each test, so anything that outlives a test must be
  // static. SetUpTestSuite is static too and could not reach ordinary members.
  static TestServer* server_;
  static Session *owner_, *alice_, *bob_, *mod_, *senior_, *muted_;
};

TestServer* MessagesTest::server_ = nullptr;
Session* MessagesTest::owner_ = nullptr;
Session* MessagesTest::alice_ = nullptr;
Session* MessagesTest::bob_ = nullptr;
Session* MessagesTest::mod_ = nullptr;
Session* MessagesTest::senior_ = nullptr;
Session* MessagesTest::muted_ = nullptr;

// ---- history ----

TEST_F(MessagesTest, HistoryLimitsAndLosslessPagingWithinOneSecond) {
  const std::string ch = makeChannel("history");
  SqlFile db(server_->dbPath());
  // 120 messages in one second, inserted with ids out of order.
  std::vector<std::string> ids;
  // 37 and 120 share no factor, so (i * 37) % 120 takes each value from 0 to 119 exactly once, in
  // scattered order: 0, 37, 74, 111, 28 and so on. Insertion order thus cannot pass for id order.
  for (int i = 0; i < 120; ++i) {
    char id[40];
    // The number is padded to twelve digits, so comparing ids as text gives the same order as
    // comparing the numbers. The id is 24 + 12 = 36 characters long and fits the buffer with its
    // terminator.
    std::snprintf(id, sizeof id, "01900000-0000-7000-8000-%012d", (i * 37) % 120);
    ids.push_back(id);
  }
  // The rows are inserted with SQL because the test needs an identical created_at for all of them,
  // which leaves the id as the only way to order them.
  std::string sql = "INSERT INTO messages (id, channel_id, user_id, content, created_at) VALUES ";
  for (size_t i = 0; i < ids.size(); ++i)
    sql += std::string(i ? "," : "") + "('" + ids[i] + "','" + ch + "','" + alice_->userID +
           "','m','2025-05-05 10:00:00')";
  db.exec(sql);
  // Sorting through reverse iterators leaves the ids in descending order, the order in which
  // history should return them.
  std::sort(ids.rbegin(), ids.rend());

  const std::string base = "/api/channels/" + ch + "/messages";
  // Anything outside 1 to 100, or not entirely a number, falls back to the default of 50. So 101
  // is not cut down to 100, and "7x" is not read as 7.
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {{"", 50},           {"?limit=0", 50},    {"?limit=-5", 50}, {"?limit=101", 50},
               {"?limit=abc", 50}, {"?limit=100", 100}, {"?limit=1", 1},   {"?limit=7x", 50}};
  // The channel holds 120 messages, more than the largest accepted limit, so each page size shows
  // the limit applied and not a shortage of messages.
  for (const auto& c : cases) {
    auto r = call(*alice_, "GET", base + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(list(r).size(), c.want) << c.query;
  }

  std::vector<std::string> got;
  std::string before;
  // 120 messages in pages of 7 make 17 full pages, one page with a single message, and an empty
  // one that ends the loop. The guard of 100 stops the test from running forever if the cursor did
  // not advance.
  for (int guard = 0; guard < 100; ++guard) {
    // The array must be taken by value: the parsed document is a temporary, and a reference into
    // it would dangle after this statement.
    auto page =
        body(call(*alice_, "GET", base + "?limit=7" + (before.empty() ? "" : "&before=" + before)))
            .as_array();
    if (page.empty()) break;
    for (const auto& m : page) got.push_back(str(m, "id"));
    // The oldest message of this page becomes the cursor. The next page must start just after it,
    // even though both have the same timestamp.
    before = got.back();
  }
  // Comparing whole vectors catches a skipped message, a repeated one and a wrong order alike. A
  // cursor based on the time alone would lose or repeat messages here.
  EXPECT_EQ(got, ids) << "every message once, newest first, ties broken by id";

  // No channel lookup: unknown channels and cursors give empty pages.
  EXPECT_EQ(call(*alice_, "GET", "/api/channels/nope/messages").body, "[]\n");
  // The channel does have messages, so the empty page comes from the unknown cursor. It is not
  // ignored, which would have returned the newest page.
  EXPECT_EQ(call(*alice_, "GET", base + "?before=nope").body, "[]\n");
}

// Whether a hidden message is shown depends on comparing the reader's position with that of the
// member who hid it. Authorship does not help: alice wrote all three messages and still sees just
// the plain one.
TEST_F(MessagesTest, HiddenMessagesShowOnlyAboveTheHidersRank) {
  const std::string ch = makeChannel("hidden");
  const std::string byMod = say(*alice_, ch, "hidden by mod");
  const std::string byOwner = say(*alice_, ch, "hidden by owner");
  const std::string plain = say(*alice_, ch, "plain");
  ASSERT_EQ(call(*mod_, "PUT", "/api/messages/" + byMod + "/hide", R"({"hidden":true})").status,
            200);
  ASSERT_EQ(call(*owner_, "PUT", "/api/messages/" + byOwner + "/hide", R"({"hidden":true})").status,
            200);
  // The hidden message is pinned too, so the pin list can be compared with the history, which
  // withholds it from alice.
  ASSERT_EQ(call(*owner_, "PUT", "/api/messages/" + byOwner + "/pin", R"({"pinned":true})").status,
            200);

  struct Case {
    const Session* who;
    std::set<std::string> want;
  } cases[] = {
      {senior_, {plain, byMod}},  // 9 outranks 10
      {owner_, {plain, byMod}},   // -1 outranks 10 but not itself
      {mod_, {plain}},            // the hider's own rank is not enough
      {alice_, {plain}},
  };
  for (const auto& c : cases) EXPECT_EQ(visible(*c.who, ch), c.want) << c.who->username;

  auto pins = list(call(*alice_, "GET", "/api/channels/" + ch + "/pins"));
  ASSERT_EQ(pins.size(), 1u) << "pinned lists include hidden messages";
  EXPECT_EQ(str(pins[0], "id"), byOwner);
  // The position of the hider is stored with the message. Here it is the owner's -1, which no
  // reader's position in the table is below.
  EXPECT_EQ(pins[0].at("hidden_by_position").as_int64(), -1);
}

TEST_F(MessagesTest, HistoryFetchedAgainShowsEveryChangeInBetween) {
  // The same page asked for repeatedly must follow every kind of change.
  const std::string ch = makeChannel("refetch");
  const std::string first = say(*alice_, ch, "first");
  const std::string second = say(*alice_, ch, "second");
  // Reading before and after each change matters: the earlier read leaves an answer that could be
  // wrongly repeated once the message has changed.
  auto entry = [&](const Session& who, const std::string& id) {
    historyEntry(who, ch, id);  // twice: the second answer may come from memory
    return historyEntry(who, ch, id);
  };
  // This first read happens before any change, so the edit below already has an older answer to
  // replace.
  ASSERT_EQ(str(entry(*bob_, first), "content"), "first");

  ASSERT_EQ(call(*alice_, "PATCH", "/api/messages/" + first, R"({"content":"edited"})").status,
            200);
  EXPECT_EQ(str(entry(*bob_, first), "content"), "edited");

  ASSERT_EQ(call(*bob_, "PUT", "/api/messages/" + first + "/reactions", R"({"emoji":"x"})").status,
            200);
  EXPECT_TRUE(entry(*bob_, first).as_object().contains("reactions"));

  ASSERT_EQ(call(*owner_, "PUT", "/api/messages/" + first + "/pin", R"({"pinned":true})").status,
            200);
  EXPECT_TRUE(entry(*bob_, first).at("is_pinned").as_bool());

  ASSERT_EQ(call(*mod_, "PUT", "/api/messages/" + second + "/hide", R"({"hidden":true})").status,
            200);
  EXPECT_TRUE(entry(*bob_, second).is_null()) << "hidden from a lower rank";
  // Bob (999) and senior (9) ask for the same page right after each other and must get different
  // answers. A remembered page therefore cannot be handed out without applying the reader's rank.
  EXPECT_FALSE(entry(*senior_, second).is_null()) << "the same page, another rank";

  const std::string third = say(*bob_, ch, "third");
  EXPECT_FALSE(entry(*bob_, third).is_null());
  ASSERT_EQ(call(*alice_, "DELETE", "/api/messages/" + first).status, 200);
  EXPECT_TRUE(entry(*bob_, first).is_null());
}

// ---- posting ----

TEST_F(MessagesTest, CreateChecksInOrder) {
  const std::string ch = makeChannel("create-rules");
  const std::string other = makeChannel("create-other");
  // This message exists but belongs to another channel. It shows that a reply target is checked
  // against the channel, not just for existence.
  const std::string foreign = say(*alice_, other, "elsewhere");
  // A bare field without braces, so that the cases can append it to different bodies.
  const std::string att =
      R"("attachments":[{"filename":"a.txt","url":"/api/uploads/a.txt","mime_type":"text/plain","size":1}])";
  // Many rows break several rules at once, and the expected error shows which check runs first.
  // Muted posting "{" to "nope" gets 404, the same body to a real channel gets 403, and alice
  // sending it gets 400, so the order is channel, permission, body. The content of 8 << 20
  // characters (8 MiB) shows that a body this large is still read and then refused by the ordinary
  // length rule.
  struct Case {
    const Session* who;
    std::string channel, body;
    int status;
    std::string error;
  } cases[] = {
      {muted_, "nope", "{", 404, "channel not found"},  // the channel comes first
      {muted_, ch, R"({"content":"hi"})", 403, "insufficient permissions"},
      {muted_, ch, "{", 403, "insufficient permissions"},
      {alice_, ch, "{", 400, "invalid request body"},
      {alice_, ch, R"({"content":"hi","pinned":true})", 400, "invalid request body"},
      {alice_, ch, R"({"content":"   "})", 400, "message cannot be empty"},
      {alice_, ch, R"({})", 400, "message cannot be empty"},
      {alice_, ch, R"({"content":")" + std::string(4001, 'x') + "\"}", 400,
       "message must be at most 4000 characters"},
      {alice_, ch, R"({"content":"hi","reply_to_id":")" + foreign + "\"}", 400,
       "invalid reply_to_id"},
      {alice_, ch, R"({"content":"hi","reply_to_id":"nope"})", 400, "invalid reply_to_id"},
      // Files lift the emptiness rule, not the length limit.
      {alice_, ch, R"({"content":")" + std::string(4001, 'x') + "\"," + att + "}", 400,
       "message must be at most 4000 characters"},
      {alice_, ch, R"({"content":")" + std::string(8 << 20, 'x') + "\"," + att + "}", 400,
       "message must be at most 4000 characters"},
      // Accepted.
      {alice_, ch, R"({"content":")" + std::string(4000, 'x') + "\"}", 201, ""},
      {alice_, ch, R"({"content":"   ",)" + att + "}", 201, ""},
      {alice_, ch, R"({"content":")" + std::string(4000, 'x') + "\"," + att + "}", 201, ""},
      {alice_, ch, R"({"content":"","reply_to_id":"",)" + att + "}", 201, ""},
      {alice_, ch, R"({"content":"x","reply_to_id":null,"attachments":null})", 201, ""},
  };
  for (const auto& c : cases) {
    auto r = call(*c.who, "POST", "/api/channels/" + c.channel + "/messages", c.body);
    // Bodies and answers are cut in the failure text, since one case alone sends more than 8 MiB.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << ": " << r.body.substr(0, 200);
    // Accepted rows have an empty error, whereas errorOf would return "<no error>" for them, so
    // the comparison applies to refusals only.
    if (c.status != 201) {
      EXPECT_EQ(errorOf(r), c.error) << c.body.substr(0, 80);
    }
  }
  SqlFile db(server_->dbPath());
  // Five rows of the table expect 201, so a count of five also proves that no refused request left
  // a message behind.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM messages WHERE channel_id = '" + ch + "'"), "5");
  EXPECT_EQ(db.one("SELECT MAX(length(content)) FROM messages WHERE channel_id = '" + ch + "'"),
            "4000");
  // Blank text counts as empty when the message is checked, but what gets stored is not trimmed.
  // The pattern matches content that starts with a space, which is just the row of three spaces.
  EXPECT_EQ(
      db.one("SELECT content FROM messages WHERE channel_id = '" + ch + "' AND content LIKE ' %'"),
      "   ")
      << "stored as sent";
}

TEST_F(MessagesTest, CreatedMessageCarriesAuthorReplyAndAttachments) {
  const std::string ch = makeChannel("create-record");
  const std::string original = say(*bob_, ch, "question?");
  // The listener connects before the message is posted; otherwise the event could be sent before
  // anyone is there to receive it.
  auto ws = listen(*server_, *owner_);

  auto r = call(
      *alice_, "POST", "/api/channels/" + ch + "/messages",
      R"({"content":"answer","reply_to_id":")" + original +
          R"(","attachments":[)"
          R"({"filename":"Pic.PNG","url":"/api/uploads/pic.png","mime_type":"image/png","size":10},)"
          R"({"filename":"s","url":"short.png","mime_type":"x","size":1},)"
          R"({"filename":"p","url":"/api/uploads/","mime_type":"x","size":2},)"
          R"({"filename":"e","url":"https://cdn.x/a.png","mime_type":"x","size":3}]})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto m = body(r);
  const std::string id = str(m, "id");
  EXPECT_EQ(str(m, "reply_to_id"), original);
  EXPECT_EQ(str(m, "user_id"), alice_->userID);
  EXPECT_EQ(str(m.at("author"), "public_key"), alice_->publicKey);
  EXPECT_EQ(str(m.at("author"), "username"), "alice");
  // On a new message these fields are left out altogether instead of being sent as null or empty.
  EXPECT_FALSE(m.as_object().contains("updated_at"));
  EXPECT_FALSE(m.as_object().contains("reactions"));
  // The reply copy: id, content and the full author; everything else empty.
  EXPECT_EQ(json::serialize(m.at("reply_to")),
            R"({"id":")" + original + R"(","channel_id":"","user_id":"","content":"question?",)" +
                R"("created_at":"0001-01-01T00:00:00Z","author":)" +
                json::serialize(m.at("reply_to").at("author")) +
                R"(,"is_pinned":false,"is_hidden":false,"hidden_by_position":0})");
  EXPECT_EQ(str(m.at("reply_to").at("author"), "public_key"), bob_->publicKey);

  // Answered urls are as sent; the stored path drops the first 13 bytes of longer urls.
  std::vector<std::string> urls;
  for (const auto& a : m.at("attachments").as_array()) urls.push_back(str(a, "url"));
  EXPECT_EQ(urls, (std::vector<std::string>{"/api/uploads/pic.png", "short.png", "/api/uploads/",
                                            "https://cdn.x/a.png"}));
  SqlFile db(server_->dbPath());
  EXPECT_EQ(db.rows("SELECT filepath, filename, mime_type, size FROM attachments WHERE message_id "
                    "= '" +
                    id + "' ORDER BY rowid"),
            (std::vector<std::string>{"pic.png|Pic.PNG|image/png|10", "short.png|s|x|1",
                                      "/api/uploads/|p|x|2", "/a.png|e|x|3"}));

  // The payload must equal the answer byte for byte once the trailing newline is gone.
  EXPECT_EQ(awaitPayload(*ws, "message.new", strip(r.body)), strip(r.body))
      << "the event carries the answered record";

  // Read back, urls are rebuilt from the stored path and the reply author has no key.
  auto h = historyEntry(*alice_, ch, id);
  ASSERT_TRUE(h.is_object());
  urls.clear();
  for (const auto& a : h.at("attachments").as_array()) urls.push_back(str(a, "url"));
  // The prefix is put in front of whatever was stored, so just the first url comes back as it was
  // sent. "short.png" gains the prefix, and the bare prefix appears twice.
  EXPECT_EQ(urls, (std::vector<std::string>{"/api/uploads/pic.png", "/api/uploads/short.png",
                                            "/api/uploads//api/uploads/", "/api/uploads//a.png"}));
  EXPECT_EQ(str(h.at("reply_to").at("author"), "public_key"), "");
  EXPECT_EQ(str(h.at("reply_to").at("author"), "username"), "bob");
  EXPECT_EQ(str(h.at("reply_to"), "created_at"), "0001-01-01T00:00:00Z");
}

// ---- editing ----

TEST_F(MessagesTest, EditChecksAndEvent) {
  const std::string ch = makeChannel("edit");
  const std::string mine = say(*alice_, ch, "first");
  const std::string owners = say(*owner_, ch, "owner's");
  // The rows show the order: existence, then permission, then body, then content. Bob, who is
  // neither the author nor a moderator, gets 403 for "{" while alice gets 400 for the same body.
  // In the last row mod (10) changes a message of the owner (-1).
  struct Case {
    const Session* who;
    std::string id, body;
    int status;
    std::string error;
  } cases[] = {
      {alice_, "nope", "{", 404, "message not found"},  // looked up before anything else
      {bob_, mine, "{", 403, "insufficient permissions"},
      {alice_, mine, "{", 400, "invalid request body"},
      {alice_, mine, R"({"content":"  "})", 400, "message cannot be empty"},
      {alice_, mine, R"({"content":")" + std::string(4001, 'y') + "\"}", 400,
       "message must be at most 4000 characters"},
      {alice_, mine, R"({"content":")" + std::string(4000, 'y') + "\"}", 200, ""},
      // Moderators may edit anyone's message: no rank check for edits.
      {mod_, owners, R"({"content":"moderated"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call(*c.who, "PATCH", "/api/messages/" + c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60) << ": " << r.body;
    // Successful rows compare the complete body, refused rows only the error text.
    EXPECT_EQ(c.status == 200 ? r.body : errorOf(r),
              c.status == 200 ? "{\"status\":\"ok\"}\n" : c.error);
  }

  // Bob listens here, so the test also shows that an edit reaches a member who did not make it.
  auto ws = listen(*server_, *bob_);
  ASSERT_EQ(call(*alice_, "PATCH", "/api/messages/" + mine, R"({"content":" edited "})").status,
            200);
  // The event carries just the id and the new content. The blanks around the word must survive
  // both here and in the stored message.
  const std::string edited = R"({"id":")" + mine + R"(","content":" edited "})";
  EXPECT_EQ(awaitPayload(*ws, "message.edit", edited), edited);
  auto h = historyEntry(*alice_, ch, mine);
  EXPECT_EQ(str(h, "content"), " edited ");
  EXPECT_TRUE(h.as_object().contains("updated_at"));
  EXPECT_EQ(str(historyEntry(*alice_, ch, owners), "content"), "moderated");
}

// ---- deleting ----

TEST_F(MessagesTest, DeleteChecksFilesRepliesAndAudit) {
  const std::string ch = makeChannel("delete");
  // The files are created by hand at the places the attachment urls below lead to, including one
  // beside the uploads directory that must survive.
  fs::create_directories(uploads());
  std::ofstream(uploads() / "del-a.txt") << "a";
  std::ofstream(uploads() / "del-b.txt") << "b";
  std::ofstream(server_->dir().path() / "data" / "outside.txt") << "keep";
  fs::create_directories(uploads() / "etc");
  std::ofstream(uploads() / "etc" / "abs.txt") << "abs";

  // After the 13-byte prefix is cut, the stored paths are "del-a.txt", "./del-b.txt",
  // "../outside.txt", "/etc/abs.txt" and "missing.txt". They cover a plain name, a "." element, a
  // way out of the directory, an absolute path and a file that does not exist.
  const std::string withFiles =
      post(*alice_, ch,
           R"({"content":"files","attachments":[)"
           R"({"filename":"a","url":"/api/uploads/del-a.txt","mime_type":"x","size":1},)"
           R"({"filename":"b","url":"/api/uploads/./del-b.txt","mime_type":"x","size":1},)"
           R"({"filename":"c","url":"/api/uploads/../outside.txt","mime_type":"x","size":1},)"
           R"({"filename":"d","url":"/api/uploads//etc/abs.txt","mime_type":"x","size":1},)"
           R"({"filename":"e","url":"/api/uploads/missing.txt","mime_type":"x","size":1}]})");
  // Bob's reply points at the message about to be deleted, to show what becomes of it afterwards.
  const std::string reply =
      post(*bob_, ch, R"({"content":"re","reply_to_id":")" + withFiles + "\"}");
  const std::string owners = say(*owner_, ch, "owner's");
  const std::string seniors = say(*senior_, ch, "senior's");
  const std::string bobs = say(*bob_, ch, "bob's");

  // Mod (10) has the permission but is outranked by owner (-1) and senior (9). Alice lacks the
  // permission, so for bob's message she gets the general refusal and not the one about rank.
  struct Case {
    const Session* who;
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {alice_, "nope", 404, "message not found"},
      {alice_, bobs, 403, "insufficient permissions"},
      {mod_, owners, 403, "cannot delete messages from higher-ranked users"},
      {mod_, seniors, 403, "cannot delete messages from higher-ranked users"},
  };
  for (const auto& c : cases) {
    auto r = call(*c.who, "DELETE", "/api/messages/" + c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(errorOf(r), c.error) << c.id;
  }

  auto ws = listen(*server_, *bob_);
  SqlFile db(server_->dbPath());
  // The author deletes her own message: its files go, nothing outside the uploads directory.
  ASSERT_EQ(call(*alice_, "DELETE", "/api/messages/" + withFiles).body, "{\"status\":\"ok\"}\n");
  // The event names only the id, and it reaches bob although alice did the deleting.
  EXPECT_EQ(awaitPayload(*ws, "message.delete", R"({"id":")" + withFiles + "\"}"),
            R"({"id":")" + withFiles + "\"}");
  // The file checks come after the DELETE has been answered and its event received.
  EXPECT_FALSE(fs::exists(uploads() / "del-a.txt"));
  EXPECT_FALSE(fs::exists(uploads() / "del-b.txt")) << "\".\" elements are cleaned";
  EXPECT_TRUE(fs::exists(server_->dir().path() / "data" / "outside.txt")) << "\"..\" is left alone";
  // "/etc/abs.txt" is resolved below the uploads directory, so the copy placed there by the test
  // is the one removed.
  EXPECT_FALSE(fs::exists(uploads() / "etc" / "abs.txt")) << "absolute paths stay inside";
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM attachments WHERE message_id = '" + withFiles + "'"), "0");
  EXPECT_EQ(server_->log().find("missing.txt"), std::string::npos)
      << "a missing file is not a failure";

  // The reply survives without its reference.
  auto h = historyEntry(*bob_, ch, reply);
  ASSERT_TRUE(h.is_object());
  // Both the embedded copy and the id disappear from the reply, which itself stays in the history.
  EXPECT_FALSE(h.as_object().contains("reply_to"));
  EXPECT_FALSE(h.as_object().contains("reply_to_id"));
  // IFNULL turns NULL into visible text, which tells a cleared reference apart from an empty
  // string.
  EXPECT_EQ(db.one("SELECT IFNULL(reply_to_id, 'NULL') FROM messages WHERE id = '" + reply + "'"),
            "NULL");

  // A moderator deletes a lower-ranked member's message: audited with the author.
  ASSERT_EQ(call(*mod_, "DELETE", "/api/messages/" + bobs).status, 200);
  // The expected text joins the acting member, the target type and the details with "|". The
  // details keep the author's id, which can no longer be looked up from the deleted message.
  EXPECT_EQ(db.audit("message.delete", bobs),
            mod_->userID + R"(|message|{"author_id":")" + bob_->userID + "\"}");
  // The count covers any action recorded for this id, not just deletions.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM audit_log WHERE target_id = '" + withFiles + "'"), "0")
      << "deleting one's own message is not audited";
}

TEST_F(MessagesTest, AFileThatCannotBeRemovedIsLoggedAndIgnored) {
  const std::string ch = makeChannel("delete-fail");
  // Removing a single path fails on a directory that is not empty, which gives a dependable error
  // without changing file permissions.
  fs::create_directories(uploads() / "busy-dir");
  std::ofstream(uploads() / "busy-dir" / "inside") << "x";  // a non-empty directory
  // Empty content is accepted because the message has an attachment.
  const std::string id = post(
      *alice_, ch,
      R"({"content":"","attachments":[{"filename":"d","url":"/api/uploads/busy-dir","mime_type":"x","size":1}]})");
  auto r = call(*alice_, "DELETE", "/api/messages/" + id);
  EXPECT_EQ(r.status, 200);
  // The expected text stops after the colon, since the reason that follows depends on the system.
  EXPECT_TRUE(server_->waitForLog("Failed to delete attachment file " +
                                  (uploads() / "busy-dir").string() + ": "));
  // The contents surviving also shows that the removal does not descend into directories.
  EXPECT_TRUE(fs::exists(uploads() / "busy-dir" / "inside"));
}

// ---- pins and hiding ----

TEST_F(MessagesTest, PinChecksStateEventsAndAudit) {
  const std::string ch = makeChannel("pins");
  const std::string alices = say(*alice_, ch, "pin me");
  const std::string owners = say(*owner_, ch, "owner's");
  // Together the rows give the order: permission, existence, rank, body. "{" is malformed in four
  // of them, yet just the last one reports it, because the earlier checks answer first.
  struct Case {
    const Session* who;
    std::string id, body;
    int status;
    std::string error;
  } cases[] = {
      // The permission comes first, for authors too and before existence.
      {alice_, alices, R"({"pinned":true})", 403, "insufficient permissions"},
      {alice_, "nope", "{", 403, "insufficient permissions"},
      {mod_, "nope", "{", 404, "message not found"},
      {mod_, owners, "{", 403, "cannot pin messages from higher-ranked users"},
      {mod_, alices, "{", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = call(*c.who, "PUT", "/api/messages/" + c.id + "/pin", c.body);
    EXPECT_EQ(r.status, c.status) << c.who->username << " " << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.who->username << " " << c.body;
  }

  auto ws = listen(*server_, *alice_);
  SqlFile db(server_->dbPath());
  auto pin = call(*mod_, "PUT", "/api/messages/" + alices + "/pin", R"({"pinned":true})");
  EXPECT_EQ(pin.body, "{\"status\":\"ok\",\"is_pinned\":true}\n");
  // The listener is alice, the author of the message, while pinned_by names the moderator.
  expectEvent(*ws, "message.pin",
              R"({"id":")" + alices + R"(","channel_id":")" + ch +
                  R"(","is_pinned":true,"pinned_by":")" + mod_->userID + "\"}");
  EXPECT_EQ(db.one("SELECT is_pinned, pinned_by FROM messages WHERE id = '" + alices + "'"),
            "1|" + mod_->userID);
  // The audit details for pins hold the channel, unlike those for hiding and deleting, which hold
  // the author.
  EXPECT_EQ(db.audit("message.pin", alices),
            mod_->userID + R"(|message|{"channel_id":")" + ch + "\"}");

  auto pins = call(*bob_, "GET", "/api/channels/" + ch + "/pins");
  ASSERT_EQ(pins.status, 200);
  ASSERT_EQ(list(pins).size(), 1u);
  EXPECT_EQ(str(list(pins)[0].at("author"), "username"), "alice");
  // Reading the pins needs a permission as well. Muted holds none and gets 403, not an empty list.
  auto refused = call(*muted_, "GET", "/api/channels/" + ch + "/pins");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused), "insufficient permissions");

  // Unpinning: the event names the caller, the stored pinner is cleared.
  auto unpin = call(*senior_, "PUT", "/api/messages/" + alices + "/pin", R"({"pinned":false})");
  EXPECT_EQ(unpin.body, "{\"status\":\"ok\",\"is_pinned\":false}\n");
  // Unpinning has its own event type, and pinned_by here means the member who unpinned: senior,
  // although mod set the pin.
  expectEvent(*ws, "message.unpin",
              R"({"id":")" + alices + R"(","channel_id":")" + ch +
                  R"(","is_pinned":false,"pinned_by":")" + senior_->userID + "\"}");
  EXPECT_EQ(db.one("SELECT is_pinned, IFNULL(pinned_by, 'NULL') FROM messages WHERE id = '" +
                   alices + "'"),
            "0|NULL");
  EXPECT_EQ(db.audit("message.unpin", alices),
            senior_->userID + R"(|message|{"channel_id":")" + ch + "\"}");
  EXPECT_EQ(call(*bob_, "GET", "/api/channels/" + ch + "/pins").body, "[]\n");

  // A moderator may pin their own message whatever the rank question would say.
  const std::string mods = say(*mod_, ch, "mine");
  EXPECT_EQ(call(*mod_, "PUT", "/api/messages/" + mods + "/pin", R"({"pinned":true})").status, 200);
}

TEST_F(MessagesTest, HideChecksStateEventsAndAudit) {
  const std::string ch = makeChannel("hide");
  const std::string alices = say(*alice_, ch, "rude");
  const std::string seniors = say(*senior_, ch, "senior's");
  // The checks run in the same order as for pins. The last row sends valid JSON with a string
  // where a boolean belongs, which counts as an invalid body and is not converted.
  struct Case {
    const Session* who;
    std::string id, body;
    int status;
    std::string error;
  } cases[] = {
      {alice_, alices, R"({"hidden":true})", 403, "insufficient permissions"},
      {alice_, "nope", "{", 403, "insufficient permissions"},
      {mod_, "nope", "{", 404, "message not found"},
      {mod_, seniors, "{", 403, "cannot hide messages from higher-ranked users"},
      {mod_, alices, R"({"hidden":"yes"})", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = call(*c.who, "PUT", "/api/messages/" + c.id + "/hide", c.body);
    EXPECT_EQ(r.status, c.status) << c.who->username << " " << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.who->username << " " << c.body;
  }

  auto ws = listen(*server_, *bob_);
  SqlFile db(server_->dbPath());
  auto hide = call(*mod_, "PUT", "/api/messages/" + alices + "/hide", R"({"hidden":true})");
  EXPECT_EQ(hide.body, "{\"status\":\"ok\",\"is_hidden\":true}\n");
  // The event carries the hider's position, 10, which is the number that readers' ranks are
  // compared with.
  expectEvent(*ws, "message.hide",
              R"({"id":")" + alices + R"(","channel_id":")" + ch +
                  R"(","is_hidden":true,"hidden_by_position":10})");
  // The position is stored next to the hider's id, so the row itself holds what the visibility
  // rule needs.
  EXPECT_EQ(db.one("SELECT is_hidden, hidden_by, hidden_by_position FROM messages WHERE id = '" +
                   alices + "'"),
            "1|" + mod_->userID + "|10");
  EXPECT_EQ(db.audit("message.hide", alices),
            mod_->userID + R"(|message|{"author_id":")" + alice_->userID + "\"}");

  auto unhide = call(*owner_, "PUT", "/api/messages/" + alices + "/hide", R"({"hidden":false})");
  EXPECT_EQ(unhide.body, "{\"status\":\"ok\",\"is_hidden\":false}\n");
  // Showing a message again sends the same event type as hiding it, so receivers must look at
  // is_hidden. The position is that of the caller, the owner's -1, and not the 10 stored before.
  expectEvent(*ws, "message.hide",
              R"({"id":")" + alices + R"(","channel_id":")" + ch +
                  R"(","is_hidden":false,"hidden_by_position":-1})");
  // The row is reset completely, position included, so it differs from the event, which reports
  // -1.
  EXPECT_EQ(db.one("SELECT is_hidden, IFNULL(hidden_by, 'NULL'), hidden_by_position FROM messages "
                   "WHERE id = '" +
                   alices + "'"),
            "0|NULL|0");
  // The audit log does separate the two directions, although the event type does not.
  EXPECT_EQ(db.audit("message.unhide", alices),
            owner_->userID + R"(|message|{"author_id":")" + alice_->userID + "\"}");
  // Alice is below the hider's rank, so seeing the message again proves that the flag was cleared.
  EXPECT_TRUE(visible(*alice_, ch).count(alices));
}

// ---- reactions ----

TEST_F(MessagesTest, ReactionChecksAndThumbsExclusivity) {
  const std::string ch = makeChannel("reactions");
  const std::string id = say(*alice_, ch, "react to me");
  // The limit counts bytes. 60 letters plus a 4-byte thumb make 64 and pass, 61 plus 4 make 65 and
  // fail. Counted in characters these would be 61 and 62, so both would stay below 64.
  const std::string e64 = std::string(60, 'e') + kThumbsUp;  // 64 bytes
  const std::string e65 = std::string(61, 'e') + kThumbsUp;  // 65 bytes
  // The order here is body, emoji, existence, the reverse of the edit route, which looks up the
  // message first. The last row succeeds and leaves bob's reaction in place, which the toggling
  // below relies on.
  struct Case {
    std::string id, body;
    int status;
    std::string error;
  } cases[] = {
      {"nope", "{", 400, "invalid request body"},  // the body is read first
      {"nope", R"({"emoji":""})", 400, "invalid emoji"},
      {"nope", R"({"emoji":)" + quoted(e65) + "}", 400, "invalid emoji"},
      {"nope", R"({"emoji":"x"})", 404, "message not found"},
      {id, R"({"emoji":)" + quoted(e65) + "}", 400, "invalid emoji"},
      {id, R"({"emoji":)" + quoted(e64) + "}", 200, "<no error>"},
  };
  for (const auto& c : cases) {
    auto r = call(*bob_, "PUT", "/api/messages/" + c.id + "/reactions", c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.id << " " << c.body;
  }

  SqlFile db(server_->dbPath());
  // Reads bob's reactions from the database each time it is called, so it can be used again after
  // each toggle.
  auto mine = [&] {
    return db.rows("SELECT emoji FROM reactions WHERE message_id = '" + id + "' AND user_id = '" +
                   bob_->userID + "' ORDER BY emoji");
  };
  // The answer is the same whether the reaction was added or taken back, so the tests tell the two
  // apart by the events and the stored rows.
  auto toggle = [&](const std::string& emoji) {
    auto r = call(*bob_, "PUT", "/api/messages/" + id + "/reactions",
                  R"({"emoji":)" + quoted(emoji) + "}");
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  };
  auto payload = [&](const std::string& emoji) {
    return R"({"message_id":")" + id + R"(","user_id":")" + bob_->userID + R"(","emoji":)" +
           quoted(emoji) + "}";
  };
  // The table already added this emoji, so sending it again removes it and the thumbs start from a
  // clean state.
  toggle(e64);  // off again
  ASSERT_TRUE(mine().empty());

  // The listener connects after the long emoji has been added and removed, as the checks below
  // concern the thumbs alone.
  auto ws = listen(*server_, *alice_);
  toggle(kThumbsDown);
  EXPECT_EQ(awaitPayload(*ws, "reaction.add", payload(kThumbsDown)), payload(kThumbsDown));
  toggle(kThumbsUp);
  // Taking thumbs up drops thumbs down first.
  // Presence notices of other tests' connections may interleave: skip them.
  auto nextReaction = [&]() -> std::optional<json::value> {
    // rfind with start 0 matches only at the beginning, so this tests for the prefix "reaction.".
    // The loop ends with no result once readEvent has nothing more to give.
    while (auto ev = ws->readEvent())
      if (str(*ev, "type").rfind("reaction.", 0) == 0) return ev;
    return std::nullopt;
  };
  // Two separate statements fix the order of reading, which the checks depend on: the removal must
  // arrive before the addition.
  auto first = nextReaction();
  auto second = nextReaction();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(str(*first, "type") + " " + payloadOf(first),
            "reaction.remove " + payload(kThumbsDown));
  EXPECT_EQ(str(*second, "type") + " " + payloadOf(second), "reaction.add " + payload(kThumbsUp));
  // The database must agree with the events: one toggle replaced thumbs down, so bob does not hold
  // both.
  EXPECT_EQ(mine(), std::vector<std::string>{kThumbsUp});

  // Others' reactions are untouched; the history shows both members.
  ASSERT_EQ(call(*alice_, "PUT", "/api/messages/" + id + "/reactions",
                 R"({"emoji":)" + quoted(kThumbsUp) + "}")
                .status,
            200);
  auto h = historyEntry(*bob_, ch, id);
  ASSERT_TRUE(h.is_object());
  auto reactions = h.at("reactions").as_array();
  // Two members with the same emoji are merged into one entry with a count of 2, not listed as two
  // entries.
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(str(reactions[0], "emoji"), kThumbsUp);
  EXPECT_EQ(reactions[0].at("count").as_int64(), 2);
  // A set is used so that the check does not depend on the order in which the members are listed.
  std::set<std::string> who;
  for (const auto& u : reactions[0].at("user_ids").as_array())
    who.insert(std::string(u.as_string()));
  EXPECT_EQ(who, (std::set<std::string>{alice_->userID, bob_->userID}));

  toggle(kThumbsUp);  // a second toggle takes it back
  EXPECT_EQ(awaitPayload(*ws, "reaction.remove", payload(kThumbsUp)), payload(kThumbsUp));
  // Just bob's rows are queried, so alice's thumbs up does not affect this result.
  EXPECT_TRUE(mine().empty());
}

}  // namespace
