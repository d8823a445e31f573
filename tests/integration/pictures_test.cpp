// Avatars, custom emoji and the server icon through the real server: checks,
// files on disk, events and audit entries.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>

#include "auth_client.h"
#include "chat_support.h"
#include "files_support.h"
#include "harness.h"
#include "sql_file.h"
#include "ws_client.h"

using namespace zt;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// One server and three users serve every test of the suite, so rows and files outlive the test
// that made them. The emoji test expects an exact list size, so another test that adds emojis to
// this fixture would break it.
class PicturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer("[registration]\nopen = true\n");
    // Nothing but registering first sets this user apart, yet the tests rely on it being the
    // owner. Keep it ahead of the other two.
    owner_ = new Session(registerUser(*server_, "owner"));
    admin_ = new Session(registerUser(*server_, "admin"));
    alice_ = new Session(registerUser(*server_, "alice"));
    // The role is written straight into the database of the running server, and the connection
    // closes when this function returns.
    SqlFile db(server_->dbPath());
    // admin holds PermAdministrator, which still is not the owner.
    db.exec(
        "INSERT INTO roles (id, name, permissions, position) VALUES ('r-admin', 'admins', 512, 1);"
        "INSERT INTO user_roles (user_id, role_id) VALUES ('" +
        admin_->userID + "', 'r-admin');");
  }
  static void TearDownTestSuite() {
    for (Session* s : {owner_, admin_, alice_}) delete s;
    delete server_;
  }
  static fs::path uploads() { return server_->dir().path() / "data" / "uploads"; }
  // Sends a multipart form as the given user. The parts go out as listed, so a test can leave out
  // the file or the name to provoke a refusal.
  HttpResponse send(const Session& who, const std::string& path,
                    const std::vector<FormPart>& parts) {
    return server_->request("POST", path, multipartBody(parts), formHeaders(who));
  }
  HttpResponse del(const Session& who, const std::string& path) {
    return server_->request("DELETE", path, "", bearer(who));
  }

  static TestServer* server_;
  static Session *owner_, *admin_, *alice_;
};

TestServer* PicturesTest::server_ = nullptr;
Session* PicturesTest::owner_ = nullptr;
Session* PicturesTest::admin_ = nullptr;
Session* PicturesTest::alice_ = nullptr;

TEST_F(PicturesTest, AvatarReplacesOldFilesAndTellsEveryone) {
  // The listener is opened before the upload; an event sent before it connected would be missed.
  auto ws = listen(*server_, *owner_);
  // 100 KiB is accepted, while the 600 KiB case below is refused, so the limit lies between the
  // two.
  const std::string pngBytes = png(100 * 1024);
  auto r = send(*alice_, "/api/users/me/avatar", {{"file", pngBytes, "me.png"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string pngName = "avatar_" + alice_->userID + ".png";
  EXPECT_EQ(member(r, "avatar_url"), "/api/uploads/" + pngName);
  EXPECT_EQ(member(r, "id"), alice_->userID);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 100 KiB of binary data.
  EXPECT_TRUE(readFile(uploads() / pngName) == pngBytes);
  // The answer ends with a newline that the event does not carry. With it cut off, the event must
  // equal the answer byte for byte.
  std::string user = r.body.substr(0, r.body.size() - 1);
  EXPECT_EQ(awaitPayload(*ws, "member.update", user), user);

  // Same extension: same URL. Another extension: the old file goes.
  EXPECT_EQ(
      member(send(*alice_, "/api/users/me/avatar", {{"file", png(10), "again.png"}}), "avatar_url"),
      "/api/uploads/" + pngName);
  // The stored name keeps the user's id and changes only its extension, so the new file does not
  // overwrite the old one and the server has to remove that itself.
  auto g = send(*alice_, "/api/users/me/avatar", {{"file", gif(500), "anim.gif"}});
  EXPECT_EQ(member(g, "avatar_url"), "/api/uploads/avatar_" + alice_->userID + ".gif");
  EXPECT_FALSE(fs::exists(uploads() / pngName));

  // A name without a dot is stored without extension and still replaced later.
  auto bare = send(*alice_, "/api/users/me/avatar", {{"file", png(10), "nodot"}});
  EXPECT_EQ(member(bare, "avatar_url"), "/api/uploads/avatar_" + alice_->userID);
  EXPECT_FALSE(fs::exists(uploads() / ("avatar_" + alice_->userID + ".gif")));
  // This puts a .png avatar back, both to replace the bare file and to give the refused uploads
  // below something they must leave alone.
  ASSERT_EQ(send(*alice_, "/api/users/me/avatar", {{"file", png(10), "x.png"}}).status, 200);
  EXPECT_FALSE(fs::exists(uploads() / ("avatar_" + alice_->userID)));

  // Each case fails for one reason: content that is no image despite its .png name, a file over
  // the limit, and a form without a file. The last two share one error text.
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"text", multipartBody({{"file", "plain words", "a.png"}}), 400,
       "only image files are allowed"},
      {"600 KiB", multipartBody({{"file", png(600 * 1024), "big.png"}}), 400,
       "failed to read file"},
      {"no file", multipartBody({{"name", "x"}}), 400, "failed to read file"},
  };
  for (const auto& c : cases) {
    auto e = server_->request("POST", "/api/users/me/avatar", c.body, formHeaders(*alice_));
    EXPECT_EQ(e.status, c.status) << c.label;
    EXPECT_EQ(errorText(e), c.error) << c.label;
  }
  EXPECT_TRUE(fs::exists(uploads() / pngName)) << "a refused avatar keeps the current one";

  // Deleting answers with the user as well, now with an empty avatar_url, and sends the same
  // member.update event as an upload.
  auto d = del(*alice_, "/api/users/me/avatar");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(member(d, "avatar_url"), "");
  EXPECT_FALSE(fs::exists(uploads() / pngName));
  user = d.body.substr(0, d.body.size() - 1);
  EXPECT_EQ(awaitPayload(*ws, "member.update", user), user);
}

TEST_F(PicturesTest, EmojiNamesChecksEventsAndAudit) {
  auto ws = listen(*server_, *alice_);
  // The order matters. " party " is trimmed and stored as "party", "Party" still passes because
  // case counts, and the second "party" then collides. Lengths 2 and 32 are the accepted ends; 1
  // and 33 lie just outside.
  struct Case {
    std::string name;
    int status;
  } cases[] = {
      {"ab", 201}, {std::string(32, 'z'), 201}, {" party ", 201}, {"Party", 201},    {"party", 409},
      {"a", 400},  {std::string(33, 'y'), 400}, {"smile!", 400},  {"my-emoji", 400}, {"", 400},
  };
  // The same small image goes with every name, so the name alone decides the answer.
  for (const auto& c : cases) {
    auto r = send(*owner_, "/api/emojis", {{"name", c.name}, {"file", png(64), "e.png"}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(errorText(r), "invalid emoji name: only a-z, A-Z, 0-9, _ allowed, 2-32 chars");
    }
    if (c.status == 409) {
      EXPECT_EQ(errorText(r), "emoji name already exists");
    }
  }
  // "huge" is a legal name: here the 300 KiB file is what gets refused, with the same text as a
  // bad name.
  auto big = send(*owner_, "/api/emojis", {{"name", "huge"}, {"file", png(300 * 1024), "h.png"}});
  EXPECT_EQ(errorText(big), "invalid emoji name: only a-z, A-Z, 0-9, _ allowed, 2-32 chars");
  EXPECT_EQ(errorText(send(*owner_, "/api/emojis", {{"name", "words"}, {"file", "txt", "w.png"}})),
            "only image files are allowed");
  EXPECT_EQ(errorText(send(*owner_, "/api/emojis", {{"name", "nofile"}})), "failed to read file");
  // The image and the name are acceptable, so only the missing permission can stop this request.
  EXPECT_EQ(errorText(send(*alice_, "/api/emojis", {{"name", "mine"}, {"file", png(64), "m.png"}})),
            "insufficient permissions");

  // The extension is in capitals because the server keeps it as sent: the URL below ends in .GIF,
  // while the mime type is still image/gif.
  auto r = send(*owner_, "/api/emojis", {{"name", "wave"}, {"file", gif(100), "wave.GIF"}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto e = json::parse(r.body).as_object();
  const std::string id(e.at("id").as_string());
  EXPECT_EQ(std::string(e.at("url").as_string()), "/api/uploads/emoji_" + id + ".GIF");
  EXPECT_EQ(std::string(e.at("mime_type").as_string()), "image/gif");
  EXPECT_EQ(e.at("size").as_int64(), 100);
  EXPECT_EQ(std::string(e.at("uploader_id").as_string()), owner_->userID);
  // The path on disk stays out of the answer; clients get only the URL.
  EXPECT_FALSE(e.contains("filepath"));
  const std::string payload = r.body.substr(0, r.body.size() - 1);
  EXPECT_EQ(awaitPayload(*ws, "emoji.create", payload), payload);
  SqlFile db(server_->dbPath());
  // The audit text reads user, target type and details, joined by bars.
  EXPECT_EQ(db.audit("emoji.create", id), owner_->userID + "|emoji|{\"name\":\"wave\"}");
  EXPECT_EQ(db.one("SELECT name FROM emojis WHERE name = 'party'"), "party") << "stored trimmed";

  auto list = json::parse(server_->get("/api/emojis", bearer(*alice_)).body).as_array();
  // Four names from the table were accepted, and "wave" makes five. The list follows creation, not
  // the alphabet: sorted by name, the 32 z's would come after "wave".
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].at("name").as_string(), "ab");
  EXPECT_EQ(list[4].at("name").as_string(), "wave");

  // Both refusals come before the real deletion, so the emoji still exists and the first error can
  // only be about permission.
  EXPECT_EQ(errorText(del(*alice_, "/api/emojis/" + id)), "insufficient permissions");
  EXPECT_EQ(errorText(del(*owner_, "/api/emojis/nope")), "emoji not found");
  auto d = del(*owner_, "/api/emojis/" + id);
  EXPECT_EQ(d.body, "{\"id\":\"" + id + "\"}\n");
  // The row and the file go together, and the file is looked up with the extension in capitals it
  // was stored under.
  EXPECT_FALSE(fs::exists(uploads() / ("emoji_" + id + ".GIF")));
  EXPECT_EQ(awaitPayload(*ws, "emoji.delete", "{\"id\":\"" + id + "\"}"),
            "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(db.audit("emoji.delete", id), owner_->userID + "|emoji|{\"name\":\"wave\"}");
}

TEST_F(PicturesTest, ServerIconIsTheOwnersAlone) {
  auto ws = listen(*server_, *alice_);
  // The administrator is included because the icon asks for the owner, not for a permission bit;
  // holding 512 does not help.
  for (const Session* s : {admin_, alice_}) {
    EXPECT_EQ(errorText(send(*s, "/api/server/icon", {{"file", png(64), "i.png"}})), "owner only");
    EXPECT_EQ(errorText(del(*s, "/api/server/icon")), "owner only");
  }
  // Planted by hand as a leftover icon. The temporary stream closes at the end of the statement,
  // so the file is complete before the upload that must remove it.
  std::ofstream(uploads() / "server_icon") << "an old icon without extension";
  auto r = send(*owner_, "/api/server/icon", {{"file", png(2048), "icon.png"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"icon_url\":\"/api/uploads/server_icon.png\"}\n");
  EXPECT_FALSE(fs::exists(uploads() / "server_icon"));
  EXPECT_TRUE(fs::exists(uploads() / "server_icon.png"));
  // The event carries the server's name too, so it is read from the API instead of being assumed.
  const std::string name(json::parse(server_->get("/api/server").body).at("name").as_string());
  // serialize() adds the quotes and escapes the name as JSON requires, so the comparison holds for
  // any name. The members must come in this order, as the payload is compared as text.
  const std::string set = "{\"name\":" + json::serialize(json::value(name)) +
                          ",\"icon_url\":\"/api/uploads/server_icon.png\"}";
  EXPECT_EQ(awaitPayload(*ws, "server.update", set), set);
  EXPECT_EQ(json::parse(server_->get("/api/server").body).at("icon_url").as_string(),
            "/api/uploads/server_icon.png");
  SqlFile db(server_->dbPath());
  // The URL is also kept in the settings table, so it does not live in the server's memory alone.
  EXPECT_EQ(db.one("SELECT value FROM server_settings WHERE key = 'server_icon_url'"),
            "/api/uploads/server_icon.png");
  EXPECT_EQ(errorText(send(*owner_, "/api/server/icon", {{"file", "text", "t.png"}})),
            "only image files are allowed");

  // The file goes and the URL becomes an empty string, in the answer and in the event alike.
  auto d = del(*owner_, "/api/server/icon");
  EXPECT_EQ(d.body, "{\"icon_url\":\"\"}\n");
  EXPECT_FALSE(fs::exists(uploads() / "server_icon.png"));
  const std::string cleared =
      "{\"name\":" + json::serialize(json::value(name)) + ",\"icon_url\":\"\"}";
  EXPECT_EQ(awaitPayload(*ws, "server.update", cleared), cleared);
  // at() throws on a missing key, so this also proves that icon_url stays in the answer when there
  // is no icon.
  EXPECT_EQ(json::parse(server_->get("/api/server").body).at("icon_url").as_string(), "");
}

}  // namespace
