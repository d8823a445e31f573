// Channels and categories through the real server: access, validation,
// reordering, deletion cascades, events and audit entries.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "auth_client.h"
#include "chat_support.h"
#include "harness.h"
#include "sql_file.h"
#include "ws_client.h"

using namespace zt;
namespace json = boost::json;

namespace {

// Shared by the fixture's server and by the two tests further down that start one of their own.
const char* kConfig = "[registration]\nopen = true\n";

// Throws when the body is not JSON, so an unexpected plain-text answer ends the test with an
// exception rather than with a failed comparison.
json::value body(const HttpResponse& r) {
  return json::parse(r.body);
}
// A JSON array answer, by value (safe to loop over directly).
json::array list(const HttpResponse& r) {
  // The return type is a value on purpose: as_array() on the temporary parse result gives a
  // reference into it, and looping over that reference directly would read a destroyed object.
  return json::parse(r.body).as_array();
}
// A missing key or a member that is not a string throws, so callers check the status first
// wherever the answer might be a refusal.
std::string str(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}
// An answer without an error member gives a marker text, so a comparison fails readably instead of
// throwing. A body that is not JSON still throws.
std::string errorOf(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v.is_object() && v.as_object().contains("error") ? str(v, "error") : "<no error>";
}
// An answer body without its trailing newline: the form of an event payload.
std::string strip(const std::string& body) {
  // Takes off one newline at most. The empty check has to come first, because back() on an empty
  // string is undefined.
  return body.empty() || body.back() != '\n' ? body : body.substr(0, body.size() - 1);
}

// All tests of this fixture share one server and its three accounts, so rows made by one test are
// still there for the next. Tests therefore look for the ids they created and never compare a
// whole list; a test that needs a known list starts its own server.
class ChannelsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The owner is registered first and gets no role
  // here, yet makeChannel and makeCategory count on it being allowed to create.
  static void SetUpTestSuite() {
    server_ = new TestServer(kConfig);
    owner_ = new Session(registerUser(*server_, "owner"));
    member_ = new Session(registerUser(*server_, "member"));
    manager_ = new Session(registerUser(*server_, "manager"));
    SqlFile db(server_->dbPath());
    // The manager's role is written straight into the database while the server runs. The member
    // gets no role, which makes it the account that is refused changes but may still read and
    // receive events.
    db.exec(
        "INSERT INTO roles (id, name, permissions, position) VALUES ('r-chan', 'channels', 8, 5);"
        "INSERT INTO user_roles (user_id, role_id) VALUES ('" +
        manager_->userID + "', 'r-chan')");
  }
  static void TearDownTestSuite() {
    delete manager_;
    delete member_;
    delete owner_;
    delete server_;
  }

  // The body goes out exactly as given, so a test can pass broken JSON such as a lone brace.
  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& b = "") {
    return server_->request(method, path, b, bearer(who));
  }
  // Creates a channel as the owner and returns its id.
  std::string makeChannel(const std::string& name, const std::string& extra = "") {
    // Both arguments are pasted in unescaped. The extra text follows the closing quote of the
    // name, so it must start with a comma: name a with extra ,"type":"voice" sends
    // {"name":"a","type":"voice"}.
    auto r = call(*owner_, "POST", "/api/channels", R"({"name":")" + name + "\"" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    // A failed creation is recorded above and gives an empty id. The calling test keeps running,
    // so later failures in it may only be consequences of this one.
    return r.status == 201 ? str(body(r), "id") : "";
  }
  std::string makeCategory(const std::string& name) {
    auto r = call(*owner_, "POST", "/api/categories", R"({"name":")" + name + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? str(body(r), "id") : "";
  }

  // Pointers, because the server and sessions can only be built once the suite starts, and they
  // must be gone when it ends rather than at program exit.
  static TestServer* server_;
  static Session* owner_;
  static Session* member_;
  static Session* manager_;
};

TestServer* ChannelsTest::server_ = nullptr;
Session* ChannelsTest::owner_ = nullptr;
Session* ChannelsTest::member_ = nullptr;
Session* ChannelsTest::manager_ = nullptr;

TEST_F(ChannelsTest, ChangesNeedManageChannelsAndCheckInOrder) {
  // Real rows, so that a refusal aimed at them cannot be put down to a missing target.
  const std::string ch = makeChannel("perm-target");
  const std::string cat = makeCategory("perm-cat");
  // Many requests break several rules at once, and the answer tells which check ran first. A PATCH
  // of the unknown id nope with a broken body gives the member 403 and the manager 404; the same
  // body on an existing channel gives the manager 400.
  struct Case {
    const Session* who;
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      // Permission comes before everything, even a broken body or a missing row.
      {member_, "POST", "/api/channels", "{", 403, "insufficient permissions"},
      {member_, "PATCH", "/api/channels/" + ch, R"({"name":"x"})", 403, "insufficient permissions"},
      {member_, "PATCH", "/api/channels/nope", "{", 403, "insufficient permissions"},
      {member_, "DELETE", "/api/channels/" + ch, "", 403, "insufficient permissions"},
      {member_, "POST", "/api/channels/reorder", "{", 403, "insufficient permissions"},
      {member_, "POST", "/api/categories", "{", 403, "insufficient permissions"},
      {member_, "PATCH", "/api/categories/" + cat, "{}", 403, "insufficient permissions"},
      {member_, "DELETE", "/api/categories/nope", "", 403, "insufficient permissions"},
      {member_, "POST", "/api/categories/reorder", "{", 403, "insufficient permissions"},
      // Then existence, then the body.
      {manager_, "PATCH", "/api/channels/nope", "{", 404, "channel not found"},
      {manager_, "PATCH", "/api/channels/" + ch, "{", 400, "invalid request body"},
      {manager_, "PATCH", "/api/channels/" + ch, R"({"type":"voice"})", 400,
       "invalid request body"},
      {manager_, "PATCH", "/api/categories/nope", "{", 404, "category not found"},
      {manager_, "PATCH", "/api/categories/" + cat, R"({"name":1})", 400, "invalid request body"},
      {manager_, "DELETE", "/api/categories/nope", "", 404, "category not found"},
      {manager_, "POST", "/api/channels", R"({"name":"x","extra":1})", 400, "invalid request body"},
      {manager_, "POST", "/api/categories", "", 400, "invalid request body"},
      {manager_, "POST", "/api/channels/reorder", R"({"channel_ids":[]})", 400,
       "channel_ids required"},
      {manager_, "POST", "/api/channels/reorder", "{}", 400, "channel_ids required"},
      {manager_, "POST", "/api/categories/reorder", "{}", 400, "category_ids required"},
      {manager_, "GET", "/api/channels/nope", "", 404, "channel not found"},
  };
  for (const auto& c : cases) {
    auto r = call(*c.who, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    // The status alone would not do: 400 stands both for an unreadable body and for a missing id
    // list, and only the text tells them apart.
    EXPECT_EQ(errorOf(r), c.error) << c.method << " " << c.path << " " << c.body;
  }

  // Reading is open to every member.
  EXPECT_EQ(call(*member_, "GET", "/api/channels").status, 200);
  EXPECT_EQ(call(*member_, "GET", "/api/channels/" + ch).status, 200);
  EXPECT_EQ(call(*member_, "GET", "/api/categories").status, 200);
  // The manager's role is enough for every change.
  EXPECT_EQ(call(*manager_, "PATCH", "/api/channels/" + ch, R"({"topic":"t"})").status, 200);
  // Deleting the category comes last because the table above addresses it by id.
  EXPECT_EQ(call(*manager_, "DELETE", "/api/categories/" + cat).status, 200);
}

TEST_F(ChannelsTest, NameColourAndTypeRules) {
  // Thirty characters but 90 bytes. The table expects a refusal at a limit of 64, which shows that
  // the length is counted in bytes, not in characters.
  const std::string euro30 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\xE2\x82\xAC";  // three bytes each
    return s;
  }();
  // Each row fills either the error or the last two fields, depending on the status. An accepted
  // row names the one member to compare, for instance a category sent without a colour must answer
  // #555555.
  struct Case {
    std::string path, body;
    int status;
    std::string error;           // when refused
    std::string member, stored;  // when accepted: a member of the answer and its value
  } cases[] = {
      {"/api/channels", R"({"name":")" + std::string(64, 'a') + "\"}", 201, "", "name",
       std::string(64, 'a')},
      {"/api/channels", R"({"name":")" + std::string(65, 'a') + "\"}", 400,
       "channel name must be 1-64 characters", "", ""},
      {"/api/channels", R"({"name":"   "})", 400, "channel name must be 1-64 characters", "", ""},
      {"/api/channels", R"({"name":""})", 400, "channel name must be 1-64 characters", "", ""},
      {"/api/channels", R"({"name":"  Lobby  "})", 201, "", "name", "  Lobby  "},
      {"/api/channels", R"({"name":")" + euro30 + "\"}", 400,
       "channel name must be 1-64 characters", "", ""},
      {"/api/channels", R"({"name":"t","type":""})", 201, "", "type", "text"},
      {"/api/channels", R"({"name":"v","type":"voice"})", 201, "", "type", "voice"},
      {"/api/channels", R"({"name":"v","type":"Voice"})", 400, "type must be 'text' or 'voice'", "",
       ""},
      {"/api/channels", R"({"name":"","type":"Voice"})", 400,
       "channel name must be 1-64 characters", "", ""},  // the name is judged first
      {"/api/categories", R"({"name":"c"})", 201, "", "color", "#555555"},
      {"/api/categories", R"({"name":"c","color":""})", 201, "", "color", "#555555"},
      {"/api/categories", R"({"name":"c","color":"#ABCDEF"})", 201, "", "color", "#ABCDEF"},
      {"/api/categories", R"({"name":"c","color":"#abcdef"})", 201, "", "color", "#abcdef"},
      {"/api/categories", R"({"name":"c","color":"#abc"})", 400, "color must be hex #RRGGBB", "",
       ""},
      {"/api/categories", R"({"name":"c","color":"ABCDEF"})", 400, "color must be hex #RRGGBB", "",
       ""},
      {"/api/categories", R"({"name":"c","color":"#abcdefg"})", 400, "color must be hex #RRGGBB",
       "", ""},
      {"/api/categories", R"({"name":"c","color":"#abcdeg"})", 400, "color must be hex #RRGGBB", "",
       ""},
      {"/api/categories", R"({"name":")" + std::string(65, 'c') + "\"}", 400,
       "category name must be 1-64 characters", "", ""},
      {"/api/categories", R"({"name":" \t "})", 400, "category name must be 1-64 characters", "",
       ""},
  };
  for (const auto& c : cases) {
    auto r = call(*manager_, "POST", c.path, c.body);
    // Fatal, because the lines below read members that only an answer of the expected kind has.
    ASSERT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status != 201) {
      EXPECT_EQ(errorOf(r), c.error) << c.body;
      continue;
    }
    auto v = body(r);
    EXPECT_EQ(str(v, c.member.c_str()), c.stored) << c.body;
    // Stored as answered.
    auto back =
        call(*member_, "GET",
             c.path == "/api/channels" ? "/api/channels/" + str(v, "id") : "/api/categories");
    // The wanted value is serialized first, so it is searched for with its quotes and the spaces
    // around a name count. A channel is fetched by its id, while a category is looked for in the
    // text of the whole category list.
    EXPECT_NE(back.body.find(json::serialize(json::value(c.stored))), std::string::npos)
        << back.body;
  }

  // The same rules on change; an empty colour is refused there.
  const std::string ch = makeChannel("rules");
  const std::string cat = makeCategory("rules");
  // One row is accepted, the last one for the category; the others must leave the stored rows as
  // they were, which the two queries after the loop check.
  struct Change {
    std::string path, body;
    int status;
    std::string error;
  } changes[] = {
      {"/api/channels/" + ch, R"({"name":")" + std::string(65, 'a') + "\"}", 400,
       "channel name must be 1-64 characters"},
      {"/api/channels/" + ch, R"({"name":"  "})", 400, "channel name must be 1-64 characters"},
      {"/api/categories/" + cat, R"({"color":""})", 400, "color must be hex #RRGGBB"},
      {"/api/categories/" + cat, R"({"color":"#12345"})", 400, "color must be hex #RRGGBB"},
      {"/api/categories/" + cat, R"({"name":""})", 400, "category name must be 1-64 characters"},
      {"/api/categories/" + cat, R"({"name":" Ops ","color":"#00ff00","position":-4})", 200, ""},
  };
  for (const auto& c : changes) {
    auto r = call(*manager_, "PATCH", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(errorOf(r), c.error) << c.body;
    }
  }
  SqlFile db(server_->dbPath());
  // Columns come back joined by a bar. The blanks around Ops are kept and a negative position is
  // stored as sent.
  EXPECT_EQ(db.one("SELECT name, color, position FROM channel_categories WHERE id = '" + cat + "'"),
            " Ops |#00ff00|-4");
  // Both renames of the channel were refused, so it still has the name it was created with.
  EXPECT_EQ(db.one("SELECT name FROM channels WHERE id = '" + ch + "'"), "rules");
}

TEST_F(ChannelsTest, CategoryOfAChannel) {
  const std::string cat = makeCategory("group");
  auto created = call(*manager_, "POST", "/api/channels", R"({"name":"a","category_id":""})");
  ASSERT_EQ(created.status, 201);
  EXPECT_TRUE(body(created).at("category_id").is_null());
  // An empty category id on creation means no category. The raw text is searched as well, to pin
  // the member's written form.
  EXPECT_NE(created.body.find(R"("category_id":null)"), std::string::npos) << "always written";
  const std::string id = str(body(created), "id");

  auto unknown = call(*manager_, "POST", "/api/channels", R"({"name":"a","category_id":"nope"})");
  // The unknown category is a value in the body, not the target of the path, so the answer is 400
  // and not 404.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(errorOf(unknown), "category not found");

  SqlFile db(server_->dbPath());
  // Reads the stored column instead of relying on the PATCH answer. IFNULL turns a missing
  // category into the word NULL, which cannot be mistaken for an empty string stored by accident.
  auto categoryOf = [&] {
    return db.one("SELECT IFNULL(category_id, 'NULL') FROM channels WHERE id = '" + id + "'");
  };
  // The steps build on each other, all changing the same channel. The category is set, survives
  // null, absence and a refused id, is cleared by the empty string, and is set again together with
  // a position. Reordering them would change what each one proves.
  struct Step {
    std::string body;
    int status;
    std::string want;  // stored category afterwards
  } steps[] = {
      {R"({"category_id":")" + cat + "\"}", 200, cat},
      {R"({"category_id":null})", 200, cat},       // null: unchanged
      {R"({"topic":"still grouped"})", 200, cat},  // absent: unchanged
      {R"({"category_id":"nope"})", 400, cat},
      {R"({"category_id":""})", 200, "NULL"},  // empty: cleared
      {R"({"category_id":")" + cat + "\",\"position\":17}", 200, cat},
  };
  for (const auto& s : steps) {
    auto r = call(*manager_, "PATCH", "/api/channels/" + id, s.body);
    EXPECT_EQ(r.status, s.status) << s.body << ": " << r.body;
    EXPECT_EQ(categoryOf(), s.want) << s.body;
  }
  // The topic set in the third step has outlived the later changes, and the position comes from
  // the last one, so a PATCH leaves members it does not name alone.
  EXPECT_EQ(db.one("SELECT topic, position FROM channels WHERE id = '" + id + "'"),
            "still grouped|17");

  // Deleting the category leaves the channel without one, as the next list shows.
  ASSERT_EQ(call(*manager_, "DELETE", "/api/categories/" + cat).status, 200);
  // Kept in a variable so that the array stays alive during the loop.
  auto list = body(call(*member_, "GET", "/api/channels"));
  bool seen = false;
  for (const auto& c : list.as_array()) {
    if (str(c, "id") != id) continue;
    seen = true;
    EXPECT_TRUE(c.at("category_id").is_null());
  }
  // Without this flag a channel missing from the list would skip the check inside the loop and the
  // test would pass.
  EXPECT_TRUE(seen);
  EXPECT_EQ(db.audit("category.delete", cat), manager_->userID + R"(|category|{"name":"group"})");
  // Deleting a missing category is refused, unlike deleting a missing channel, which the next test
  // expects to succeed.
  EXPECT_EQ(call(*manager_, "DELETE", "/api/categories/" + cat).status, 404);
}

TEST_F(ChannelsTest, EventsAndAuditEntriesOfChanges) {
  // The listener must be connected before the first change, or its event could be missed. It
  // belongs to the member, so the test also shows that events reach a user who may not make
  // changes.
  auto ws = listen(*server_, *member_);
  auto created = call(*manager_, "POST", "/api/channels", R"({"name":"news","topic":"t"})");
  ASSERT_EQ(created.status, 201);
  const std::string id = str(body(created), "id");
  // The event is compared as text, so the order of its members must match the HTTP answer too.
  // Only the answer's trailing newline has to be removed.
  EXPECT_EQ(awaitPayload(*ws, "channel.create", strip(created.body)), strip(created.body))
      << "the event carries the answered channel";
  SqlFile db(server_->dbPath());
  // The type appears in the entry although the request did not send one: the default is recorded.
  EXPECT_EQ(db.audit("channel.create", id),
            manager_->userID + R"(|channel|{"name":"news","type":"text"})");

  auto updated = call(*manager_, "PATCH", "/api/channels/" + id, R"({"name":"news2"})");
  ASSERT_EQ(updated.status, 200);
  EXPECT_EQ(awaitPayload(*ws, "channel.update", strip(updated.body)), strip(updated.body));
  EXPECT_EQ(db.audit("channel.update", id), manager_->userID + R"(|channel|{"name":"news2"})");

  ASSERT_EQ(call(*manager_, "DELETE", "/api/channels/" + id).body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(awaitPayload(*ws, "channel.delete", R"({"id":")" + id + "\"}"),
            R"({"id":")" + id + "\"}");
  // The entry holds the name the channel had when it was deleted, after the rename, even though
  // the event above carries nothing but the id.
  EXPECT_EQ(db.audit("channel.delete", id), manager_->userID + R"(|channel|{"name":"news2"})");

  // Deleting a channel that does not exist still succeeds, with an empty name.
  EXPECT_EQ(call(*manager_, "DELETE", "/api/channels/ghost").status, 200);
  EXPECT_EQ(awaitPayload(*ws, "channel.delete", R"({"id":"ghost"})"), R"({"id":"ghost"})");
  EXPECT_EQ(db.audit("channel.delete", "ghost"), manager_->userID + R"(|channel|{"name":""})");

  auto cat = call(*manager_, "POST", "/api/categories", R"({"name":"ops"})");
  ASSERT_EQ(cat.status, 201);
  const std::string catID = str(body(cat), "id");
  EXPECT_EQ(awaitPayload(*ws, "category.create", strip(cat.body)), strip(cat.body));
  EXPECT_EQ(db.audit("category.create", catID), manager_->userID + R"(|category|{"name":"ops"})");
  auto catUpd = call(*manager_, "PATCH", "/api/categories/" + catID, R"({"position":3})");
  ASSERT_EQ(catUpd.status, 200);
  EXPECT_EQ(awaitPayload(*ws, "category.update", strip(catUpd.body)), strip(catUpd.body));
  // Only the existence of the entry is checked here, not its details.
  EXPECT_NE(db.audit("category.update", catID), "<none>");
  ASSERT_EQ(call(*manager_, "DELETE", "/api/categories/" + catID).status, 200);
  EXPECT_EQ(awaitPayload(*ws, "category.delete", R"({"id":")" + catID + "\"}"),
            R"({"id":")" + catID + "\"}");
}

// Reordering on a server of its own, so the whole list is known.
TEST(ChannelsReorder, ListedRowsTakeTheirIndexAndUnknownIdsChangeNothing) {
  TestServer srv(kConfig);
  Session owner = registerUser(srv, "owner");
  auto call = [&](const std::string& m, const std::string& p, const std::string& b = "") {
    return srv.request(m, p, b, bearer(owner));
  };
  // A new server already has a channel. It is removed because the loop below expects the first
  // created row to get position 0.
  auto general = list(call("GET", "/api/channels")).at(0);
  ASSERT_EQ(call("DELETE", "/api/channels/" + str(general, "id")).status, 200);

  // Channels and categories must behave alike, so the same steps run for both. The error prefix
  // ends just before the offending id.
  struct Family {
    std::string base, listKey, unknownError;
  } families[] = {
      {"/api/channels", "channel_ids", "channel not found: "},
      {"/api/categories", "category_ids", "category not found: "},
  };
  for (const auto& f : families) {
    std::map<std::string, std::string> id;
    for (const char* name : {"A", "B", "C"}) {
      auto r = call("POST", f.base, std::string(R"({"name":")") + name + "\"}");
      ASSERT_EQ(r.status, 201) << r.body;
      id[name] = str(body(r), "id");
      // The letter gives the expected position: A is 0, B is 1, C is 2.
      EXPECT_EQ(body(r).at("position").as_int64(), name[0] - 'A') << "next position";
    }
    // Writes the list in the order the server answers it, as name and position, so one comparison
    // covers both the sorting and the numbers.
    auto order = [&] {
      std::string out;
      for (const auto& x : list(call("GET", f.base)))
        out += str(x, "name") + std::to_string(x.at("position").as_int64()) + " ";
      return out;
    };

    // A new connection for each family. Late events from the creations above do no harm, because
    // the waits below pick out update events only.
    auto ws = listen(srv, owner);
    auto r = call("POST", f.base + "/reorder",
                  "{\"" + f.listKey + "\":[\"" + id["B"] + "\",\"" + id["A"] + "\"]}");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string answered;
    for (const auto& x : list(r))
      answered += str(x, "name") + std::to_string(x.at("position").as_int64()) + " ";
    // B and A are listed and take their index, so B goes from 1 to 0 and A from 0 to 1. C is not
    // listed and keeps 2.
    EXPECT_EQ(answered, "B0 A1 C2 ") << f.base;
    const std::string updateType = f.base == "/api/channels" ? "channel.update" : "category.update";
    auto first = ws->waitFor(updateType);
    auto second = ws->waitFor(updateType);
    ASSERT_TRUE(first && second) << f.base;
    // Events arrive in the order of the request's list, not in the order the rows were created.
    EXPECT_EQ(str(first->at("payload"), "name"), "B");
    EXPECT_EQ(str(second->at("payload"), "name"), "A");
    EXPECT_TRUE(ws->quiet(std::chrono::milliseconds(200), updateType)) << "one event per listed id";

    // C is valid and comes first, so applying ids one by one would have moved it to 0 before
    // reaching the unknown one. The refusal names just the first unknown id, and the unchanged
    // order shows that nothing was applied.
    auto bad = call("POST", f.base + "/reorder",
                    "{\"" + f.listKey + "\":[\"" + id["C"] + "\",\"nope1\",\"nope2\"]}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(errorOf(bad), f.unknownError + "nope1");
    EXPECT_EQ(order(), "B0 A1 C2 ") << "nothing moved";
  }
  SqlFile db(srv.dbPath());
  // The pattern covers both channel.update and category.update. Zero can be expected because this
  // server has seen no PATCH, which would have left such an entry.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM audit_log WHERE action LIKE '%.update'"), "0")
      << "reordering leaves no audit entry";
}

TEST_F(ChannelsTest, DeletingAChannelCascadesInTheDatabaseButKeepsFiles) {
  const std::string ch = makeChannel("doomed");
  const std::string keep = makeChannel("kept");
  // The file is placed by hand rather than uploaded. Creating the directory also succeeds when it
  // is already there.
  const auto uploads = server_->dir().path() / "data" / "uploads";
  std::filesystem::create_directories(uploads);
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // used. Its seven bytes match the size given in the attachment below.
  std::ofstream(uploads / "doomed-file.txt") << "payload";

  auto post = [&](const std::string& channel, const std::string& b) {
    auto r = call(*owner_, "POST", "/api/channels/" + channel + "/messages", b);
    EXPECT_EQ(r.status, 201) << r.body;
    return str(body(r), "id");
  };
  // The first message has an attachment and no text, the second gets a reaction, and the one in
  // the other channel is the control that has to survive.
  const std::string m1 = post(
      ch,
      R"({"content":"","attachments":[{"filename":"f.txt","url":"/api/uploads/doomed-file.txt","mime_type":"text/plain","size":7}]})");
  const std::string m2 = post(ch, R"({"content":"second"})");
  const std::string other = post(keep, R"({"content":"elsewhere"})");
  ASSERT_EQ(call(*member_, "PUT", "/api/messages/" + m2 + "/reactions", R"({"emoji":"x"})").status,
            200);
  ASSERT_EQ(
      call(*member_, "PUT", "/api/messages/" + other + "/reactions", R"({"emoji":"x"})").status,
      200);
  SqlFile db(server_->dbPath());
  db.exec("INSERT INTO webhooks (id, channel_id, name, token, creator_id) VALUES ('wh1', '" + ch +
          "', 'hook', 'tok-doomed', '" + owner_->userID + "')");
  // Attachments and reactions are counted by message ids noted beforehand, not through the
  // messages table. Otherwise rows left behind would drop out of the count together with their
  // messages.
  const std::string counts =
      "SELECT (SELECT COUNT(*) FROM messages WHERE channel_id = '" + ch +
      "'), (SELECT COUNT(*) FROM attachments WHERE message_id IN ('" + m1 + "','" + m2 +
      "')), (SELECT COUNT(*) FROM reactions WHERE message_id IN ('" + m1 + "','" + m2 +
      "')), (SELECT COUNT(*) FROM webhooks WHERE channel_id = '" + ch + "')";
  // Two messages, one attachment, one reaction and one webhook. Without this starting point the
  // zeros after the deletion could come from rows that never existed.
  ASSERT_EQ(db.one(counts), "2|1|1|1");

  ASSERT_EQ(call(*manager_, "DELETE", "/api/channels/" + ch).status, 200);
  EXPECT_EQ(db.one(counts), "0|0|0|0");
  EXPECT_TRUE(std::filesystem::exists(uploads / "doomed-file.txt")) << "files stay on disk";
  // The reaction in the other channel remains, so the deletion did not reach beyond its own
  // channel.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM reactions WHERE message_id = '" + other + "'"), "1");
  EXPECT_EQ(call(*member_, "GET", "/api/channels/" + ch).status, 404);
}

}  // namespace

// The channel list is answered from memory while nothing was written, and
// the guard's decision follows the remembered ban answer: every write shows
// at once, a ban included.
TEST(ChannelListFromMemory, FollowsEveryWriteAndTheBanOfTheCaller) {
  TestServer srv(kConfig);
  Session owner = registerUser(srv, "owner");
  Session member = registerUser(srv, "member");
  // A refused request gives a single entry such as "status 403", so comparing it with a list of
  // names fails with the reason visible.
  auto names = [&](const Session& who) {
    auto r = srv.get("/api/channels", bearer(who));
    std::vector<std::string> out;
    if (r.status != 200) return std::vector<std::string>{"status " + std::to_string(r.status)};
    for (const auto& c : list(r)) out.push_back(str(c, "name"));
    return out;
  };
  const auto before = names(member);
  EXPECT_EQ(names(member), before) << "asked again, from memory";

  auto made = srv.request("POST", "/api/channels", R"({"name":"fresh"})", bearer(owner));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = str(body(made), "id");
  auto after = before;
  after.push_back("fresh");
  // Asked twice after the write: the first answer must already contain the new channel, and the
  // repeat, with nothing written in between, must agree with it.
  EXPECT_EQ(names(member), after);
  EXPECT_EQ(names(member), after);
  ASSERT_EQ(
      srv.request("PATCH", "/api/channels/" + id, R"({"name":"renamed"})", bearer(owner)).status,
      200);
  // A rename keeps the channel's place at the end of the list; only the name changes.
  after.back() = "renamed";
  EXPECT_EQ(names(member), after);

  // Refusals are the guard's own, however the answer is found.
  for (int i = 0; i < 2; ++i) {
    // One added character spoils the token. The list was just read successfully with the proper
    // one, so a remembered answer must not get past the token check.
    auto r = srv.get("/api/channels", bearer(member.accessToken + "x"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(errorOf(r), "invalid or expired token");
  }
  ASSERT_EQ(
      srv.request("POST", "/api/bans", R"({"user_id":")" + member.userID + "\"}", bearer(owner))
          .status,
      201);
  // The token is the same one that worked before, so the refusal is 403 and not 401. It must hold
  // from the first request after the ban and again on the repeat.
  for (int i = 0; i < 2; ++i) {
    auto r = srv.get("/api/channels", bearer(member));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errorOf(r), "you are banned");
  }
  // The ban touches the member alone: the owner still gets the full list, with the rename in it.
  EXPECT_EQ(names(owner), after);
}
