// Storage through the real server: the owner's figures and limits, history
// trimming (exact at the boundary, pinned messages kept), the hourly job with
// its clean-up by size, the server file store's folders and files, and the
// gallery with its filters, search and lossless paging.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "auth_client.h"
#include "chat_support.h"
#include "files_support.h"
#include "harness.h"
#include "sql_file.h"
#include "ws_client.h"

using namespace zt;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Each server in these tests starts from this text, and the tests then create their accounts
// through registerUser straight after the start.
const char* kConfig = "[registration]\nopen = true\n";

// The value is returned by copy, so callers must store it, or the array taken from it, before
// looping over its elements. A body that is not JSON makes parse throw, which fails the test with
// an exception and not with a failed expectation.
json::value body(const HttpResponse& r) {
  return json::parse(r.body);
}
// The fallback text lets a comparison fail with a readable message when the answer succeeded or is
// an array. An empty or malformed body still throws in parse, and so does an "error" member that
// is not a string.
std::string errorOf(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string())
                                                          : "<no error>";
}
// An answer body without its trailing newline: the form of an event payload.
std::string strip(const std::string& b) {
  // At most one newline is removed. The empty check comes first because calling back() on an empty
  // string is undefined.
  return b.empty() || b.back() != '\n' ? b : b.substr(0, b.size() - 1);
}
// Waits until `cond` holds (background work), up to five seconds.
template <class F>
bool eventually(F cond) {
  // 250 rounds of 20 ms make the five seconds, not counting the time cond itself takes. The wait
  // ends the first time cond holds, so it does not prove that the state lasts; a test that needs
  // this must look again later. The last call after the loop covers a change made during the final
  // sleep.
  for (int i = 0; i < 250; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The whole suite shares one server, one database and three accounts, so what a test changes is
// still there for the next one. Tests therefore work in channels of their own, look for their own
// ids in shared lists, and put limits and roles back when they finish. A test that needs exact
// totals for the uploads folder starts its own server instead.
class StorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server has to exist before the three accounts, since registerUser works against it. The
    // owner is registered first.
    server_ = new TestServer(kConfig);
    owner_ = new Session(registerUser(*server_, "owner"));
    alice_ = new Session(registerUser(*server_, "alice"));
    reader_ = new Session(registerUser(*server_, "reader"));
    // Roles are written straight into the server's database file, beside the running server. The
    // row for 'everyone' is deleted as well, so that what reader may do does not come from that
    // role.
    SqlFile db(server_->dbPath());
    // reader holds a restricting role (ranked below the default one) that
    // may read but not upload.
    db.exec(
        "INSERT INTO roles (id, name, permissions, position) VALUES ('r-read', 'readers', 2, 1000);"
        "INSERT INTO user_roles (user_id, role_id) VALUES ('" +
        reader_->userID +
        "', 'r-read');"
        "DELETE FROM user_roles WHERE user_id = '" +
        reader_->userID + "' AND role_id = 'everyone';");
  }
  static void TearDownTestSuite() {
    // The sessions go before the server they were registered on, in the reverse of the order of
    // creation.
    delete reader_;
    delete alice_;
    delete owner_;
    delete server_;
  }

  static fs::path uploads() { return server_->dir().path() / "data" / "uploads"; }
  // The file is put in the folder directly, without an upload request and without any database
  // row. A test that needs a record inserts it separately.
  static void place(const std::string& name, size_t bytes) {
    server_->dir().write("data/uploads/" + name, std::string(bytes, 'x'));
  }
  static bool onDisk(const std::string& name) { return fs::exists(uploads() / name); }

  // A channel of its own for each test, so tests do not see each other's rows.
  static std::string channel(SqlFile& db, const std::string& id) {
    // The id also serves as the name, which is why the gallery test expects the same text for
    // channel_id and channel_name. The id is pasted into the SQL unescaped, so it must not contain
    // a single quote.
    db.exec("INSERT INTO channels (id, name) VALUES ('" + id + "', '" + id + "')");
    return id;
  }
  // A message at a given time, optionally pinned, with attachments stored
  // under the given names (placed on disk too).
  static void message(SqlFile& db, const std::string& id, const std::string& ch,
                      const std::string& at, bool pinned = false,
                      const std::vector<std::string>& files = {},
                      const std::string& mime = "image/png", const std::string& user = "") {
    // Inserting the row directly lets a test choose the id and the timestamp, which trimming and
    // paging depend on. An empty user stands for alice.
    db.exec(
        "INSERT INTO messages (id, channel_id, user_id, content, created_at, is_pinned) VALUES ('" +
        id + "', '" + ch + "', '" + (user.empty() ? alice_->userID : user) + "', 'hi', '" + at +
        "', " + (pinned ? "1" : "0") + ")");
    // Attachments are numbered in list order: files {"x.png", "y.png"} on message "m" get the ids
    // "m-a0" and "m-a1". The gallery tests build their expected lists from this pattern.
    int n = 0;
    for (const auto& f : files) {
      db.exec(
          "INSERT INTO attachments (id, message_id, filepath, filename, mime_type, size) VALUES "
          "('" +
          id + "-a" + std::to_string(n++) + "', '" + id + "', '" + f + "', 'name-" + f + "', '" +
          mime + "', 1)");
      // The file on disk has 10 bytes while the record says size 1, so a figure taken from the
      // record can be told from one measured on disk.
      place(f, 10);
    }
  }
  // Sorting is by id and not by time, so expected lists must be written in id order whatever the
  // timestamps are.
  static std::vector<std::string> ids(SqlFile& db, const std::string& ch) {
    return db.rows("SELECT id FROM messages WHERE channel_id = '" + ch + "' ORDER BY id");
  }
  // The default argument is evaluated at each call, so owner_ is read after SetUpTestSuite has
  // filled it. A successful change stays in force for the shared server until another request
  // replaces it.
  static HttpResponse patchStorage(const std::string& json, const Session& who = *owner_) {
    return server_->request("PATCH", "/api/server/storage", json, bearer(who));
  }

  static TestServer* server_;
  static Session* owner_;
  static Session* alice_;
  static Session* reader_;
};

// The pointers stay null until SetUpTestSuite runs, so nothing may use them while static objects
// are being initialised.
TestServer* StorageTest::server_ = nullptr;
Session* StorageTest::owner_ = nullptr;
Session* StorageTest::alice_ = nullptr;
Session* StorageTest::reader_ = nullptr;

// ---- accounting and limits ----

TEST_F(StorageTest, OwnerOnlyWhateverThePermissions) {
  // alice gets a role with permission value 1 at position 1, and must still be refused: the
  // storage settings depend on being the owner and not on a role.
  SqlFile db(server_->dbPath());
  db.exec("INSERT INTO roles (id, name, permissions, position) VALUES ('r-admin', 'admins', 1, 1)");
  db.exec("INSERT INTO user_roles (user_id, role_id) VALUES ('" + alice_->userID + "', 'r-admin')");
  // Inside the loop the name body means the request text and hides the helper function of the same
  // name. The call after the loop uses the function again.
  for (auto [method, body] : {std::pair{"GET", ""}, std::pair{"PATCH", "{\"max_mb\": 1}"}}) {
    auto r = server_->request(method, "/api/server/storage", body, bearer(*alice_));
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(errorOf(r), "owner only") << method;
  }
  // alice is shared with the other tests, so the role is taken from her again. The role row itself
  // stays, without a holder.
  db.exec("DELETE FROM user_roles WHERE role_id = 'r-admin'");
  // Reading 0 also shows that the refused PATCH with max_mb 1 changed nothing. This relies on
  // earlier tests leaving the size limit at 0.
  EXPECT_EQ(body(server_->get("/api/server/storage", bearer(*owner_))).at("max_mb").as_int64(), 0);
}

TEST_F(StorageTest, FiguresByClassFromPlacedFiles) {
  // The figures cover the whole uploads folder, so a server of its own keeps files placed by other
  // tests out of the sums.
  TestServer srv(kConfig);
  Session owner = registerUser(srv, "owner");
  const fs::path up = srv.dir().path() / "data" / "uploads";
  srv.dir().write("data/uploads/emoji_1.png", std::string(100, 'e'));
  srv.dir().write("data/uploads/emoji_2.gif", std::string(50, 'e'));
  srv.dir().write("data/uploads/server_icon.png", std::string(7, 'i'));
  srv.dir().write("data/uploads/server_icon", std::string(3, 'a'));  // no extension: attachment
  srv.dir().write("data/uploads/avatar_u1.png", std::string(20, 'v'));
  srv.dir().write("data/uploads/0190a.bin", std::string(1000, 'a'));
  // Unfinished uploads take disk like any file: counted as attachments.
  srv.dir().write("data/uploads/tmp/unfinished.part", std::string(5000, 't'));
  srv.dir().write("data/uploads/sub/deep.bin", std::string(4000, 'd'));  // not counted
  // A symlink counts as itself, never as what it points at.
  fs::create_symlink(up / "sub" / "deep.bin", up / "link.bin");
  // On POSIX systems the size of a symbolic link is the length of the path it stores. The link was
  // made with the full path of deep.bin, so that string's length is what it adds, and not the 4000
  // bytes of the target.
  const int64_t linkSize = static_cast<int64_t>((up / "sub" / "deep.bin").string().size());

  auto r = srv.get("/api/server/storage", bearer(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = body(r);
  EXPECT_EQ(v.at("emojis_bytes").as_int64(), 150);
  EXPECT_EQ(v.at("icon_bytes").as_int64(), 7);
  EXPECT_EQ(v.at("avatars_bytes").as_int64(), 20);
  // 3 bytes from the icon name without extension, 1000 from 0190a.bin and 5000 from the unfinished
  // upload make 6003, plus the link.
  EXPECT_EQ(v.at("attachments_bytes").as_int64(), 6003 + linkSize);
  // The four classes add up to the total: 6003 + 150 + 7 + 20 = 6180, plus the link.
  EXPECT_EQ(v.at("uploads_bytes").as_int64(), 6180 + linkSize);
  // Two emojis, two server_icon files, one avatar, 0190a.bin, the unfinished part and the link
  // make 8. The file in sub is left out here as it is in the byte sums.
  EXPECT_EQ(v.at("total_files").as_int64(), 8);
  // The file is measured after the answer arrived, so the check relies on the database file
  // keeping its size in between.
  EXPECT_EQ(v.at("db_bytes").as_int64(), static_cast<int64_t>(fs::file_size(srv.dbPath())));
  // Members in their declared order.
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, and parsing inserts members as they appear in
  // the text, so the keys show the order the server wrote.
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"db_bytes", "uploads_bytes", "attachments_bytes",
                                            "emojis_bytes", "icon_bytes", "avatars_bytes",
                                            "total_files", "max_mb", "channel_history_limit"}));
}

TEST_F(StorageTest, PatchAppliesWhatPrecedesTheFirstError) {
  // The rows run in order against the same server, and maxMB and limit are the settings expected
  // after each one, so a row can't be moved or removed alone. The first row stores 500 before -1
  // is refused, and 500 stays. The second is refused at max_mb, so its 7 is never stored. A null
  // member or a missing one leaves its setting as it was, and the last row sets both back to 0.
  struct Case {
    std::string body;
    int status;
    std::string answer;  // error text, or the whole answer
    int64_t maxMB, limit;
  } cases[] = {
      {"{\"max_mb\": 500, \"channel_history_limit\": -1}", 400,
       "channel_history_limit must be >= 0", 500, 0},
      {"{\"max_mb\": -1, \"channel_history_limit\": 7}", 400, "max_mb must be >= 0", 500, 0},
      {"{\"max_mb\": \"5\"}", 400, "invalid request body", 500, 0},
      {"{\"size\": 5}", 400, "invalid request body", 500, 0},
      {"{\"max_mb\": null}", 200, "{\"channel_history_limit\":0,\"max_mb\":500}\n", 500, 0},
      {"{}", 200, "{\"channel_history_limit\":0,\"max_mb\":500}\n", 500, 0},
      {"{\"max_mb\": 0, \"channel_history_limit\": 0}", 200,
       "{\"channel_history_limit\":0,\"max_mb\":0}\n", 0, 0},
  };
  SqlFile db(server_->dbPath());
  for (const auto& c : cases) {
    auto r = patchStorage(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Successful answers are compared whole, with member order and the final newline, while for
    // refusals just the error text counts.
    EXPECT_EQ(c.status == 200 ? r.body : errorOf(r), c.answer) << c.body;
    // The settings are read back through GET after each row, refused ones included, since a 400
    // may still have changed the first setting.
    auto info = body(server_->get("/api/server/storage", bearer(*owner_)));
    EXPECT_EQ(info.at("max_mb").as_int64(), c.maxMB) << c.body;
    EXPECT_EQ(info.at("channel_history_limit").as_int64(), c.limit) << c.body;
  }
  // Zero is stored as a value of its own; the rows are not removed from server_settings.
  EXPECT_EQ(db.one("SELECT value FROM server_settings WHERE key = 'storage_max_mb'"), "0");
  EXPECT_EQ(db.one("SELECT value FROM server_settings WHERE key = 'channel_history_limit'"), "0");
}

// ---- trimming ----

TEST_F(StorageTest, TrimKeepsTheNewestAndEveryPinnedMessage) {
  SqlFile db(server_->dbPath());
  // Limit 3 with the oldest pinned: m4, m5, m6 and m1 stay.
  std::string a = channel(db, "trim-a");
  message(db, "a1", a, "2024-01-01 00:00:01", true, {"a1.png"});
  message(db, "a2", a, "2024-01-01 00:00:02", false, {"a2.png", "a2b.png"});
  message(db, "a3", a, "2024-01-01 00:00:03", false, {"a3.png"});
  message(db, "a4", a, "2024-01-01 00:00:04");
  message(db, "a5", a, "2024-01-01 00:00:05");
  message(db, "a6", a, "2024-01-01 00:00:06", false, {"a6.png"});
  // Limit 3 with m4 pinned: m3, m4, m5 stay (the pin counts among the three).
  std::string b = channel(db, "trim-b");
  // The fourth message is the pinned one. If the limit counted only unpinned messages, b2 would
  // survive too and four rows would remain instead of three.
  for (int i = 1; i <= 5; ++i)
    message(db, "b" + std::to_string(i), b, "2024-01-01 00:00:0" + std::to_string(i), i == 4);

  ASSERT_EQ(patchStorage("{\"channel_history_limit\": 3}").status, 200);
  // The trimming runs in the background after the PATCH is answered, so the test waits for the row
  // counts of both channels first and then checks which rows are left.
  EXPECT_TRUE(eventually([&] { return ids(db, a).size() == 4 && ids(db, b).size() == 3; }));
  EXPECT_EQ(ids(db, a), (std::vector<std::string>{"a1", "a4", "a5", "a6"}));
  EXPECT_EQ(ids(db, b), (std::vector<std::string>{"b3", "b4", "b5"}));
  EXPECT_FALSE(onDisk("a2.png"));
  EXPECT_FALSE(onDisk("a2b.png"));
  EXPECT_FALSE(onDisk("a3.png"));
  // a1.png belongs to the pinned message and a6.png to one of the newest three, so both files stay
  // with their messages.
  EXPECT_TRUE(onDisk("a1.png"));
  EXPECT_TRUE(onDisk("a6.png"));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM attachments WHERE message_id IN ('a2', 'a3')"), "0");
  // The limit holds for every channel of the shared server. Left at 3, it would trim the messages
  // that later tests insert.
  ASSERT_EQ(patchStorage("{\"channel_history_limit\": 0}").status, 200);
}

TEST_F(StorageTest, TrimIsExactWithinOneSecond) {
  SqlFile db(server_->dbPath());
  std::string ch = channel(db, "trim-same");
  // Twelve messages in one second: the four greatest ids are the newest.
  for (int i = 10; i < 22; ++i) message(db, "s" + std::to_string(i), ch, "2024-02-02 10:00:00");
  // This one is older by a second and also has the smallest id, so it must go whichever of the two
  // is compared first. The ids all have two digits, which makes text order equal to number order.
  message(db, "s09", ch, "2024-02-02 09:59:59");
  ASSERT_EQ(patchStorage("{\"channel_history_limit\": 4}").status, 200);
  EXPECT_TRUE(eventually([&] { return ids(db, ch).size() == 4; }));
  // Time alone cannot choose among twelve equal timestamps, so the id has to decide: of s10 to s21
  // the greatest four remain. A cut that compared only timestamps would keep all twelve or none of
  // them.
  EXPECT_EQ(ids(db, ch), (std::vector<std::string>{"s18", "s19", "s20", "s21"}));
  ASSERT_EQ(patchStorage("{\"channel_history_limit\": 0}").status, 200);
}

TEST_F(StorageTest, TrimKeepsFilesOthersStillName) {
  SqlFile db(server_->dbPath());
  std::string ch = channel(db, "trim-shared");
  // Each of the three files has a different reason to outlive t1, and the statements below set up
  // the first two: a second attachment names shared.png and a storage record names only.png. The
  // third depends on nothing but its avatar_ prefix.
  message(db, "t1", ch, "2024-03-03 00:00:01", false, {"shared.png", "only.png", "avatar_x.png"});
  message(db, "t2", ch, "2024-03-03 00:00:02");
  // This channel holds a single message, so a limit of 1 leaves it alone and its claim on
  // shared.png lasts.
  message(db, "keep", channel(db, "trim-other"), "2024-03-03 00:00:03", false, {"shared.png"});
  db.exec(
      "INSERT INTO storage_files (id, name, filepath, mime_type, size, uploader_id) VALUES "
      "('sf-keep', 'kept', 'only.png', 'image/png', 10, '" +
      alice_->userID + "')");
  ASSERT_EQ(patchStorage("{\"channel_history_limit\": 1}").status, 200);
  EXPECT_TRUE(eventually([&] { return ids(db, ch).size() == 1; }));
  // Named by another channel's attachment, by a storage record, or a picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // These checks pass trivially while no clean-up has happened yet. Waiting for the row to vanish
  // is therefore not enough, and the pause gives a wrong removal time to show.
  EXPECT_TRUE(onDisk("shared.png"));
  EXPECT_TRUE(onDisk("only.png"));
  EXPECT_TRUE(onDisk("avatar_x.png"));
  ASSERT_EQ(patchStorage("{\"channel_history_limit\": 0}").status, 200);
  db.exec("DELETE FROM storage_files WHERE id = 'sf-keep'");
}

// ---- the file store ----

TEST_F(StorageTest, FolderRulesAndEvents) {
  // The socket is opened before the first request, so that the events of the requests below can
  // arrive on it.
  auto ws = listen(*server_, *alice_);
  auto post = [&](const std::string& b, const Session& who = *alice_) {
    return server_->request("POST", "/api/storage/folders", b, bearer(who));
  };
  // Exactly the longest permitted name. One more letter makes 101 characters and is refused in the
  // first case, while these 100 are accepted further down.
  const std::string n100(100, 'n');
  // An empty parent_id is looked up like any other id and gives 404. It does not mean the top
  // level; null does, as the first successful request below shows.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{\"name\": \"" + n100 + "n\"}", 400, "name must be 1-100 characters"},
      {"{\"name\": \"\"}", 400, "name must be 1-100 characters"},
      {"{\"name\": \"x\", \"parent_id\": \"\"}", 404, "parent folder not found"},
      {"{\"name\": \"x\", \"parent_id\": \"nope\"}", 404, "parent folder not found"},
      {"{\"name\": \"x\", \"extra\": 1}", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  EXPECT_EQ(errorOf(post("{\"name\": \"x\"}", *reader_)), "insufficient permissions");

  auto top = post("{\"name\": \"" + n100 + "\", \"parent_id\": null}");
  ASSERT_EQ(top.status, 201) << top.body;
  auto topV = body(top);
  EXPECT_TRUE(topV.at("parent_id").is_null());
  EXPECT_EQ(topV.at("creator_id").as_string(), alice_->userID);
  // The event carries the same text as the HTTP answer, byte for byte apart from the final
  // newline, so clients can treat both alike.
  EXPECT_EQ(awaitPayload(*ws, "storage.folder.create", strip(top.body)), strip(top.body));
  const std::string topID(topV.at("id").as_string());
  // Three spaces pass as a name: the length rule counts them and nothing is trimmed first.
  auto spaces = post("{\"name\": \"   \", \"parent_id\": \"" + topID + "\"}");
  ASSERT_EQ(spaces.status, 201);
  EXPECT_EQ(body(spaces).at("parent_id").as_string(), topID);

  // Children by parent; the reader may list.
  auto kids = server_->get("/api/storage/folders?parent_id=" + topID, bearer(*reader_));
  ASSERT_EQ(kids.status, 200);
  // The list repeats the object exactly as the create request answered it. Cutting the last
  // character drops the newline before the brackets are added.
  EXPECT_EQ(kids.body, "[" + spaces.body.substr(0, spaces.body.size() - 1) + "]\n");
  // An unknown parent gives an empty list with no error, unlike creating a folder below one.
  EXPECT_EQ(server_->get("/api/storage/folders?parent_id=unknown", bearer(*reader_)).body, "[]\n");

  auto rn = server_->request("PATCH", "/api/storage/folders/" + topID, "{\"name\": \"top\"}",
                             bearer(*alice_));
  EXPECT_EQ(rn.body, "{\"status\":\"ok\"}\n");
  // A folder cannot be renamed to an empty name, whereas the same body sent for a file is answered
  // with ok and ignored.
  EXPECT_EQ(errorOf(server_->request("PATCH", "/api/storage/folders/" + topID, "{\"name\": \"\"}",
                                     bearer(*alice_))),
            "name must be 1-100 characters");
  // The result is kept in a named array because the parsed value it comes from dies at the end of
  // this statement. Other tests may have left folders at the top level, so the test searches by id
  // and does not count.
  auto roots = body(server_->get("/api/storage/folders", bearer(*alice_))).as_array();
  bool renamed = false;
  for (const auto& f : roots) renamed |= f.at("id").as_string() == topID && f.at("name") == "top";
  EXPECT_TRUE(renamed);
  // The folder still contains the one named with spaces. Both are alice's, so she may delete the
  // tree without emptying it first.
  EXPECT_EQ(server_->request("DELETE", "/api/storage/folders/" + topID, "", bearer(*alice_)).status,
            200);
  EXPECT_EQ(awaitPayload(*ws, "storage.folder.delete", "{\"id\":\"" + topID + "\"}"),
            "{\"id\":\"" + topID + "\"}");
}

TEST_F(StorageTest, DeletingAFolderTreeRemovesOnlyItsOwnFiles) {
  SqlFile db(server_->dbPath());
  // The lambda returns a value, so it can use EXPECT but not ASSERT, which needs a function
  // returning void. If the request fails, the missing id then makes at() throw.
  auto mk = [&](const std::string& b) {
    auto r = server_->request("POST", "/api/storage/folders", b, bearer(*alice_));
    EXPECT_EQ(r.status, 201);
    return std::string(body(r).at("id").as_string());
  };
  std::string top = mk("{\"name\": \"tree\"}");
  std::string sub = mk("{\"name\": \"sub\", \"parent_id\": \"" + top + "\"}");
  // Record and file are created together without an upload, so that the stored name is known in
  // advance and can be checked on disk.
  auto file = [&](const std::string& id, const std::string& folder, const std::string& stored) {
    db.exec(
        "INSERT INTO storage_files (id, folder_id, name, filepath, mime_type, size, uploader_id) "
        "VALUES ('" +
        id + "', '" + folder + "', 'n-" + id + "', '" + stored + "', 'image/png', 10, '" +
        alice_->userID + "')");
    place(stored, 10);
  };
  file("f1", top, "tree1.png");
  file("f2", top, "tree2.png");
  file("f3", sub, "tree3.png");
  // A stored file that a message attachment also names stays on disk.
  message(db, "treeatt", channel(db, "tree-ch"), "2024-04-04 00:00:00", false, {"tree2.png"});

  auto r = server_->request("DELETE", "/api/storage/folders/" + top, "", bearer(*alice_));
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_FALSE(onDisk("tree1.png"));
  EXPECT_TRUE(onDisk("tree2.png"));
  // Only the files directly in the deleted folder go with it. tree3.png was in the subfolder: that
  // folder is deleted too, but its file survives and moves to the top level, as the listing below
  // confirms.
  EXPECT_TRUE(onDisk("tree3.png"));
  EXPECT_EQ(
      db.one("SELECT COUNT(*) FROM storage_folders WHERE id IN ('" + top + "', '" + sub + "')"),
      "0");
  // Without folder_id the request lists the files that are in no folder. f3 must be among them
  // now, and files of other tests may be as well.
  auto roots = body(server_->get("/api/storage/files", bearer(*alice_))).as_array();
  bool atRoot = false;
  for (const auto& f : roots)
    if (f.at("id") == "f3") {
      // The stored name reaches the client only inside the url; the filepath column must not
      // appear as a member of the answer.
      atRoot = f.at("folder_id").is_null() && f.at("url") == "/api/uploads/tree3.png" &&
               f.at("username") == "alice" && !f.as_object().contains("filepath");
    }
  EXPECT_TRUE(atRoot);
  // The record of f2 is gone although its file stays, because the attachment still needs the file
  // but not the record.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM storage_files WHERE id IN ('f1', 'f2')"), "0");
  // Unknown folders still answer ok.
  EXPECT_EQ(server_->request("DELETE", "/api/storage/folders/nope", "", bearer(*alice_)).status,
            200);
}

TEST_F(StorageTest, FileRenameMoveAndDelete) {
  SqlFile db(server_->dbPath());
  auto ws = listen(*server_, *alice_);
  std::string folder = std::string(
      body(server_->request("POST", "/api/storage/folders", "{\"name\": \"mv\"}", bearer(*alice_)))
          .at("id")
          .as_string());
  db.exec(
      "INSERT INTO storage_files (id, folder_id, name, filepath, mime_type, size, uploader_id) "
      "VALUES ('mvf', NULL, 'before.png', 'mvf.png', 'image/png', 10, '" +
      alice_->userID + "')");
  place("mvf.png", 10);
  auto patch = [&](const std::string& b) {
    return server_->request("PATCH", "/api/storage/files/mvf", b, bearer(*alice_));
  };
  // Columns are joined with a bar and an SQL null is shown as NULL, so a file at the top level
  // reads "before.png|NULL".
  auto row = [&] { return db.one("SELECT name, folder_id FROM storage_files WHERE id = 'mvf'"); };
  // An empty name is answered with ok and leaves the record unchanged.
  EXPECT_EQ(patch("{\"name\": \"\"}").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(row(), "before.png|NULL");
  EXPECT_EQ(patch("{\"name\": \"after.png\"}").status, 200);
  EXPECT_EQ(row(), "after.png|NULL");
  // One request either moves or renames. With move set to true the name is ignored, so the row
  // below keeps "after.png".
  EXPECT_EQ(
      patch("{\"name\": \"ignored\", \"move\": true, \"folder_id\": \"" + folder + "\"}").status,
      200);
  EXPECT_EQ(row(), "after.png|" + folder);
  auto inFolder = body(server_->get("/api/storage/files?folder_id=" + folder, bearer(*reader_)));
  ASSERT_EQ(inFolder.as_array().size(), 1u);
  // Moving without a folder_id puts the file back at the top level.
  EXPECT_EQ(patch("{\"move\": true}").status, 200);
  EXPECT_EQ(row(), "after.png|NULL");
  EXPECT_EQ(errorOf(patch("{\"move\": \"yes\"}")), "invalid request body");
  // Changing an unknown file still answers 200, whereas deleting one answers 404 at the end of
  // this test.
  EXPECT_EQ(
      server_->request("PATCH", "/api/storage/files/none", "{\"name\": \"x\"}", bearer(*alice_))
          .status,
      200);
  EXPECT_EQ(errorOf(server_->request("PATCH", "/api/storage/files/mvf", "{\"name\": \"x\"}",
                                     bearer(*reader_))),
            "insufficient permissions");

  auto del = server_->request("DELETE", "/api/storage/files/mvf", "", bearer(*alice_));
  EXPECT_EQ(del.body, "{\"status\":\"ok\"}\n");
  EXPECT_FALSE(onDisk("mvf.png"));
  // The event names only the id, since the record no longer exists when it is read.
  EXPECT_EQ(awaitPayload(*ws, "storage.file.delete", "{\"id\":\"mvf\"}"), "{\"id\":\"mvf\"}");
  auto again = server_->request("DELETE", "/api/storage/files/mvf", "", bearer(*alice_));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorOf(again), "file not found");
}

TEST_F(StorageTest, OthersFilesAndFoldersAreForModerators) {
  SqlFile db(server_->dbPath());
  Session bob = registerUser(*server_, "bob-store");
  Session mod = registerUser(*server_, "mod-store");
  // The permission value is three bits put together by the database: 4 | 256 | 2 = 262. The checks
  // at the end of the test show that this is enough to change what other users own.
  db.exec(
      "INSERT INTO roles (id, name, permissions, position) VALUES ('r-mod-store', 'mods', 4 | 256 "
      "| 2, 5);"
      "INSERT INTO user_roles (user_id, role_id) VALUES ('" +
      mod.userID + "', 'r-mod-store')");
  auto folderOf = [&](const Session& who, const std::string& b) {
    auto r = server_->request("POST", "/api/storage/folders", b, bearer(who));
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(body(r).at("id").as_string());
  };
  // The folder_id part is left out completely for an empty folder. The id in the answer is what
  // later requests use in their paths.
  auto upload = [&](const Session& who, const std::string& folder, const std::string& name) {
    std::vector<FormPart> parts;
    if (!folder.empty()) parts.emplace_back("folder_id", folder);
    parts.emplace_back("file", png(100), name);
    auto r = server_->request("POST", "/api/storage/files", multipartBody(parts), formHeaders(who));
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(body(r).at("id").as_string());
  };
  auto req = [&](const Session& who, const char* method, const std::string& target,
                 const std::string& b = "") {
    return server_->request(method, target, b, bearer(who));
  };
  const std::string aliceFolder = folderOf(*alice_, "{\"name\": \"alice's\"}");
  // The contents of alice's folder matter for the rest of the test: her own file, then bob's file
  // and bob's folder. The later steps take them out one at a time until she may delete it.
  const std::string aliceFile = upload(*alice_, aliceFolder, "alice.png");
  // bob puts a file of his into alice's folder, and a folder of his below it.
  const std::string bobInAlice = upload(bob, aliceFolder, "bob.png");
  const std::string bobSub =
      folderOf(bob, "{\"name\": \"bob's\", \"parent_id\": \"" + aliceFolder + "\"}");

  // bob can neither change alice's things nor, through her folder, his own.
  const std::pair<const char*, std::string> refused[] = {
      {"PATCH", "/api/storage/files/" + aliceFile},
      {"DELETE", "/api/storage/files/" + aliceFile},
      {"PATCH", "/api/storage/folders/" + aliceFolder},
      {"DELETE", "/api/storage/folders/" + aliceFolder},
  };
  // Four targets with two bodies make eight requests, and the answer is 403 for every one. The
  // body makes no difference, even where it would be meaningless, such as a move sent for a folder
  // or a body on a DELETE.
  for (const auto& [method, target] : refused) {
    for (const std::string b : {"{\"name\": \"mine now\"}", "{\"move\": true}"}) {
      auto r = req(bob, method, target, b);
      EXPECT_EQ(r.status, 403) << method << " " << target;
      EXPECT_EQ(errorOf(r), "insufficient permissions") << method << " " << target;
    }
  }
  // alice cannot delete her folder either while it holds bob's file and folder.
  auto mixed = req(*alice_, "DELETE", "/api/storage/folders/" + aliceFolder);
  EXPECT_EQ(mixed.status, 403);
  EXPECT_EQ(errorOf(mixed), "insufficient permissions");
  // The second column is 0 because folder_id is not null: the file kept its name and was not moved
  // to the top level.
  EXPECT_EQ(
      db.one("SELECT name, folder_id IS NULL FROM storage_files WHERE id = '" + aliceFile + "'"),
      "alice.png|0");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM storage_folders WHERE id IN ('" + aliceFolder + "', '" +
                   bobSub + "')"),
            "2");
  EXPECT_EQ(db.one("SELECT name FROM storage_folders WHERE id = '" + aliceFolder + "'"), "alice's");

  // Each uploader keeps every right over their own.
  EXPECT_EQ(req(bob, "PATCH", "/api/storage/files/" + bobInAlice, "{\"move\": true}").status, 200);
  // The move just before this also takes bob's file out of alice's folder. Together with the
  // moderator's deletion of bobSub, that is what lets alice delete the folder later.
  EXPECT_EQ(req(bob, "PATCH", "/api/storage/folders/" + bobSub, "{\"name\": \"renamed\"}").status,
            200);
  EXPECT_EQ(
      req(*alice_, "PATCH", "/api/storage/files/" + aliceFile, "{\"name\": \"a2.png\"}").status,
      200);
  // After this the folder holds nothing of alice's either, only bob's subfolder.
  EXPECT_EQ(req(*alice_, "DELETE", "/api/storage/files/" + aliceFile).body,
            "{\"status\":\"ok\"}\n");
  // A moderator changes anyone's: bob's folder inside alice's goes, then hers.
  EXPECT_EQ(
      req(mod, "PATCH", "/api/storage/files/" + bobInAlice, "{\"name\": \"tidy.png\"}").status,
      200);
  EXPECT_EQ(db.one("SELECT name FROM storage_files WHERE id = '" + bobInAlice + "'"), "tidy.png");
  // This has to come before alice's own attempt, since bob's folder inside hers would still block
  // it.
  EXPECT_EQ(req(mod, "DELETE", "/api/storage/folders/" + bobSub).status, 200);
  // With only her own left in it, alice deletes her folder herself.
  EXPECT_EQ(req(*alice_, "DELETE", "/api/storage/folders/" + aliceFolder).status, 200);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM storage_folders WHERE id IN ('" + aliceFolder + "', '" +
                   bobSub + "')"),
            "0");
  // The file survived the deletion of the folder because bob had moved it out, so there is still a
  // record for the moderator to delete.
  EXPECT_EQ(req(mod, "DELETE", "/api/storage/files/" + bobInAlice).status, 200);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM storage_files WHERE id = '" + bobInAlice + "'"), "0");
}

TEST_F(StorageTest, UploadStoresStreamsAndAnnounces) {
  auto ws = listen(*server_, *alice_);
  std::string folder = std::string(
      body(server_->request("POST", "/api/storage/folders", "{\"name\": \"up\"}", bearer(*alice_)))
          .at("id")
          .as_string());
  const std::string content = png(300000);
  auto r = server_->request(
      "POST", "/api/storage/files",
      multipartBody({{"folder_id", folder}, {"file", content, "Holiday.Photo.PNG"}}),
      formHeaders(*alice_));
  ASSERT_EQ(r.status, 201) << r.body;
  auto v = body(r);
  const std::string id(v.at("id").as_string());
  EXPECT_EQ(v.at("folder_id").as_string(), folder);
  EXPECT_EQ(v.at("name").as_string(), "Holiday.Photo.PNG");
  EXPECT_EQ(v.at("mime_type").as_string(), "image/png");
  EXPECT_EQ(v.at("size").as_int64(), 300000);
  // The stored name is the new id with the last extension of the uploaded name, letter case kept:
  // "Holiday.Photo.PNG" gives ".PNG". The full original name lives on only in the record.
  EXPECT_EQ(v.at("url").as_string(), "/api/uploads/" + id + ".PNG");
  EXPECT_EQ(v.at("uploader_id").as_string(), alice_->userID);
  EXPECT_EQ(v.at("username").as_string(), "alice");
  // Comparing the contents, and not just the size, shows that no part of the 300000 bytes was lost
  // or reordered on the way to disk.
  EXPECT_EQ(readFile(uploads() / (id + ".PNG")), content);
  EXPECT_EQ(awaitPayload(*ws, "storage.file.create", strip(r.body)), strip(r.body));
  auto listed = server_->get("/api/storage/files?folder_id=" + folder, bearer(*reader_));
  // Exactly one file is in the new folder, so the list must be the upload's answer in brackets.
  EXPECT_EQ(listed.body, "[" + strip(r.body) + "]\n");

  // The refusals come at different stages. A body that is not a form gets the same text as the 11
  // MiB file, 11 << 20 being 11534336 bytes. An unknown folder is noticed only when the record is
  // saved, hence the 500, and by then there may be a stored file that has to be removed again.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {multipartBody({{"file", "plain words\n", "notes.txt"}}), 400, "file type not allowed"},
      {multipartBody({{"other", "x"}}), 400, "missing file"},
      {"not a form", 400, "file too large"},
      {multipartBody({{"file", png(11 << 20), "big.png"}}), 400, "file too large"},
      {multipartBody({{"folder_id", "no-such-folder"}, {"file", png(100), "a.png"}}), 500,
       "failed to save file record"},
  };
  // Counted after the successful upload, so its file is part of the starting number. The iterator
  // does not descend: a subfolder counts as one entry.
  const size_t before = std::distance(fs::directory_iterator(uploads()), fs::directory_iterator());
  for (const auto& c : cases) {
    auto e = server_->request("POST", "/api/storage/files", c.body, formHeaders(*alice_));
    EXPECT_EQ(e.status, c.status) << c.error;
    EXPECT_EQ(errorOf(e), c.error);
  }
  // Nothing refused or unrecorded is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(uploads()), fs::directory_iterator()), before);
  EXPECT_EQ(
      errorOf(server_->request("POST", "/api/storage/files",
                               multipartBody({{"file", png(10), "a.png"}}), formHeaders(*reader_))),
      "insufficient permissions");
}

// ---- gallery ----

TEST_F(StorageTest, GalleryFiltersSearchAndLimit) {
  SqlFile db(server_->dbPath());
  // The messages are dated 2030, later than those of the other tests, so they come first in the
  // unfiltered gallery. With limit=100 they can't be pushed off the page by what other tests left
  // behind.
  std::string g1 = channel(db, "gal-1"), g2 = channel(db, "gal-2");
  message(db, "g-old", g1, "2030-01-01 00:00:01", false, {"g-old.png"}, "image/png");
  message(db, "g-vid", g2, "2030-01-01 00:00:02", false, {"g-Clip.MP4"}, "video/mp4");
  // The mixed-case type is deliberate test data: the image filter below must still find it, so the
  // comparison has to ignore case. It is also the one message here posted by the owner, for the
  // user_id filter.
  message(db, "g-img", g2, "2030-01-01 00:00:03", false, {"g-pic.jpg"}, "IMAGE/jpeg",
          owner_->userID);
  // The gallery shows every channel, so entries of other tests are skipped by their prefix.
  // Cutting five characters removes "name-" and leaves the name given to message().
  auto names = [&](const std::string& q) {
    auto r = server_->get("/api/gallery?" + q, bearer(*reader_));
    EXPECT_EQ(r.status, 200) << q;
    std::vector<std::string> out;
    // The array is stored before the loop because the value returned by body() would otherwise be
    // destroyed before the first element is read.
    json::array arr = body(r).as_array();
    for (const auto& it : arr) {
      std::string n(it.at("filename").as_string());
      if (n.rfind("name-g-", 0) == 0) out.push_back(n.substr(5));
    }
    return out;
  };
  EXPECT_EQ(names("limit=100"), (std::vector<std::string>{"g-pic.jpg", "g-Clip.MP4", "g-old.png"}));
  EXPECT_EQ(names("type=image&limit=100"), (std::vector<std::string>{"g-pic.jpg", "g-old.png"}));
  EXPECT_EQ(names("channel_id=gal-2"), (std::vector<std::string>{"g-pic.jpg", "g-Clip.MP4"}));
  EXPECT_EQ(names("user_id=" + owner_->userID), (std::vector<std::string>{"g-pic.jpg"}));
  // The cursor is a message id and excludes that message: in gal-2 only the older g-vid remains
  // before g-img.
  EXPECT_EQ(names("before=g-img&channel_id=gal-2"), (std::vector<std::string>{"g-Clip.MP4"}));
  // A cursor that matches no message gives an empty page and does not fall back to the first one.
  EXPECT_EQ(names("before=unknown"), std::vector<std::string>{});
  // Search ignores every other filter and lower-cases the term.
  EXPECT_EQ(names("search=CLIP&type=image&channel_id=gal-1"),
            (std::vector<std::string>{"g-Clip.MP4"}));

  auto r = server_->get("/api/gallery?channel_id=gal-2&limit=1", bearer(*reader_));
  auto item = body(r).as_array().at(0);
  // Comparing the serialized text fixes the order of the members too. The timestamp is stored with
  // a space but sent in the form with T and Z.
  EXPECT_EQ(json::serialize(item),
            "{\"id\":\"g-img-a0\",\"message_id\":\"g-img\",\"filename\":\"name-g-pic.jpg\","
            "\"mime_type\":\"IMAGE/jpeg\",\"size\":1,\"url\":\"/api/uploads/g-pic.jpg\","
            "\"channel_id\":\"gal-2\",\"channel_name\":\"gal-2\",\"user_id\":\"" +
                owner_->userID +
                "\",\"username\":\"owner\",\"created_at\":\"2030-01-01T00:00:03Z\"}");

  // limit 0, 101 and junk give 50.
  std::string many = channel(db, "gal-many");
  // 60 entries are more than the default page of 50, so a limit that was really applied as 101
  // would return 60 and be noticed.
  for (int i = 0; i < 60; ++i)
    message(db, "gm" + std::to_string(100 + i), many, "2029-01-01 00:00:00", false,
            {"gm" + std::to_string(i) + ".png"});
  // A limit above 100 falls back to 50 and is not cut down to 100.
  for (std::string l : {"0", "101", "x", "-3"}) {
    auto v = body(server_->get("/api/gallery?channel_id=gal-many&limit=" + l, bearer(*reader_)));
    EXPECT_EQ(v.as_array().size(), 50u) << l;
  }
}

TEST_F(StorageTest, GalleryPagingLosesNothingWithinOneSecond) {
  SqlFile db(server_->dbPath());
  std::string ch = channel(db, "gal-page");
  // 45 messages in one second, inserted in an order unlike their ids.
  std::vector<std::string> want;
  for (int i = 0; i < 45; ++i) {
    // The product is reduced modulo 1000 before 1000 is added: i = 1 gives gp1919 and i = 2 gives
    // gp1838. 7919 shares no factor with 1000, so the 45 ids are all different, and their equal
    // length makes text order match number order.
    std::string id = "gp" + std::to_string(1000 + i * 7919 % 1000);
    message(db, id, ch, "2028-05-05 12:00:00", false, {id + ".png"});
    want.push_back(id + "-a0");
  }
  std::sort(want.rbegin(), want.rend());  // newest first: greatest id first
  std::vector<std::string> seen;
  std::string before;
  // 45 items at 7 a page take seven pages, the last with 3 items, and the eighth request returns
  // nothing and ends the loop. The bound of 20 stops the test if the cursor ever failed to
  // advance.
  for (int page = 0; page < 20; ++page) {
    auto items = body(server_->get("/api/gallery?channel_id=gal-page&limit=7" +
                                       (before.empty() ? "" : "&before=" + before),
                                   bearer(*reader_)))
                     .as_array();
    if (items.empty()) break;
    for (const auto& it : items) seen.emplace_back(it.at("id").as_string());
    // The next page starts after the message of the last item shown. All messages share one
    // timestamp, so a cursor that compared only times would skip or repeat the rest.
    before = std::string(items.back().at("message_id").as_string());
  }
  // Comparing whole lists catches a lost item, a repeated one and a wrong order alike.
  EXPECT_EQ(seen, want);

  // Attachments of one message come in the order they were stored.
  message(db, "gp-multi", channel(db, "gal-multi"), "2028-05-05 12:00:00", false,
          {"m-z.png", "m-a.png", "m-k.png"});
  auto items = body(server_->get("/api/gallery?channel_id=gal-multi", bearer(*reader_))).as_array();
  std::vector<std::string> order;
  for (const auto& it : items) order.emplace_back(it.at("id").as_string());
  // The file names are not in alphabetical order, so sorting by name would give a1, a2, a0 and
  // fail here.
  EXPECT_EQ(order, (std::vector<std::string>{"gp-multi-a0", "gp-multi-a1", "gp-multi-a2"}));
}

TEST_F(StorageTest, GalleryPagesNeverSplitAMessage) {
  SqlFile db(server_->dbPath());
  std::string ch = channel(db, "gal-split");
  // Newest first: 2, 4, 1, 5 (more than a page) and 3 attachments; the
  // second message holds a video between its images.
  const std::vector<std::pair<std::string, std::vector<std::string>>> msgs = {
      {"gs5", {"gs5-0.png", "gs5-1.png"}},
      {"gs4", {"gs4-0.png", "gs4-1.mp4", "gs4-2.png", "gs4-3.png"}},
      {"gs3", {"gs3-0.png"}},
      {"gs2", {"gs2-0.png", "gs2-1.png", "gs2-2.png", "gs2-3.png", "gs2-4.png"}},
      {"gs1", {"gs1-0.png", "gs1-1.png", "gs1-2.png"}},
  };
  // Counting down from 9 makes the first message the newest, at second 09, and gs1 the oldest, at
  // second 05. The order of the list is thus the order in which the gallery shows it.
  int sec = 9;
  for (const auto& [id, files] : msgs) {
    message(db, id, ch, "2027-03-03 10:00:0" + std::to_string(sec--), false, files);
    for (size_t i = 0; i < files.size(); ++i) {
      // message() gives all files of one message the same type, so the video's type is corrected
      // afterwards through the attachment id.
      if (files[i].ends_with(".mp4"))
        db.exec("UPDATE attachments SET mime_type = 'video/mp4' WHERE id = '" + id + "-a" +
                std::to_string(i) + "'");
    }
  }
  // Follows the cursor to the end and returns both the ids in the order seen and the size of each
  // page. The sizes are needed because the ids alone would look right even if a message were split
  // between pages.
  auto walk = [&](const std::string& filter, int limit) {
    std::vector<std::string> seen;
    std::vector<size_t> sizes;
    std::string before;
    for (int page = 0; page < 20; ++page) {
      auto items =
          body(server_->get("/api/gallery?channel_id=gal-split&limit=" + std::to_string(limit) +
                                filter + (before.empty() ? "" : "&before=" + before),
                            bearer(*reader_)))
              .as_array();
      if (items.empty()) break;
      sizes.push_back(items.size());
      for (const auto& it : items) seen.emplace_back(it.at("id").as_string());
      // The cursor names a message and not an attachment. Had a page stopped in the middle of a
      // message, the rest of its attachments would never be shown, which is why pages must end
      // with a whole one.
      before = std::string(items.back().at("message_id").as_string());
    }
    return std::pair{seen, sizes};
  };
  // The full list has 2 + 4 + 1 + 5 + 3 = 15 entries, and the image list 14, without gs4-a1. The
  // video still takes up its number, so the images of gs4 are a0, a2 and a3.
  std::vector<std::string> all, images;
  for (const auto& [id, files] : msgs)
    for (size_t i = 0; i < files.size(); ++i) {
      all.push_back(id + "-a" + std::to_string(i));
      if (!files[i].ends_with(".mp4")) images.push_back(all.back());
    }

  // A page takes whole messages until it holds at least limit items, so it can be larger than the
  // limit. With limit 7 the first page is 2 + 4 + 1 = 7 and the second 5 + 3 = 8. With images only
  // and limit 3, gs4 counts 3 and not 4, which gives 2 + 3 = 5, then 1 + 5 = 6, then 3.
  struct Case {
    std::string filter;
    int limit;
    std::vector<std::string> want;
    std::vector<size_t> sizes;  // each page ends with a whole message
  } cases[] = {
      {"", 3, all, {6, 6, 3}},  // 2+4 | 1+5 | 3
      {"", 1, all, {2, 4, 1, 5, 3}},
      {"", 5, all, {6, 6, 3}},
      {"", 6, all, {6, 6, 3}},
      {"", 7, all, {7, 8}},
      {"&type=image", 3, images, {5, 6, 3}},  // the video is not counted
      {"", 100, all, {15}},
  };
  for (const auto& c : cases) {
    auto [seen, sizes] = walk(c.filter, c.limit);
    EXPECT_EQ(seen, c.want) << "limit " << c.limit << c.filter
                            << ": each attachment once, in order";
    EXPECT_EQ(sizes, c.sizes) << "limit " << c.limit << c.filter;
  }
}

// ---- permissions ----

TEST_F(StorageTest, ReadersListButDoNotChange) {
  for (auto [method, target] :
       {std::pair{"POST", "/api/storage/folders"}, std::pair{"PATCH", "/api/storage/folders/x"},
        std::pair{"DELETE", "/api/storage/folders/x"}, std::pair{"PATCH", "/api/storage/files/x"},
        std::pair{"DELETE", "/api/storage/files/x"}}) {
    // The id x does not exist, yet the answer is 403 and not 404 or ok: the permission is checked
    // before the record is looked up.
    auto r = server_->request(method, target, "{\"name\": \"x\"}", bearer(*reader_));
    EXPECT_EQ(r.status, 403) << method << " " << target;
    EXPECT_EQ(errorOf(r), "insufficient permissions") << method << " " << target;
  }
  SqlFile db(server_->dbPath());
  // Taking the last permission from the role affects the next request with the same session, so
  // reader does not have to log in again.
  db.exec("UPDATE roles SET permissions = 0 WHERE id = 'r-read'");
  for (std::string target : {"/api/storage/folders", "/api/storage/files", "/api/gallery"}) {
    auto r = server_->get(target, bearer(*reader_));
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(errorOf(r), "insufficient permissions") << target;
  }
  // reader and the role are shared by the suite, and other tests need this account to be able to
  // read.
  db.exec("UPDATE roles SET permissions = 2 WHERE id = 'r-read'");
}

// ---- the hourly job ----

TEST(StorageJob, RunsTrimmingAndSizeCleanUpWithTheLimitsOfEachTick) {
  ::setenv("ZERV_TEST_STORAGE_JOB_MS", "300", 1);
  // The variable sets the job's interval to 300 ms and has to be in place when the server starts.
  // It is removed straight afterwards so that servers started later do not pick it up.
  TestServer srv(kConfig);
  ::unsetenv("ZERV_TEST_STORAGE_JOB_MS");
  Session owner = registerUser(srv, "owner");
  SqlFile db(srv.dbPath());
  const fs::path up = srv.dir().path() / "data" / "uploads";
  // Limits set first; the rows come after, so only the job can bound them.
  ASSERT_EQ(srv.request("PATCH", "/api/server/storage",
                        "{\"max_mb\": 1, \"channel_history_limit\": 200}", bearer(owner))
                .status,
            200);
  // 150 messages, one 20 KiB attachment each (3 MiB), oldest first, put in
  // at once after their files; an avatar counts but is never removed, and
  // the oldest attachment's file is also a stored file, so it stays.
  std::string sql =
      "BEGIN; INSERT INTO channels (id, name) VALUES ('job', 'job');"
      "INSERT INTO storage_files (id, name, filepath, mime_type, size, uploader_id) "
      "VALUES ('sf', 'kept', 'j1000.bin', 'image/png', 20480, '" +
      owner.userID + "');";
  // Message i is dated i seconds after midnight, so i = 149 gets 00:02:29 and the id j1149. Time
  // order and id order agree, which lets the checks below use MIN(id) for the oldest message.
  for (int i = 0; i < 150; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-01-01 00:%02d:%02d", i / 60, i % 60);
    std::string id = "j" + std::to_string(1000 + i);
    sql += "INSERT INTO messages (id, channel_id, user_id, content, created_at) VALUES ('" + id +
           "', 'job', '" + owner.userID + "', 'x', '" + at + "');";
    sql +=
        "INSERT INTO attachments (id, message_id, filepath, filename, mime_type, size) VALUES ('" +
        id + "a', '" + id + "', '" + id + ".bin', 'f', 'image/png', 20480);";
    // The files are written before any row exists, and the rows are committed together afterwards.
    // A tick that falls in between therefore never sees a message whose file is still missing.
    srv.dir().write("data/uploads/" + id + ".bin", std::string(20480, 'a'));
  }
  srv.dir().write("data/uploads/avatar_" + owner.userID + ".png", std::string(1000, 'v'));
  db.exec(sql + "COMMIT;");

  // First passes: 100 oldest gone, then the rest fits (50 x 20 KiB < 1 MiB).
  auto count = [&] { return db.one("SELECT COUNT(*) FROM messages WHERE channel_id = 'job'"); };
  // The history limit of 200 does not touch 150 messages, so only the size limit of 1048576 bytes
  // is at work. After 100 deletions the folder holds 50 files of 20480 bytes, the kept j1000.bin
  // and the 1000-byte avatar: 1045480 bytes, which fits. With one message fewer deleted it would
  // be 1065960, still too much.
  EXPECT_TRUE(eventually([&] { return count() == "50"; })) << count();
  EXPECT_TRUE(srv.waitForLog("Storage size cleanup: deleted 100 messages with attachments"));
  // At 300 ms a tick, this covers at least two more passes, which must delete nothing now that the
  // folder fits.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(count(), "50");
  EXPECT_EQ(db.one("SELECT MIN(id) FROM messages WHERE channel_id = 'job'"), "j1100");
  EXPECT_FALSE(fs::exists(up / "j1001.bin"));
  EXPECT_FALSE(fs::exists(up / "j1099.bin"));
  EXPECT_TRUE(fs::exists(up / "j1100.bin"));
  // Its message was the oldest and is gone, but the storage record 'sf' still names the file.
  EXPECT_TRUE(fs::exists(up / "j1000.bin"));
  EXPECT_TRUE(fs::exists(up / ("avatar_" + owner.userID + ".png")));

  // A new history limit trims at once; with no size limit left, ticks trim only.
  ASSERT_EQ(srv.request("PATCH", "/api/server/storage", "{\"max_mb\": 0}", bearer(owner)).status,
            200);
  // The size limit was lifted in a request of its own before this one, so the drop from 50 to 20
  // messages can only come from the history limit.
  ASSERT_EQ(
      srv.request("PATCH", "/api/server/storage", "{\"channel_history_limit\": 20}", bearer(owner))
          .status,
      200);
  EXPECT_TRUE(eventually([&] { return count() == "20"; })) << count();
  // New messages beyond the limit are trimmed by the next tick alone.
  for (int i = 0; i < 5; ++i) {
    // The new messages are dated 2025, after all the existing ones, so trimming has to remove
    // older ones in their favour.
    std::string id = "k" + std::to_string(i);
    db.exec("INSERT INTO messages (id, channel_id, user_id, content, created_at) VALUES ('" + id +
            "', 'job', '" + owner.userID + "', 'x', '2025-01-01 00:00:0" + std::to_string(i) +
            "')");
  }
  EXPECT_EQ(count(), "25");
  EXPECT_TRUE(eventually([&] { return count() == "20"; })) << count();
  // The newest message survives the tick: the five that went were at the old end of the channel,
  // not the late arrivals.
  EXPECT_EQ(db.one("SELECT MAX(id) FROM messages WHERE channel_id = 'job' AND id LIKE 'k%'"), "k4");
}

}  // namespace
