// Webhooks through the real server: management with its checks and events,
// and the public send route with its secret token, its own small body limit,
// the live webhook author and the stored creator.
#include <gtest/gtest.h>

#include <regex>

#include "chat_support.h"
#include "members_support.h"

using namespace zt;
namespace json = boost::json;

namespace {

const char* kConfig = "[registration]\nopen = true\n";
// The single permission bit that separates the manager from the plain user. With it the management
// routes answer normally; without it they answer 403.
constexpr int64_t kManageChannels = 0x8;

// One server and three sessions serve the whole suite, so channels and webhooks left behind by one
// test are still there in the next. Tests therefore use their own channel names and look webhooks
// up by id rather than by position or exact count.
class WebhooksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer(kConfig);
    owner_ = new Session(registerUser(*server_, "owner"));
    manager_ = new Session(registerUser(*server_, "manager"));
    plain_ = new Session(registerUser(*server_, "plain"));
    // The manager gets the bit through a role. The plain user gets none and serves as the refused
    // caller and as the listener for events.
    grantRole(*server_, *manager_, "r-chan", kManageChannels, 30);
  }
  static void TearDownTestSuite() {
    for (Session* s : {owner_, manager_, plain_}) delete s;
    delete server_;
  }
  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& b = "") {
    return server_->request(method, path, b, bearer(who));
  }
  std::string makeChannel(const std::string& name) {
    // The name is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
    auto r = call(*owner_, "POST", "/api/channels", R"({"name":")" + name + "\"}");
    // EXPECT is used because gtest's ASSERT macros need a void function. On failure the caller
    // gets an empty id and the test goes on, already marked as failed.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? textOf(jsonOf(r), "id") : "";
  }
  // Creates a webhook as the manager and returns its record (token included).
  json::value makeHook(const std::string& channel, const std::string& name) {
    // Unlike the channel id, the name goes through jsonQuoted, which supplies the surrounding
    // quotes itself. A failed creation yields a null JSON value, so callers can test is_object()
    // before reading fields.
    auto r = call(*manager_, "POST", "/api/webhooks",
                  R"({"channel_id":")" + channel + R"(","name":)" + jsonQuoted(name) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? jsonOf(r) : json::value();
  }
  // The public send route: no Authorization header.
  HttpResponse send(const std::string& id, const std::string& token, const std::string& body) {
    // The token is the last path segment and is the sole credential of this request.
    return server_->request("POST", "/api/webhooks/" + id + "/" + token, body);
  }

  static TestServer* server_;
  static Session *owner_, *manager_, *plain_;
};

TestServer* WebhooksTest::server_ = nullptr;
Session* WebhooksTest::owner_ = nullptr;
Session* WebhooksTest::manager_ = nullptr;
Session* WebhooksTest::plain_ = nullptr;

TEST_F(WebhooksTest, ManagementChecksInOrder) {
  // The 81-character row needs a real channel, so that the name length is the one thing wrong with
  // it.
  const std::string ch = makeChannel("hooks-checks");
  // Several rows carry two faults to show which check wins. The plain user's garbage body gives
  // 403, not 400, so permission comes before parsing. An empty name with the channel "nope" gives
  // 400, not 404, so the name is checked before the channel is looked up.
  struct Case {
    const Session* who;
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {plain_, "GET", "/api/webhooks", "", 403, "insufficient permissions"},
      {plain_, "POST", "/api/webhooks", "garbage", 403, "insufficient permissions"},
      {plain_, "PATCH", "/api/webhooks/x", "{}", 403, "insufficient permissions"},
      {plain_, "DELETE", "/api/webhooks/x", "", 403, "insufficient permissions"},
      {manager_, "POST", "/api/webhooks", "garbage", 400, "invalid request body"},
      {manager_, "POST", "/api/webhooks", R"({"channel_id":"nope","name":""})", 400,
       "name must be 1-80 characters"},
      {manager_, "POST", "/api/webhooks",
       R"({"channel_id":")" + ch + R"(","name":")" + std::string(81, 'n') + "\"}", 400,
       "name must be 1-80 characters"},
      {manager_, "POST", "/api/webhooks", R"({"channel_id":"nope","name":"ok"})", 404,
       "channel not found"},
      {manager_, "PATCH", "/api/webhooks/x", R"({"name":"ok","token":"t"})", 400,
       "invalid request body"},
      {manager_, "PATCH", "/api/webhooks/x", R"({"name":""})", 400, "name must be 1-80 characters"},
  };
  for (const auto& c : cases) {
    auto r = call(*c.who, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(errorText(r), c.error) << c.method << " " << c.path << " " << c.body;
  }
  // Renaming or deleting an unknown webhook is no error.
  EXPECT_EQ(call(*manager_, "PATCH", "/api/webhooks/x", R"({"name":"ok"})").status, 200);
  EXPECT_EQ(call(*manager_, "DELETE", "/api/webhooks/x").status, 200);
}

TEST_F(WebhooksTest, CreateListRenameDeleteAndEvents) {
  const std::string ch = makeChannel("hooks-main");
  // The listener connects before the webhook is made; an event sent earlier would not reach it.
  auto ws = listen(*server_, *plain_);
  // 80 is the longest name accepted; the 81-character row in the checks test covers the other side
  // of the limit.
  const std::string name80(80, 'w');
  auto hook = makeHook(ch, name80);
  ASSERT_TRUE(hook.is_object());
  const std::string id = textOf(hook, "id");
  const std::string token = textOf(hook, "token");
  // 64 lower-case hex digits, which is 32 bytes written out.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  EXPECT_EQ(textOf(hook, "channel_id"), ch);
  EXPECT_EQ(textOf(hook, "name"), name80);
  EXPECT_EQ(textOf(hook, "avatar_url"), "");
  EXPECT_EQ(textOf(hook, "creator_id"), manager_->userID);

  // Everyone hears of it, without the token.
  auto ev = ws->waitFor("webhook.create");
  ASSERT_TRUE(ev.has_value());
  // This reference points into ev, so ev must outlive the checks that use it.
  const auto& p = ev->at("payload").as_object();
  EXPECT_EQ(p.at("id").as_string(), id);
  EXPECT_FALSE(p.contains("token"));

  auto second = makeHook(ch, "second");
  auto list = arrayOf(call(*manager_, "GET", "/api/webhooks"));
  // A lower bound, since other tests may have left webhooks on the shared server.
  ASSERT_GE(list.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& h : list) ids.push_back(textOf(h, "id"));
  auto a = std::find(ids.begin(), ids.end(), id);
  auto b = std::find(ids.begin(), ids.end(), textOf(second, "id"));
  ASSERT_TRUE(a != ids.end() && b != ids.end());
  // Both iterators come from the same vector, so the smaller one is the earlier entry in the list.
  EXPECT_LT(a, b) << "oldest first";
  // ids was filled in list order, so the offset of a also indexes list. The management list does
  // return the token, unlike the event.
  EXPECT_EQ(textOf(list[static_cast<size_t>(a - ids.begin())], "token"), token);

  // Renaming keeps the token; an absent avatar clears it.
  ASSERT_EQ(call(*manager_, "PATCH", "/api/webhooks/" + id,
                 R"({"name":"renamed","avatar_url":"/api/uploads/av.png"})")
                .body,
            "{\"status\":\"ok\"}\n");
  // Reading the database directly shows the stored row, including the token, which the rename
  // answer does not return.
  SqlFile db(server_->dbPath());
  EXPECT_EQ(db.one("SELECT name || '|' || avatar_url || '|' || token FROM webhooks WHERE id = '" +
                   id + "'"),
            "renamed|/api/uploads/av.png|" + token);
  ASSERT_EQ(call(*manager_, "PATCH", "/api/webhooks/" + id, R"({"name":"renamed"})").status, 200);
  EXPECT_EQ(db.one("SELECT avatar_url FROM webhooks WHERE id = '" + id + "'"), "");

  ASSERT_EQ(call(*manager_, "DELETE", "/api/webhooks/" + id).body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(awaitPayload(*ws, "webhook.delete", R"({"id":")" + id + "\"}"),
            R"({"id":")" + id + "\"}");
  // Id and token are the ones issued at creation, so the 404 can come only from the deletion.
  EXPECT_EQ(send(id, token, R"({"content":"gone"})").status, 404);
  // By now webhooks have been created, renamed and deleted, and none of it is expected in the
  // audit log.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'webhook%'"), "0");
}

TEST_F(WebhooksTest, SendChecksTokenBodyAndContent) {
  const std::string ch = makeChannel("hooks-send");
  auto hook = makeHook(ch, "poster");
  const std::string id = textOf(hook, "id");
  const std::string token = textOf(hook, "token");
  std::string wrong = token;
  // Swapping the last digit keeps the length and the hex alphabet: a token ending in 0 now ends in
  // 1, and one with another ending now ends in 0. The result thus differs from the real token in
  // exactly one character.
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  // A wrong token, a token cut to 63 characters and an unknown id share one answer, so the caller
  // cannot tell which part failed. The later rows use the right pair and reach the body checks,
  // where an unknown key such as "avatar" is refused like broken JSON.
  struct Case {
    std::string id, token, body;
    int status;
    std::string error;
  } cases[] = {
      {id, wrong, R"({"content":"x"})", 404, "webhook not found"},
      {id, token.substr(0, 63), R"({"content":"x"})", 404, "webhook not found"},
      {"nope", token, R"({"content":"x"})", 404, "webhook not found"},
      {id, token, "garbage", 400, "invalid request body"},
      {id, token, R"({"content":"x","avatar":"y"})", 400, "invalid request body"},
      {id, token, R"({"content":""})", 400, "content must be 1-4000 characters"},
      {id, token, R"({"content":")" + std::string(4001, 'c') + "\"}", 400,
       "content must be 1-4000 characters"},
  };
  for (const auto& c : cases) {
    auto r = send(c.id, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.token << " " << c.body.substr(0, 40);
    EXPECT_EQ(errorText(r), c.error) << c.token << " " << c.body.substr(0, 40);
  }
  // 4000 characters is the upper limit, one below the refused 4001. Three spaces also pass, so
  // blank content does not count as empty.
  for (const std::string& ok : {std::string(4000, 'c'), std::string("   ")}) {
    auto r = send(id, token, R"({"content":")" + ok + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
  }

  // A body over the route's own small limit is refused while reading.
  auto big = send(id, token, R"({"content":")" + std::string(70 * 1024, 'b') + "\"}");
  // 70 * 1024 is 71680 characters, far over the 4000 allowed. The 413 instead of 400 shows that
  // the size limit acts before the content check.
  EXPECT_EQ(big.status, 413);

  // The secret never reaches the request log.
  server_->waitForLog("REDACTED");
  const std::string log = server_->log();
  EXPECT_EQ(log.find(token), std::string::npos);
  // Refused tokens must be masked as well, since a near miss gives away most of the real one.
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_NE(log.find("POST /api/webhooks/" + id + "/REDACTED 201"), std::string::npos) << log;
}

TEST_F(WebhooksTest, PostShowsTheWebhookLiveAndStoresTheCreator) {
  const std::string ch = makeChannel("hooks-author");
  auto hook = makeHook(ch, "CI bot");
  const std::string id = textOf(hook, "id");
  const std::string token = textOf(hook, "token");
  // makeHook sends no avatar, so it is set here. The name is sent again because the route refuses
  // an empty one.
  ASSERT_EQ(call(*manager_, "PATCH", "/api/webhooks/" + id,
                 R"({"name":"CI bot","avatar_url":"/api/uploads/bot.png"})")
                .status,
            200);
  auto ws = listen(*server_, *plain_);

  // A username in the body replaces the webhook's name for that message. If it is absent or empty,
  // the author falls back to "CI bot".
  struct Case {
    std::string body, username;
  } cases[] = {{R"({"content":"build ok","username":"deployer"})", "deployer"},
               {R"({"content":"plain"})", "CI bot"},
               {R"({"content":"empty name","username":""})", "CI bot"}};
  for (const auto& c : cases) {
    auto r = send(id, token, c.body);
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string msgID = textOf(jsonOf(r), "id");
    // The sender gets back the message id and nothing else.
    EXPECT_EQ(jsonOf(r).as_object().size(), 1u);
    std::optional<json::value> ev;
    // Skips events for other messages until the id matches. On a timeout or a closed connection
    // waitFor returns nothing, which ends the loop and fails the assertion after it.
    while ((ev = ws->waitFor("message.new"))) {
      if (ev->at("payload").at("id").as_string() == msgID) break;
    }
    ASSERT_TRUE(ev.has_value()) << c.body;
    const auto& m = ev->at("payload").as_object();
    EXPECT_EQ(m.at("channel_id").as_string(), ch);
    // The live event mixes two identities: the ids are the creator's, while the name and avatar
    // shown come from the webhook.
    EXPECT_EQ(m.at("user_id").as_string(), manager_->userID);
    EXPECT_FALSE(m.at("is_pinned").as_bool());
    EXPECT_FALSE(m.at("is_hidden").as_bool());
    EXPECT_FALSE(m.contains("attachments"));
    const auto& a = m.at("author").as_object();
    EXPECT_EQ(a.at("id").as_string(), manager_->userID);
    EXPECT_EQ(a.at("username").as_string(), c.username);
    EXPECT_EQ(a.at("display_name").as_string(), "[webhook]");
    EXPECT_EQ(a.at("avatar_url").as_string(), "/api/uploads/bot.png");
    EXPECT_EQ(a.at("public_key").as_string(), "");
  }

  // The history shows the creator's own record as the author.
  for (const auto& m : arrayOf(call(*plain_, "GET", "/api/channels/" + ch + "/messages"))) {
    // The messages in this channel were sent through the webhook, so the override "deployer" must
    // not appear here; the stored author is the manager.
    EXPECT_EQ(m.at("author").at("username").as_string(), "manager");
    EXPECT_EQ(m.at("author").at("display_name").as_string(), "manager");
  }

  // Deleting the channel takes the webhook with it.
  ASSERT_EQ(call(*owner_, "DELETE", "/api/channels/" + ch).status, 200);
  // The token is still the right one, so the answer is that of a webhook which no longer exists.
  auto gone = send(id, token, R"({"content":"x"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorText(gone), "webhook not found");
}

}  // namespace
