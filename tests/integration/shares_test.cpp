// Shares through the real server: creating and listing shares, rights from
// the everyone-row and from personal rows, the per-owner limit, expiry, the
// file index with its filter and limits, and the transfer, upload and delete
// requests whose events reach the share's owner only.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "chat_support.h"
#include "harness.h"
#include "sql_file.h"
#include "ws_client.h"

using namespace zt;
namespace json = boost::json;

namespace {

// With registration open, the suite can register its four users without an invite code.
const char* kConfig = "[registration]\nopen = true\n";

// Throws when the body is no JSON, which fails the running test. Callers that loop over a part of
// the result keep it in a named value first.
json::value body(const HttpResponse& r) {
  return json::parse(r.body);
}
std::string str(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}
std::string errorOf(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v.is_object() && v.as_object().contains("error") ? str(v, "error") : "<no error>";
}
// Removes a single closing newline. HTTP answers end with one and event payloads do not, so both
// can be compared as text after this.
std::string strip(const std::string& b) {
  return b.empty() || b.back() != '\n' ? b : b.substr(0, b.size() - 1);
}
// Adds the surrounding quotes and escapes the content: the name a\b becomes "a\\b" in the request,
// which lets the tests send a backslash that is valid JSON.
std::string quoted(const std::string& s) {
  return json::serialize(json::value(s));
}
// A distinct 64-digit hexadecimal path hash.
std::string pathHash() {
  // Atomic because the race over the share limit calls this from eight threads. The first result
  // is 63 times "a" followed by "1". Hashes must not repeat, since a second share of one owner
  // with the same hash is refused.
  static std::atomic<int> n{0};
  std::string h = std::to_string(++n);
  return std::string(64 - h.size(), 'a') + h;
}
// One sync entry.
std::string entry(const std::string& path, const std::string& name, int64_t size,
                  bool isDir = false, const std::string& extra = "") {
  // `extra` is pasted in raw and must start with its own comma, as in ,"file_hash":"abc". The size
  // is signed so that a negative one can be sent too.
  return R"({"relative_path":)" + quoted(path) + R"(,"file_name":)" + quoted(name) +
         R"(,"file_size":)" + std::to_string(size) + R"(,"is_dir":)" + (isDir ? "true" : "false") +
         extra + "}";
}
// An empty list gives {"files":[]}, a valid sync that names no entries.
std::string files(const std::vector<std::string>& entries) {
  std::string out = R"({"files":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}
// The types of the events that arrive before the first of `until`.
std::vector<std::string> typesBefore(WsClient& ws, const std::string& until) {
  // Reading uses events up: those returned here, and the `until` event itself, cannot be awaited
  // on this socket afterwards. When the events end first, a marker naming the missing type closes
  // the list.
  std::vector<std::string> seen;
  while (auto ev = ws.readEvent()) {
    std::string type = str(*ev, "type");
    if (type == until) return seen;
    seen.push_back(type);
  }
  seen.push_back("<no " + until + ">");
  return seen;
}
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// One server and four users serve the whole suite, so shares left by one test are still there in
// the next. Tests therefore make their own shares and find them by id instead of relying on the
// length of a list. What alice leaves behind counts towards her fifty-share limit, so a test that
// makes many shares should use another user or clean up.
class SharesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer(kConfig);
    // Registered first, as the server's owner. The tests use this user to show that the role gives
    // no rights over other people's shares.
    owner_ = new Session(registerUser(*server_, "owner"));
    alice_ = new Session(registerUser(*server_, "alice"));
    bob_ = new Session(registerUser(*server_, "bob"));
    carol_ = new Session(registerUser(*server_, "carol"));
  }
  static void TearDownTestSuite() {
    // The sessions and the server are plain pointers owned by the suite, so they have to be
    // deleted here by hand.
    for (Session* s : {owner_, alice_, bob_, carol_}) delete s;
    delete server_;
  }

  HttpResponse call(const Session& who, const std::string& method, const std::string& path,
                    const std::string& b = "") {
    return server_->request(method, path, b, bearer(who));
  }
  // A new share of `who`; its id.
  std::string share(const Session& who, const std::string& name = "docs") {
    // The fresh hash keeps repeated calls apart even though they all use the same default name.
    auto r = call(who, "POST", "/api/shares",
                  R"({"path_hash":")" + pathHash() + R"(","display_name":)" + quoted(name) + "}");
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
    // void. After a failure the caller gets an empty id.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? str(body(r), "id") : "";
  }
  // Sends as alice, so `dir` must be one of her shares. The same request creates a row or changes
  // the grantee's existing one, and a body without grantee_id is about the everyone-row.
  HttpResponse grant(const std::string& dir, const std::string& grantBody) {
    return call(*alice_, "POST", "/api/shares/" + dir + "/permissions", grantBody);
  }
  // A bare member without braces; callers put it between "{" and their own members.
  std::string grantee(const Session& s) { return R"("grantee_id":")" + s.userID + "\""; }
  // The share as listed in the user's "accessible" list, or null.
  json::value accessible(const Session& who, const std::string& dir) {
    auto r = call(who, "GET", "/api/shares");
    EXPECT_EQ(r.status, 200) << r.body;
    // The parsed list needs a name: looping directly over a part of body(r) would, before C++23,
    // read from a temporary that is already destroyed.
    json::value all = body(r);
    for (const auto& d : all.at("accessible").as_array())
      if (str(d, "id") == dir) return d;
    // Becomes a JSON null, so callers can tell "not listed" from a share with is_null() or
    // is_object().
    return nullptr;
  }
  // This request has an effect of its own: listing one's shares switches off those that have
  // expired. Use isActiveInDB to look at the flag without touching it.
  json::value own(const Session& who, const std::string& dir) {
    auto r = call(who, "GET", "/api/shares");
    EXPECT_EQ(r.status, 200) << r.body;
    json::value all = body(r);
    for (const auto& d : all.at("own").as_array())
      if (str(d, "id") == dir) return d;
    return nullptr;
  }
  // Asks as alice, because the rows are shown to the share's owner alone.
  json::array permissions(const std::string& dir) {
    auto r = call(*alice_, "GET", "/api/shares/" + dir + "/permissions");
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r).as_array();
  }
  // The row for everyone is the one whose grantee_id is null. The result is empty once that row
  // has been deleted.
  std::string everyoneRowID(const std::string& dir) {
    for (const auto& p : permissions(dir))
      if (p.at("grantee_id").is_null()) return str(p, "id");
    return "";
  }
  // A successful sync replaces the share's index, and even an unchanged entry gets a new id. A
  // refused one leaves the old index in place.
  HttpResponse sync(const std::string& dir, const std::string& b) {
    return call(*alice_, "POST", "/api/shares/" + dir + "/files/sync", b);
  }
  // Names listed in a folder, in the order answered.
  std::vector<std::string> names(const Session& who, const std::string& dir,
                                 const std::string& query) {
    // `query` is appended as it stands and brings its own "?". An empty one lists the root folder.
    auto r = call(who, "GET", "/api/shares/" + dir + "/files" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<std::string> out;
    // An error answer is an object, not an array, so going on would throw on top of the failure
    // already reported.
    if (r.status != 200) return out;
    json::value all = body(r);
    for (const auto& e : all.as_array()) out.push_back(str(e, "file_name"));
    return out;
  }
  // Searches one folder, the root unless told otherwise. The id is good until the next successful
  // sync, so fetch it after that.
  std::string fileID(const std::string& dir, const std::string& name,
                     const std::string& path = "/") {
    auto r = call(*alice_, "GET", "/api/shares/" + dir + "/files?path=" + path);
    json::value all = body(r);
    for (const auto& e : all.as_array())
      if (str(e, "file_name") == name) return str(e, "id");
    return "";
  }
  void setExpired(const std::string& dir) {
    SqlFile db(server_->dbPath());
    // The API takes the expiry as whole hours, so a past date has to be written into the table
    // directly. Setting is_active back to 1 matters as much: without it, the 0 left by an earlier
    // check would make the next one seem to work.
    db.exec(
        "UPDATE shared_directories SET expires_at = '2001-01-01 00:00:00 +0000 UTC', "
        "is_active = 1 WHERE id = '" +
        dir + "'");
  }
  std::string isActiveInDB(const std::string& dir) {
    // Reads the column itself, because asking for the owner's list would switch off an expired
    // share and so change what is being measured.
    SqlFile db(server_->dbPath());
    auto rows = db.rows("SELECT is_active FROM shared_directories WHERE id = '" + dir + "'");
    return rows.empty() ? "<none>" : rows[0];
  }

  static TestServer* server_;
  // Static because SetUpTestSuite runs once, without a fixture object, while GoogleTest makes a
  // new object for each test.
  static Session *owner_, *alice_, *bob_, *carol_;
};

TestServer* SharesTest::server_ = nullptr;
Session* SharesTest::owner_ = nullptr;
Session* SharesTest::alice_ = nullptr;
Session* SharesTest::bob_ = nullptr;
Session* SharesTest::carol_ = nullptr;

// ---- shares ----

TEST_F(SharesTest, CreateChecksTheBodyInOrder) {
  const std::string hash = pathHash();
  // Some bodies break two rules, and the message shows which is checked first. The hash "zz" with
  // a name of 129 bytes is answered for the name, so the name's length comes before the hash. 63
  // digits fail on length; 63 digits plus "g" have the right length and fail on the digit.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "invalid request body"},
      {R"({"path_hash":")" + hash + R"(","display_name":"x","extra":1})", 400,
       "invalid request body"},
      {R"({"path_hash":"","display_name":"x"})", 400, "path_hash and display_name are required"},
      {R"({"path_hash":")" + hash + R"(","display_name":""})", 400,
       "path_hash and display_name are required"},
      {R"({"path_hash":"zz","display_name":")" + std::string(129, 'n') + "\"}", 400,
       "display_name too long"},
      {R"({"path_hash":")" + hash.substr(1) + R"(","display_name":"x"})", 400,
       "path_hash must be 64 hex characters"},
      {R"({"path_hash":")" + hash.substr(1) + R"(g","display_name":"x"})", 400,
       "path_hash must be valid hex"},
  };
  for (const auto& c : cases) {
    auto r = call(*alice_, "POST", "/api/shares", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }

  // Upper-case hexadecimal and a 128-byte name pass; the hash is stored as sent.
  std::string upper = "ABCDEF" + hash.substr(6);
  auto ok =
      call(*alice_, "POST", "/api/shares",
           R"({"path_hash":")" + upper + R"(","display_name":")" + std::string(128, 'n') + "\"}");
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(str(body(ok), "path_hash"), upper);
  // The same directory twice.
  auto again = call(*alice_, "POST", "/api/shares",
                    R"({"path_hash":")" + upper + R"(","display_name":"again"})");
  // The repeated hash gets past the checks of the body and fails on creation, hence the 500 with a
  // general message instead of a 400.
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(errorOf(again), "failed to create share");
}

TEST_F(SharesTest, NewShareIsAnnouncedAndReadableByEveryMember) {
  // Bob listens from before the request, and he is not the owner, so receiving the event shows
  // that it goes out to other members.
  auto bobWs = listen(*server_, *bob_);
  auto r = call(*alice_, "POST", "/api/shares",
                R"({"path_hash":")" + pathHash() + R"(","display_name":"Photos"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto d = body(r);
  const std::string id = str(d, "id");
  EXPECT_EQ(str(d, "owner_id"), alice_->userID);
  EXPECT_EQ(str(d, "owner_name"), "alice");
  EXPECT_EQ(d.at("is_active"), json::value(true));
  EXPECT_EQ(d.at("max_file_size_mb"), json::value(0));
  // An unset expiry is left out of the answer instead of being sent as null, and the rights are
  // left out because the owner is asking.
  EXPECT_FALSE(d.as_object().contains("expires_at"));
  EXPECT_FALSE(d.as_object().contains("can_write"));
  // The payload must match the HTTP answer character for character, apart from the newline that
  // strip removes.
  EXPECT_EQ(awaitPayload(*bobWs, "share.registered", strip(r.body)), strip(r.body));

  auto listed = accessible(*bob_, id);
  ASSERT_TRUE(listed.is_object()) << "not in bob's accessible list";
  // A right that is not held is left out, so a missing can_write is how a read-only share looks in
  // this list.
  EXPECT_FALSE(listed.as_object().contains("can_write"));
  EXPECT_FALSE(listed.as_object().contains("can_delete"));
  EXPECT_TRUE(own(*alice_, id).is_object());
  EXPECT_TRUE(accessible(*alice_, id).is_null()) << "own shares are not in accessible";

  // Readers see the share; only its owner sees the rights.
  auto asBob = call(*bob_, "GET", "/api/shares/" + id);
  ASSERT_EQ(asBob.status, 200) << asBob.body;
  EXPECT_FALSE(body(asBob).as_object().contains("permissions"));
  auto asAlice = call(*alice_, "GET", "/api/shares/" + id);
  auto perms = body(asAlice).at("permissions").as_array();
  // Creating a share also creates its first row, which lets everyone read. That is why bob could
  // see it without a grant.
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_TRUE(perms[0].at("grantee_id").is_null());
  EXPECT_EQ(perms[0].at("can_read"), json::value(true));
  EXPECT_EQ(perms[0].at("can_write"), json::value(false));
  EXPECT_FALSE(perms[0].as_object().contains("grantee_name"));
}

TEST_F(SharesTest, OwnerOnlyRoutesRefuseOthersAndUnknownShares) {
  std::string id = share(*alice_);
  // Has the form of an id but belongs to no share, so the 404 comes from the lookup.
  const std::string missing = "/api/shares/00000000-0000-7000-8000-000000000000";
  // The row "x" does not exist and most bodies are empty objects, yet each refusal is about
  // ownership: that check must come before the row is looked up or the body judged.
  struct Case {
    std::string method, path, body, error;
  } cases[] = {
      {"PATCH", "", "{}", "only owner can update"},
      {"DELETE", "", "", "only owner can delete"},
      {"GET", "/stats", "", "only owner can view stats"},
      {"GET", "/permissions", "", "only owner can view permissions"},
      {"POST", "/permissions", "{}", "only owner can manage permissions"},
      {"PATCH", "/permissions/x", "{}", "only owner can manage permissions"},
      {"DELETE", "/permissions/x", "", "only owner can manage permissions"},
      {"POST", "/files/sync", "{}", "only owner can sync files"},
  };
  for (const auto& c : cases) {
    auto r = call(*bob_, c.method, "/api/shares/" + id + c.path, c.body);
    EXPECT_EQ(r.status, 403) << c.method << c.path;
    EXPECT_EQ(errorOf(r), c.error) << c.method << c.path;
    // The server owner has no special rights over other people's shares.
    auto o = call(*owner_, c.method, "/api/shares/" + id + c.path, c.body);
    EXPECT_EQ(o.status, 403) << c.method << c.path;
    // Alice sends this, who owns shares but not this one. An unknown share is answered with 404
    // before the question of ownership comes up.
    auto m = call(*alice_, c.method, missing + c.path, c.body);
    EXPECT_EQ(m.status, 404) << c.method << c.path;
    EXPECT_EQ(errorOf(m), "share not found") << c.method << c.path;
  }
  // These routes are not limited to the owner, so they are checked for the unknown share alone.
  // The body "{}" lacks the file_id or file_name the requests need, but the missing share is
  // reported first.
  for (std::string route : {"", "/files", "/transfer/request", "/upload/request"}) {
    auto m =
        call(*alice_, route == "/files" || route.empty() ? "GET" : "POST", missing + route, "{}");
    EXPECT_EQ(m.status, 404) << route;
    EXPECT_EQ(errorOf(m), "share not found") << route;
  }
}

TEST_F(SharesTest, UpdateChangesOnlyWhatIsSentAndSetsExpiry) {
  std::string id = share(*alice_, "before");
  auto bobWs = listen(*server_, *bob_);
  // Each member has its own rule here: an empty display_name is ignored, while the negative size
  // limit is stored as sent.
  auto r = call(*alice_, "PATCH", "/api/shares/" + id,
                R"({"display_name":"","is_active":false,"max_file_size_mb":-3,)"
                R"("storage_quota_mb":7,"max_files_count":0,"expiry_hours":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = body(r);
  EXPECT_EQ(str(d, "display_name"), "before");
  EXPECT_EQ(d.at("is_active"), json::value(false));
  EXPECT_EQ(d.at("max_file_size_mb"), json::value(-3));
  EXPECT_EQ(d.at("storage_quota_mb"), json::value(7));
  ASSERT_TRUE(d.as_object().contains("expires_at"));
  // Kept as text so that the later rename can be checked for leaving the very same moment in
  // place.
  auto expires = str(d, "expires_at");
  EXPECT_EQ(awaitPayload(*bobWs, "share.updated", strip(r.body)), strip(r.body));

  auto renamed = call(*alice_, "PATCH", "/api/shares/" + id, R"({"display_name":"after"})");
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(str(body(renamed), "display_name"), "after");
  EXPECT_EQ(str(body(renamed), "expires_at"), expires) << "absent members leave the expiry";

  // Zero removes the expiry, unlike leaving the member out, which keeps it.
  auto cleared = call(*alice_, "PATCH", "/api/shares/" + id, R"({"expiry_hours":0})");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_FALSE(body(cleared).as_object().contains("expires_at"));

  auto tooLong = call(*alice_, "PATCH", "/api/shares/" + id,
                      R"({"display_name":")" + std::string(129, 'x') + "\"}");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(errorOf(tooLong), "display_name too long");
  // The number is sent as a string, and the body is refused for its type without any conversion.
  auto bad = call(*alice_, "PATCH", "/api/shares/" + id, R"({"expiry_hours":"1"})");
  EXPECT_EQ(errorOf(bad), "invalid request body");
}

TEST_F(SharesTest, ExpiryHoursSetsTheMomentOneHourAhead) {
  std::string id = share(*alice_);
  ASSERT_EQ(call(*alice_, "PATCH", "/api/shares/" + id, R"({"expiry_hours":1})").status, 200);
  SqlFile db(server_->dbPath());
  // Stored in the long form; one hour ahead of the database's clock, within a minute.
  auto rows = db.rows(
      "SELECT abs(strftime('%s', substr(expires_at, 1, 19)) - strftime('%s', 'now') - 3600) < 60 "
      "FROM shared_directories WHERE id = '" +
      id + "'");
  // SQLite's date functions cannot read the " +0000 UTC" at the end of the stored value, so the
  // query takes the first 19 characters, "YYYY-MM-DD HH:MM:SS".
  ASSERT_EQ(rows.size(), 1u);
  // SQLite gives 1 for a true comparison, which arrives here as text. An empty expires_at would
  // make the result NULL and fail this check.
  EXPECT_EQ(rows[0], "1");
}

TEST_F(SharesTest, DeleteAnnouncesAndRemovesEverything) {
  std::string id = share(*alice_);
  // Without an entry in the index, the count of zero at the end would hold even if deleting a
  // share left its files behind.
  ASSERT_EQ(sync(id, files({entry("/", "a", 1)})).status, 200);
  auto bobWs = listen(*server_, *bob_);
  auto r = call(*alice_, "DELETE", "/api/shares/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(strip(r.body), R"({"status":"ok"})");
  const std::string payload = R"({"id":")" + id + R"(","owner_id":")" + alice_->userID + "\"}";
  // Just the two ids are sent, in contrast to share.registered and share.updated, which carry the
  // full share.
  EXPECT_EQ(awaitPayload(*bobWs, "share.unregistered", payload), payload);
  EXPECT_EQ(call(*alice_, "GET", "/api/shares/" + id).status, 404);
  // The API answers 404 for the share by now, so leftover rows can be found in the database alone.
  SqlFile db(server_->dbPath());
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM share_permissions WHERE directory_id = '" + id + "'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM shared_file_cache WHERE directory_id = '" + id + "'"),
            std::vector<std::string>{"0"});
}

// ---- rights ----

TEST_F(SharesTest, BlockingOneUserKeepsOthersReadingThroughTheEveryoneRow) {
  std::string id = share(*alice_);
  auto bobWs = listen(*server_, *bob_);
  // Read is granted and blocked in the same row to show that the block wins.
  auto r = grant(id, "{" + grantee(*bob_) + R"(,"can_read":true,"is_blocked":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The event names the share but neither the person nor the new rights; those have to be asked
  // for again.
  const std::string payload = R"({"directory_id":")" + id + "\"}";
  EXPECT_EQ(awaitPayload(*bobWs, "share.permission_changed", payload), payload);
  // The answer is the share's rows: everyone first, then bob's with his name.
  auto rows = body(r).as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].at("grantee_id").is_null());
  EXPECT_EQ(str(rows[1], "grantee_name"), "bob");
  EXPECT_EQ(rows[1].at("is_blocked"), json::value(true));

  // Bob's own row now decides for him and hides the share. Carol has no row of her own, so she
  // still falls back on the everyone-row.
  EXPECT_TRUE(accessible(*bob_, id).is_null());
  auto asBob = call(*bob_, "GET", "/api/shares/" + id);
  EXPECT_EQ(asBob.status, 403);
  EXPECT_EQ(errorOf(asBob), "no access");
  auto bobFiles = call(*bob_, "GET", "/api/shares/" + id + "/files");
  EXPECT_EQ(errorOf(bobFiles), "no access");
  EXPECT_TRUE(accessible(*carol_, id).is_object());
  EXPECT_EQ(call(*carol_, "GET", "/api/shares/" + id).status, 200);
}

TEST_F(SharesTest, WriteImpliesReadAndDeleteAloneGivesNothing) {
  std::string id = share(*alice_);
  ASSERT_EQ(grant(id, "{" + grantee(*bob_) + R"(,"can_write":true})").status, 200);
  ASSERT_EQ(grant(id, "{" + grantee(*carol_) + R"(,"can_delete":true})").status, 200);
  for (const auto& p : permissions(id)) {
    // The row every share starts with is not under test here.
    if (p.at("grantee_id").is_null()) continue;
    // The flag serves as the expected value of all three rights. Bob was sent can_write alone and
    // gets read, write and delete. Carol was sent can_delete alone and ends up with none, not even
    // delete.
    bool isBob = str(p, "grantee_id") == bob_->userID;
    EXPECT_EQ(p.at("can_read"), json::value(isBob)) << p;
    EXPECT_EQ(p.at("can_write"), json::value(isBob)) << p;
    EXPECT_EQ(p.at("can_delete"), json::value(isBob)) << p;
  }
  auto b = accessible(*bob_, id);
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(b.at("can_write"), json::value(true));
  EXPECT_EQ(b.at("can_delete"), json::value(true));
  // Carol's own row decides, and it grants no read: the share is hidden from her.
  EXPECT_TRUE(accessible(*carol_, id).is_null());
  EXPECT_EQ(call(*carol_, "GET", "/api/shares/" + id).status, 403);
}

TEST_F(SharesTest, DeletingTheEveryoneRowLeavesOnlyPersonalReaders) {
  std::string id = share(*alice_);
  // Bob needs his own row before the everyone-row goes, as afterwards nothing else lets him read.
  ASSERT_EQ(grant(id, "{" + grantee(*bob_) + R"(,"can_read":true})").status, 200);
  std::string everyone = everyoneRowID(id);
  // Stop here on an empty id: the request below would otherwise go to a path without a row id.
  ASSERT_FALSE(everyone.empty());
  auto r = call(*alice_, "DELETE", "/api/shares/" + id + "/permissions/" + everyone);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(accessible(*bob_, id).is_object());
  EXPECT_TRUE(accessible(*carol_, id).is_null());
  EXPECT_EQ(call(*carol_, "GET", "/api/shares/" + id).status, 403);
  EXPECT_EQ(call(*bob_, "GET", "/api/shares/" + id).status, 200);
}

TEST_F(SharesTest, EveryoneRowStaysSingleAndKeepsItsIdWhenChanged) {
  std::string id = share(*alice_);
  const std::string first = everyoneRowID(id);
  // A null grantee_id means the everyone-row. The grant changes the row that came with the share
  // instead of adding a second one, so its id must stay the same.
  auto again = grant(id, R"({"grantee_id":null,"can_write":true})");
  ASSERT_EQ(again.status, 200) << again.body;
  auto rows = permissions(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(str(rows[0], "id"), first);
  EXPECT_EQ(rows[0].at("can_write"), json::value(true));

  // can_delete is sent as true together with can_write false, and comes back false: delete does
  // not stand without write.
  auto patched = call(*alice_, "PATCH", "/api/shares/" + id + "/permissions/" + first,
                      R"({"can_write":false,"can_read":false,"can_delete":true})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto p = body(patched);
  EXPECT_EQ(str(p, "id"), first);
  EXPECT_EQ(p.at("can_read"), json::value(false));
  EXPECT_EQ(p.at("can_delete"), json::value(false));
  EXPECT_EQ(permissions(id).size(), 1u);
  // The sole row grants no read any more, so the share disappears from bob's list.
  EXPECT_TRUE(accessible(*bob_, id).is_null());

  // Write brought back through PATCH brings read with it.
  auto w = call(*alice_, "PATCH", "/api/shares/" + id + "/permissions/" + first,
                R"({"can_write":true})");
  // can_read was set to false before and is not sent here, so the true must come from can_write.
  EXPECT_EQ(body(w).at("can_read"), json::value(true));
}

TEST_F(SharesTest, ConcurrentEveryoneGrantsAllSucceedWithOneRow) {
  std::string id = share(*alice_);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // Neighbouring threads ask for opposite write rights, so the requests compete to change the
      // same row with different values.
      auto r = grant(
          id, std::string(R"({"can_read":true,"can_write":)") + (i % 2 ? "true" : "false") + "}");
      if (r.status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  SqlFile db(server_->dbPath());
  // A plain UNIQUE rule in SQLite treats NULLs as different from each other and would let several
  // such rows in, so the count is taken from the table itself.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM share_permissions WHERE grantee_id IS NULL AND "
                    "directory_id = '" +
                    id + "'"),
            std::vector<std::string>{"1"});
}

TEST_F(SharesTest, BlockedEveryoneRowListsTheShareWithoutWriteRights) {
  std::string id = share(*alice_);
  // There is no grantee_id, so this changes the everyone-row. Bob has no row of his own and
  // depends on it.
  ASSERT_EQ(grant(id, R"({"can_write":true,"is_blocked":true})").status, 200);
  // Listed (the everyone-row's read right alone decides the listing) ...
  auto b = accessible(*bob_, id);
  ASSERT_TRUE(b.is_object());
  // ... but a blocked row grants nothing: no write rights shown, none usable.
  EXPECT_FALSE(b.as_object().contains("can_write"));
  EXPECT_FALSE(b.as_object().contains("can_delete"));
  // The list and the share itself answer differently here: bob sees the entry but may not open it.
  EXPECT_EQ(call(*bob_, "GET", "/api/shares/" + id).status, 403);
  auto up = call(*bob_, "POST", "/api/shares/" + id + "/upload/request",
                 R"({"file_name":"a","file_size":1})");
  EXPECT_EQ(up.status, 403);
  EXPECT_EQ(errorOf(up), "no write access");
}

TEST_F(SharesTest, PermissionRowsBelongToTheirShare) {
  std::string one = share(*alice_);
  std::string two = share(*alice_);
  // A row that exists, but under the other share. It separates the 400 for a foreign row from the
  // 404 for an id that belongs to no row.
  std::string otherRow = everyoneRowID(two);
  for (std::string method : {"PATCH", "DELETE"}) {
    auto wrong = call(*alice_, method, "/api/shares/" + one + "/permissions/" + otherRow, "{}");
    EXPECT_EQ(wrong.status, 400) << method;
    EXPECT_EQ(errorOf(wrong), "permission does not belong to this share") << method;
    auto missing = call(*alice_, method, "/api/shares/" + one + "/permissions/nope", "{}");
    EXPECT_EQ(missing.status, 404) << method;
    EXPECT_EQ(errorOf(missing), "permission not found") << method;
  }
  // The refused DELETE must have left the other share's row in place.
  EXPECT_EQ(permissions(two).size(), 1u);
  auto bad = call(*alice_, "PATCH", "/api/shares/" + one + "/permissions/" + everyoneRowID(one),
                  R"({"can_read":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "invalid request body");
}

TEST_F(SharesTest, FiftyShareLimitHoldsAlsoUnderConcurrency) {
  // Carol's shares are used by this test alone.
  std::vector<std::string> made;
  // 44 shares leave room for 6, and the 8 threads below ask for one each: exactly 6 must get
  // through and 2 must be refused. If counting and inserting were not one step on the server, more
  // could slip in.
  for (int i = 0; i < 44; ++i) made.push_back(share(*carol_));
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, refused{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = call(*carol_, "POST", "/api/shares",
                    R"({"path_hash":")" + pathHash() + R"(","display_name":"race"})");
      if (r.status == 201) ++created;
      // Other failures raise neither counter, so the two sums below would expose them.
      if (r.status == 400 && errorOf(r) == "share limit reached") ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 6);
  EXPECT_EQ(refused.load(), 2);
  auto list = call(*carol_, "GET", "/api/shares");
  EXPECT_EQ(body(list).at("own").as_array().size(), 50u);

  auto fiftyFirst = call(*carol_, "POST", "/api/shares",
                         R"({"path_hash":")" + pathHash() + R"(","display_name":"x"})");
  EXPECT_EQ(fiftyFirst.status, 400);
  EXPECT_EQ(errorOf(fiftyFirst), "share limit reached");
  // Deleting a single share must free its place for the next one.
  ASSERT_EQ(call(*carol_, "DELETE", "/api/shares/" + made[0]).status, 200);
  EXPECT_FALSE(share(*carol_).empty());
  json::value mine = body(call(*carol_, "GET", "/api/shares"));
  // Leaves carol without shares, so the limit does not get in the way of later tests or of a
  // repeated run on the same server.
  for (const auto& d : mine.at("own").as_array())
    call(*carol_, "DELETE", "/api/shares/" + str(d, "id"));
}

// ---- expiry ----

TEST_F(SharesTest, ExpiryDeactivatesOnOwnListingSyncAndUploadButNotOnTransfer) {
  std::string id = share(*alice_);
  ASSERT_EQ(sync(id, files({entry("/", "a.txt", 5)})).status, 200);
  // Stays valid for the whole test up to the last step, because the syncs before it are refused
  // and keep the index.
  const std::string file = fileID(id, "a.txt");
  ASSERT_FALSE(file.empty());

  // Own listing.
  setExpired(id);
  // The list both reports the share as inactive and writes that to the table, which the next
  // checks compare.
  auto listed = own(*alice_, id);
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed.at("is_active"), json::value(false));
  EXPECT_EQ(isActiveInDB(id), "0");
  // Reading and transfer requests do not look at the expiry.
  EXPECT_EQ(call(*bob_, "GET", "/api/shares/" + id).status, 200);
  // At this point the share is expired and switched off, and the request is still accepted.
  auto t = call(*bob_, "POST", "/api/shares/" + id + "/transfer/request",
                R"({"file_id":")" + file + "\"}");
  EXPECT_EQ(t.status, 200) << t.body;

  // Sync.
  setExpired(id);
  auto s = sync(id, files({entry("/", "b.txt", 5)}));
  EXPECT_EQ(s.status, 410);
  EXPECT_EQ(errorOf(s), "share has expired");
  EXPECT_EQ(isActiveInDB(id), "0");
  // b.txt is missing and a.txt is still there, so the check ran before the index was touched.
  EXPECT_EQ(names(*alice_, id, ""), std::vector<std::string>{"a.txt"});

  // Upload request: the expiry answers before the rights are looked at.
  setExpired(id);
  // Carol may not write to this share, so a 403 here would mean that rights were checked first.
  auto u = call(*carol_, "POST", "/api/shares/" + id + "/upload/request",
                R"({"file_name":"c","file_size":1})");
  EXPECT_EQ(u.status, 410);
  EXPECT_EQ(errorOf(u), "share has expired");
  EXPECT_EQ(isActiveInDB(id), "0");

  // Switching it on again without resetting the expiry lasts until the next check.
  ASSERT_EQ(call(*alice_, "PATCH", "/api/shares/" + id, R"({"is_active":true})").status, 200);
  // is_active alone does not help while the past date remains. With expiry_hours 0 the date is
  // cleared, and the same empty sync is accepted below.
  EXPECT_EQ(sync(id, files({})).status, 410);
  ASSERT_EQ(
      call(*alice_, "PATCH", "/api/shares/" + id, R"({"is_active":true,"expiry_hours":0})").status,
      200);
  EXPECT_EQ(sync(id, files({})).status, 200);
}

// ---- file index ----

TEST_F(SharesTest, SyncFiltersEntriesAndCountsWhatItKept) {
  std::string id = share(*alice_);
  // The limit is given in MiB: 1 x 1024 x 1024 = 1048576 bytes, which exact.bin meets and over.bin
  // exceeds by one.
  ASSERT_EQ(call(*alice_, "PATCH", "/api/shares/" + id, R"({"max_file_size_mb":1})").status, 200);
  auto bobWs = listen(*server_, *bob_);
  auto r = sync(
      id,
      files({
          entry("/", "docs", 0, true),
          entry("/", "exact.bin", 1048576),
          entry("/", "over.bin", 1048577),       // over the share's limit
          entry("/", "..", 1),                   // not a name
          entry("/", std::string(256, 'n'), 1),  // too long
          entry("/", std::string(255, 'n'), 1),
          entry("/", "neg", -1),                        // negative size
          entry("/docs", "big-folder", 5000000, true),  // folders are not size-checked
          entry("docs", "no-slash", 1),                 // invalid path
          entry("/my..dir", "x", 1),                    // invalid path
          entry("/", "a\\b", 1),                        // backslash
          entry("/", "h", 2, false, R"(,"file_hash":"abc","modified_at":"2025-03-08T14:00:00Z")"),
      }));
  ASSERT_EQ(r.status, 200) << r.body;
  // Kept are docs, exact.bin, the name of 255 bytes, big-folder and h. The seven others are
  // dropped without an error.
  EXPECT_EQ(strip(r.body), R"({"status":"ok","count":5})");
  const std::string payload =
      R"({"directory_id":")" + id + R"(","owner_id":")" + alice_->userID + "\"}";
  EXPECT_EQ(awaitPayload(*bobWs, "share.files_changed", payload), payload);

  auto stats = call(*alice_, "GET", "/api/shares/" + id + "/stats");
  // Folders count for neither number: 1048576 + 1 + 2 = 1048579 bytes in three files, although
  // big-folder was sent with 5000000.
  EXPECT_EQ(strip(stats.body), R"({"total_size":1048579,"files_count":3})");
  auto listed = body(call(*bob_, "GET", "/api/shares/" + id + "/files")).as_array();
  // One less than the five kept, because big-folder lies in /docs and this request lists the root.
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& e : listed) {
    if (str(e, "file_name") == "h") {
      EXPECT_EQ(str(e, "file_hash"), "abc");
      EXPECT_EQ(str(e, "modified_at"), "2025-03-08T14:00:00Z");
    } else {
      // Values that were not sent are left out of the answer, not given as null or as empty text.
      EXPECT_FALSE(e.as_object().contains("file_hash")) << e;
      EXPECT_FALSE(e.as_object().contains("modified_at")) << e;
    }
    EXPECT_EQ(str(e, "directory_id"), id);
    EXPECT_TRUE(e.as_object().contains("cached_at"));
  }
  // A wrongly named member makes the whole body undecodable. That differs from a bad name or path,
  // which costs just its own entry.
  auto bad = sync(id, R"({"files":[{"file_name":"a","size":1}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "invalid request body");
}

TEST_F(SharesTest, SyncLimitsRefuseAndKeepTheOldIndex) {
  std::string id = share(*alice_);
  std::vector<std::string> ten, eleven;
  // The first ten names go to one list and the eleventh to the other, which then gets the ten put
  // in front.
  for (int i = 0; i < 11; ++i) {
    (i < 10 ? ten : eleven).push_back(entry("/", "f" + std::to_string(i), 100));
  }
  eleven.insert(eleven.begin(), ten.begin(), ten.end());
  ASSERT_EQ(call(*alice_, "PATCH", "/api/shares/" + id, R"({"max_files_count":10})").status, 200);
  ten.push_back(entry("/", "folder", 0, true));  // folders do not count
  ASSERT_EQ(sync(id, files(ten)).status, 200);

  auto over = sync(id, files(eleven));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(errorOf(over), "too many files for this share's limit");
  // Ten files and one folder: the index from the accepted sync is untouched by the refused one.
  EXPECT_EQ(names(*alice_, id, "").size(), 11u);

  // An upload request would make it eleven.
  auto up = call(*alice_, "POST", "/api/shares/" + id + "/upload/request",
                 R"({"file_name":"new","file_size":1})");
  // The ten indexed files already fill the limit, so the request is refused before the owner hears
  // of it.
  EXPECT_EQ(up.status, 400);
  EXPECT_EQ(errorOf(up), "max files count exceeded");

  ASSERT_EQ(
      call(*alice_, "PATCH", "/api/shares/" + id, R"({"max_files_count":0,"storage_quota_mb":1})")
          .status,
      200);
  // 1048576 + 1 bytes is one over the 1 MiB quota. The sizes are those declared in the entries; no
  // file contents are sent.
  auto quota = sync(id, files({entry("/", "a", 1048576), entry("/", "b", 1)}));
  EXPECT_EQ(quota.status, 400);
  EXPECT_EQ(errorOf(quota), "storage quota exceeded");
  EXPECT_EQ(names(*alice_, id, "").size(), 11u);
  // 1,000 bytes indexed: one more MiB is over the quota, the rest of it is not.
  auto upQuota = call(*alice_, "POST", "/api/shares/" + id + "/upload/request",
                      R"({"file_name":"new","file_size":1048576})");
  EXPECT_EQ(upQuota.status, 400);
  EXPECT_EQ(errorOf(upQuota), "storage quota exceeded");
  // The ten files of 100 bytes make 1000, and 1000 + 1047576 = 1048576 fills the quota exactly,
  // which is allowed.
  EXPECT_EQ(call(*alice_, "POST", "/api/shares/" + id + "/upload/request",
                 R"({"file_name":"new","file_size":1047576})")
                .status,
            200);
}

TEST_F(SharesTest, TooManyEntriesAnswerBeforeAnyEntryIsLookedAt) {
  std::string id = share(*alice_);
  ASSERT_EQ(sync(id, files({entry("/", "keep", 1)})).status, 200);
  // 50,001 entries that are not even objects: only their number is judged.
  std::string b = R"({"files":[0)";
  // The opening text already holds the first zero, so the loop adds 50,000 more.
  for (int i = 1; i < 50001; ++i) b += ",0";
  b += "]}";
  auto r = sync(id, b);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "too many files");
  // The refusal came before the stored index was replaced.
  EXPECT_EQ(names(*alice_, id, ""), std::vector<std::string>{"keep"});
}

TEST_F(SharesTest, SyncBodiesAboveTheDefaultLimitAreReadUpToFiftyMiB) {
  std::string id = share(*alice_);
  // 36 MiB: above the general 32 MiB request limit, within this route's 50 MiB.
  const std::string hash(9u << 20, 'f');
  std::vector<std::string> big;
  for (int i = 0; i < 4; ++i)
    big.push_back(
        entry("/", "big" + std::to_string(i), 1, false, R"(,"file_hash":")" + hash + "\""));
  // Declared outside the try block so that the answer can be checked after it.
  HttpResponse r;
  try {
    r = sync(id, files(big));
  } catch (const std::exception& e) {
    // The server closed the connection before reading the body.
    FAIL() << "a 36 MiB sync body was not read: " << e.what();
  }
  // Prints at most 200 characters, to keep a failure message readable.
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(strip(r.body), R"({"status":"ok","count":4})");

  // A declared length over 50 MiB is refused before the body is read, with
  // the answer of any undecodable sync body.
  std::string head = "POST /api/shares/" + id +
                     "/files/sync HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                     alice_->accessToken +
                     "\r\nContent-Type: application/json\r\nContent-Length: 52428801\r\n\r\n";
  // Sends the headers by hand and no body, which an ordinary client would not do. The declared
  // 52428801 bytes are 50 x 1024 x 1024 + 1, so an answer arrives only if the server does not wait
  // for the body.
  std::string answer = rawExchange(server_->port(), head);
  // "HTTP/1.1 400 " is 13 characters long, so this cuts out exactly the version, the status and
  // the space after it.
  const std::string status = answer.substr(0, 13);
  EXPECT_EQ(status, "HTTP/1.1 400 ") << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"({"error":"invalid request body"})"), std::string::npos) << answer;
  SqlFile db(server_->dbPath());
  // The four entries of the accepted sync remain; the refused one removed nothing.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM shared_file_cache WHERE directory_id = '" + id + "'"),
            std::vector<std::string>{"4"});
}

TEST_F(SharesTest, ListingMatchesTheExactPathFoldersFirstInByteOrder) {
  std::string id = share(*alice_);
  ASSERT_EQ(sync(id, files({
                         entry("/", "b.txt", 1),
                         entry("/", "B.txt", 1),
                         entry("/", "zeta", 0, true),
                         entry("/", "Alpha", 0, true),
                         entry("/", "a.txt", 1),
                         entry("/zeta", "inner", 1),
                         entry("/x/../y", "odd", 1),
                         entry("/y", "plain", 1),
                     }))
                .status,
            200);
  // Upper-case letters have smaller byte values than lower-case ones, so B.txt comes before a.txt.
  // An order that ignored case would give a.txt, b.txt and B.txt in some other sequence.
  EXPECT_EQ(names(*bob_, id, ""),
            (std::vector<std::string>{"Alpha", "zeta", "B.txt", "a.txt", "b.txt"}));
  EXPECT_EQ(names(*bob_, id, "?path=/"), names(*bob_, id, ""));
  EXPECT_EQ(names(*bob_, id, "?path=/zeta"), std::vector<std::string>{"inner"});
  // A closing slash makes it a different path: it is valid, but no entry is stored under it.
  // names() also checks for status 200, so an empty result is not a hidden error.
  EXPECT_TRUE(names(*bob_, id, "?path=/zeta/").empty());
  // The entry is stored and found under the text that was sent. Had the path been shortened to /y,
  // the two folders would have merged.
  EXPECT_EQ(names(*bob_, id, "?path=/x/../y"), std::vector<std::string>{"odd"});
  EXPECT_EQ(names(*bob_, id, "?path=/y"), std::vector<std::string>{"plain"});
  EXPECT_TRUE(names(*bob_, id, "?path=/nowhere").empty());
  EXPECT_TRUE(names(*bob_, id, "?path=/..").empty()) << "climbing above the root is allowed";
  // A ".." that is a whole path step passed above, but two dots inside a longer name are refused,
  // as is a path without a leading slash.
  for (std::string q : {"?path=a/b", "?path=/my..dir", "?path=/a/..b"}) {
    auto r = call(*bob_, "GET", "/api/shares/" + id + "/files" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(errorOf(r), "invalid path") << q;
  }
}

TEST_F(SharesTest, OldFileIdsAreGoneAfterTheNextSync) {
  std::string id = share(*alice_);
  ASSERT_EQ(sync(id, files({entry("/", "a", 1)})).status, 200);
  const std::string old = fileID(id, "a");
  ASSERT_EQ(sync(id, files({entry("/", "a", 1)})).status, 200);
  const std::string fresh = fileID(id, "a");
  // Path, name and size are the same in both syncs, so ids cannot be kept by a client from one
  // sync to the next.
  EXPECT_NE(old, fresh);
  auto r = call(*bob_, "POST", "/api/shares/" + id + "/transfer/request",
                R"({"file_id":")" + old + "\"}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "file not found");
  EXPECT_EQ(call(*bob_, "POST", "/api/shares/" + id + "/transfer/request",
                 R"({"file_id":")" + fresh + "\"}")
                .status,
            200);
}

// ---- requests passed on to the owner ----

TEST_F(SharesTest, TransferRequestReachesTheOwnerOnly) {
  std::string id = share(*alice_);
  ASSERT_EQ(
      sync(id, files({entry("/docs", "report.pdf", 1234, false, R"(,"file_hash":"h1")")})).status,
      200);
  // The file lies in /docs, so the folder has to be given or the lookup would search the root and
  // return an empty id.
  const std::string file = fileID(id, "report.pdf", "/docs");
  // Supplies a file id that exists but belongs to another share, for the last case of the table
  // below.
  std::string other = share(*alice_);
  ASSERT_EQ(sync(other, files({entry("/", "x", 1)})).status, 200);
  const std::string otherFile = fileID(other, "x");

  // The owner offline: the answer says so and nothing is kept.
  auto offline = call(*bob_, "POST", "/api/shares/" + id + "/transfer/request",
                      R"({"file_id":")" + file + "\"}");
  ASSERT_EQ(offline.status, 200) << offline.body;
  // Alice's socket must not be opened before this line, or the answer would be true.
  EXPECT_EQ(body(offline).at("owner_online"), json::value(false));

  auto aliceWs = listen(*server_, *alice_);
  auto carolWs = listen(*server_, *carol_);
  auto r = call(*bob_, "POST", "/api/shares/" + id + "/transfer/request",
                R"({"file_id":")" + file + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The server makes up a new id for each request, so the expected event is built from the one in
  // the answer.
  const std::string transfer = str(body(r), "transfer_id");
  EXPECT_EQ(transfer.size(), 36u);
  EXPECT_EQ(strip(r.body), R"({"transfer_id":")" + transfer + R"(","owner_online":true})");
  const std::string payload = R"({"transfer_id":")" + transfer + R"(","directory_id":")" + id +
                              R"(","file_id":")" + file +
                              R"(","file_name":"report.pdf","file_size":1234,"file_hash":"h1",)"
                              R"("relative_path":"/docs","requester_id":")" +
                              bob_->userID + "\"}";
  EXPECT_EQ(awaitPayload(*aliceWs, "transfer.request", payload), payload);
  // A broadcast after the request: carol must see it without the request before it.
  ASSERT_EQ(call(*alice_, "PATCH", "/api/shares/" + id, "{}").status, 200);
  // A PATCH with "{}" changes nothing but is still announced to all, which makes it a marker:
  // whatever carol was sent for the earlier request would have arrived before it.
  EXPECT_FALSE(contains(typesBefore(*carolWs, "share.updated"), "transfer.request"));

  // A missing body, an empty id and an id of the wrong type share one message. An unknown file
  // gives 404, while a known file of another share gives 400.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "file_id is required"},
      {R"({"file_id":""})", 400, "file_id is required"},
      {R"({"file_id":1})", 400, "file_id is required"},
      {R"({"file_id":"missing"})", 404, "file not found"},
      {R"({"file_id":")" + otherFile + "\"}", 400, "file does not belong to this share"},
  };
  for (const auto& c : cases) {
    auto e = call(*bob_, "POST", "/api/shares/" + id + "/transfer/request", c.body);
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(errorOf(e), c.error) << c.body;
  }
  // Blocked readers may not ask.
  ASSERT_EQ(grant(id, "{" + grantee(*carol_) + R"(,"can_read":true,"is_blocked":true})").status,
            200);
  // The file id is valid and worked for bob, so the refusal can come from carol's blocked row
  // alone.
  auto blocked = call(*carol_, "POST", "/api/shares/" + id + "/transfer/request",
                      R"({"file_id":")" + file + "\"}");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(errorOf(blocked), "no access");
}

TEST_F(SharesTest, UploadRequestNeedsWriteAccessAndPassesTheChecks) {
  std::string id = share(*alice_);
  ASSERT_EQ(call(*alice_, "PATCH", "/api/shares/" + id, R"({"max_file_size_mb":1})").status, 200);
  // Bob can read through the everyone-row, which is not enough for an upload. The size is within
  // the limit, so the rights are what is refused.
  auto reader = call(*bob_, "POST", "/api/shares/" + id + "/upload/request",
                     R"({"file_name":"a","file_size":1})");
  EXPECT_EQ(reader.status, 403);
  EXPECT_EQ(errorOf(reader), "no write access");

  ASSERT_EQ(grant(id, "{" + grantee(*bob_) + R"(,"can_write":true})").status, 200);
  // A body with an unknown member is reported as a missing file_name although the name is there,
  // since any body that cannot be decoded gets that message. The last size is one byte over 1 MiB
  // and has a status of its own, 413.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "file_name is required"},
      {R"({"file_name":""})", 400, "file_name is required"},
      {R"({"file_name":"a","extra":true})", 400, "file_name is required"},
      {R"({"file_name":".."})", 400, "invalid file_name"},
      {R"({"file_name":"a/b"})", 400, "invalid file_name"},
      {R"({"file_name":")" + std::string(256, 'n') + "\"}", 400, "invalid file_name"},
      {R"({"file_name":"a","relative_path":"docs"})", 400, "invalid relative_path"},
      {R"({"file_name":"a","relative_path":"/a..b"})", 400, "invalid relative_path"},
      {R"({"file_name":"a","file_size":1048577})", 413, "file exceeds max file size limit"},
  };
  for (const auto& c : cases) {
    auto e = call(*bob_, "POST", "/api/shares/" + id + "/upload/request", c.body);
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(errorOf(e), c.error) << c.body;
  }

  auto aliceWs = listen(*server_, *alice_);
  auto carolWs = listen(*server_, *carol_);
  // The size is exactly the limit and passes. The empty relative_path is accepted and reaches the
  // owner as "/".
  auto r = call(*bob_, "POST", "/api/shares/" + id + "/upload/request",
                R"({"file_name":"new.txt","file_size":1048576,"relative_path":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string upload = str(body(r), "upload_id");
  EXPECT_EQ(strip(r.body), R"({"upload_id":")" + upload + R"(","owner_online":true})");
  const std::string payload = R"({"upload_id":")" + upload + R"(","directory_id":")" + id +
                              R"(","file_name":"new.txt","file_size":1048576,)"
                              R"("relative_path":"/","uploader_id":")" +
                              bob_->userID + "\"}";
  EXPECT_EQ(awaitPayload(*aliceWs, "upload.request", payload), payload);
  ASSERT_EQ(call(*alice_, "PATCH", "/api/shares/" + id, "{}").status, 200);
  // Uses the same marker as the transfer test: the upload request must not be among the events
  // carol got before the update.
  EXPECT_FALSE(contains(typesBefore(*carolWs, "share.updated"), "upload.request"));
}

TEST_F(SharesTest, DeletingAnIndexEntryNeedsWriteAccessAndTellsTheOwner) {
  std::string id = share(*alice_);
  // The folder and the file inside it are separate entries, which the last step of the test relies
  // on.
  ASSERT_EQ(sync(id, files({entry("/", "dir", 0, true), entry("/dir", "in", 1),
                            entry("/", "gone.txt", 1)}))
                .status,
            200);
  // The entry exists and the body is good, so the 403 is about bob's rights alone.
  auto reader = call(*bob_, "DELETE", "/api/shares/" + id + "/files",
                     R"({"relative_path":"/","file_name":"gone.txt"})");
  EXPECT_EQ(reader.status, 403);
  EXPECT_EQ(errorOf(reader), "no write access");
  ASSERT_EQ(grant(id, "{" + grantee(*bob_) + R"(,"can_write":true})").status, 200);

  // In the last case the name exists in the root but is asked for in /dir: path and name must both
  // match for an entry to be found.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"relative_path":"/"})", 400, "file_name is required"},
      {R"({"file_name":"."})", 400, "invalid file_name"},
      {R"({"file_name":"gone.txt","relative_path":"x"})", 400, "invalid relative_path"},
      {R"({"file_name":"gone.txt","relative_path":"/dir"})", 404, "file not found in cache"},
  };
  for (const auto& c : cases) {
    auto e = call(*bob_, "DELETE", "/api/shares/" + id + "/files", c.body);
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(errorOf(e), c.error) << c.body;
  }

  auto aliceWs = listen(*server_, *alice_);
  auto carolWs = listen(*server_, *carol_);
  // Without a relative_path the root is meant, and the event spells it out as "/".
  auto r = call(*bob_, "DELETE", "/api/shares/" + id + "/files", R"({"file_name":"gone.txt"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // deleted_by tells the owner who asked for it, here bob and not the owner.
  const std::string payload = R"({"directory_id":")" + id +
                              R"(","relative_path":"/","file_name":"gone.txt","deleted_by":")" +
                              bob_->userID + "\"}";
  EXPECT_EQ(awaitPayload(*aliceWs, "file.deleted", payload), payload);
  ASSERT_EQ(call(*alice_, "PATCH", "/api/shares/" + id, "{}").status, 200);
  EXPECT_FALSE(contains(typesBefore(*carolWs, "share.updated"), "file.deleted"));

  // The first request removed the entry at once, without waiting for the owner, so the repeat
  // finds nothing.
  auto twice = call(*bob_, "DELETE", "/api/shares/" + id + "/files", R"({"file_name":"gone.txt"})");
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(errorOf(twice), "file not found in cache");
  // Deleting a folder's entry leaves its contents in the index.
  ASSERT_EQ(
      call(*alice_, "DELETE", "/api/shares/" + id + "/files", R"({"file_name":"dir"})").status,
      200);
  // Entries are tied to their folder by the path text alone, so the file can still be listed under
  // a folder that has no entry any more.
  EXPECT_EQ(names(*alice_, id, "?path=/dir"), std::vector<std::string>{"in"});
}

}  // namespace
