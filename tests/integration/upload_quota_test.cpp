// What one member can make the server keep on disk, through the real server:
// the per-member quota over everything they upload (attachments, stored
// files, avatar, emoji, unfinished resumable uploads), the owner's setting
// of it, the bound on unfinished uploads and their expiry, the upload rate
// of the file store, and unfinished uploads in the owner's figures and the
// size limit.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "auth_client.h"
#include "files_support.h"
#include "harness.h"
#include "sql_file.h"

using namespace zt;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The tests create their members through registerUser, so each server here starts with
// registration open.
const char* kConfig = "[registration]\nopen = true\n";
constexpr size_t kKiB = 1024;

// Each test gets its own server and three new members, so stored bytes, unfinished uploads and the
// rate allowance start from nothing and the totals below can be exact.
class UploadQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<TestServer>(kConfig);
    // No step here grants owner rights, yet patchStorage depends on this account having them, so
    // keep it the first one registered.
    owner_ = registerUser(*srv_, "owner");
    alice_ = registerUser(*srv_, "alice");
    bob_ = registerUser(*srv_, "bob");
    // alice may add emoji too.
    SqlFile db(srv_->dbPath());
    // The role is written straight into the running server's database. Without it, alice's emoji
    // requests could be refused for lack of permission before the quota is tried.
    db.exec(
        "INSERT INTO roles (id, name, permissions, position) VALUES ('r-emoji', 'emoji', 1024, "
        "10); INSERT INTO user_roles (user_id, role_id) VALUES ('" +
        alice_.userID + "', 'r-emoji')");
  }
  fs::path uploads() const { return srv_->dir().path() / "data" / "uploads"; }
  // Counts regular files directly in dir, adding each true as 1, and takes a missing directory as
  // 0. It does not descend, so uploads() and its "tmp" have to be counted separately.
  size_t filesIn(const fs::path& dir) const {
    size_t n = 0;
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
    return n;
  }
  // Sends the owner's token whatever the test, so a case about another member has to build its own
  // request.
  HttpResponse patchStorage(const std::string& body) {
    return srv_->request("PATCH", "/api/server/storage", body, bearer(owner_));
  }
  // The totals in the tests rely on png(bytes) being exactly that long; the multipart framing
  // around it is not counted as used.
  HttpResponse attach(const Session& who, size_t bytes) {
    return srv_->request("POST", "/api/upload", multipartBody({{"file", png(bytes), "a.png"}}),
                         formHeaders(who));
  }
  HttpResponse store(const Session& who, size_t bytes) {
    return srv_->request("POST", "/api/storage/files",
                         multipartBody({{"file", png(bytes), "s.png"}}), formHeaders(who));
  }
  HttpResponse avatar(const Session& who, size_t bytes) {
    return srv_->request("POST", "/api/users/me/avatar",
                         multipartBody({{"file", png(bytes), "me.png"}}), formHeaders(who));
  }
  HttpResponse emoji(const Session& who, const std::string& name, size_t bytes) {
    return srv_->request("POST", "/api/emojis",
                         multipartBody({{"name", name}, {"file", png(bytes), "e.png"}}),
                         formHeaders(who));
  }
  // Only declares a size and sends no data. The upload_id in the answer is what chunk() needs
  // next.
  HttpResponse init(const Session& who, size_t size) {
    return srv_->request("POST", "/api/upload/init",
                         "{\"filename\":\"r.png\",\"size\":" + std::to_string(size) + "}",
                         bearer(who));
  }
  // The offset must equal the number of bytes the server already holds. The answer is 200 while
  // bytes are still missing and 201 once the declared size is reached.
  HttpResponse chunk(const Session& who, const std::string& id, size_t offset,
                     const std::string& bytes) {
    Headers h = bearer(who);
    h["Upload-Offset"] = std::to_string(offset);
    return srv_->request("PATCH", "/api/upload/" + id, bytes, h);
  }
  // Asks the server for the figure instead of adding up files, so unfinished uploads are included.
  // It uses EXPECT because gtest's ASSERT macros need a function that returns void.
  int64_t used(const Session& who) {
    auto r = srv_->get("/api/users/me/storage", bearer(who));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("used_bytes").as_int64();
  }

  std::unique_ptr<TestServer> srv_;
  Session owner_, alice_, bob_;
};

// The cases share one server and build on each other. In the accepted ones, member_quota_mb is in
// the answer only when the request carried it, while the other two settings are there each time.
TEST_F(UploadQuotaTest, TheOwnerSetsItWithTheOtherStorageSettings) {
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the whole answer, or the error text
  } cases[] = {
      {"{\"member_quota_mb\": 5}", 200,
       "{\"channel_history_limit\":0,\"max_mb\":0,\"member_quota_mb\":5}\n"},
      {"{\"max_mb\": 7}", 200, "{\"channel_history_limit\":0,\"max_mb\":7}\n"},
      {"{\"member_quota_mb\": -1}", 400, "member_quota_mb must be >= 0"},
      {"{\"member_quota_mb\": \"1\"}", 400, "invalid request body"},
      {"{\"max_mb\": 0, \"member_quota_mb\": 0}", 200,
       "{\"channel_history_limit\":0,\"max_mb\":0,\"member_quota_mb\":0}\n"},
      {"{\"member_quota_mb\": 2}", 200,
       "{\"channel_history_limit\":0,\"max_mb\":0,\"member_quota_mb\":2}\n"},
  };
  // Order matters: the third accepted case puts max_mb back from 7 to 0, and the last leaves the
  // quota at 2, the figure read back below.
  for (const auto& c : cases) {
    auto r = patchStorage(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An accepted request is compared by its whole body, final newline included, and a refused one
    // by its error text alone.
    EXPECT_EQ(c.status == 200 ? r.body : errorText(r), c.answer) << c.body;
  }
  auto other =
      srv_->request("PATCH", "/api/server/storage", "{\"member_quota_mb\": 100}", bearer(alice_));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(errorText(other), "owner only");
  // Every member reads the figure that binds them; it outlives a restart.
  EXPECT_EQ(srv_->get("/api/users/me/storage", bearer(alice_)).body,
            "{\"used_bytes\":0,\"member_quota_mb\":2,\"bound\":true}\n");
  // The owner reads the same quota but with bound false. That the figure is 2 and not 100 also
  // shows that alice's refused request changed nothing.
  EXPECT_EQ(srv_->get("/api/users/me/storage", bearer(owner_)).body,
            "{\"used_bytes\":0,\"member_quota_mb\":2,\"bound\":false}\n");
  // The same TestServer object is started again on its own data, and alice's earlier token still
  // has to work.
  ASSERT_EQ(srv_->stop(), 0);
  srv_->start();
  EXPECT_EQ(json::parse(srv_->get("/api/users/me/storage", bearer(alice_)).body)
                .at("member_quota_mb")
                .as_int64(),
            2);
}

TEST_F(UploadQuotaTest, CountsEverythingAMemberKeeps) {
  ASSERT_EQ(patchStorage("{\"member_quota_mb\": 1}").status, 200);  // 1024 KiB

  // Running total in KiB: 400 + 300 + 200 = 900 of 1024, which leaves 124 free.
  ASSERT_EQ(attach(alice_, 400 * kKiB).status, 201);
  auto stored = store(alice_, 300 * kKiB);
  ASSERT_EQ(stored.status, 201) << stored.body;
  ASSERT_EQ(avatar(alice_, 200 * kKiB).status, 200);
  EXPECT_EQ(used(alice_), 900 * kKiB);

  // Over the quota: refused, whatever the route, and nothing is left behind.
  const size_t before = filesIn(uploads()), tmpBefore = filesIn(uploads() / "tmp");
  // The first four would reach 900 + 200 = 1100 KiB. The avatar needs 400 because it replaces the
  // old 200: 900 - 200 + 400 = 1100, whereas a new one of 200 would fit.
  const HttpResponse refused[] = {attach(alice_, 200 * kKiB), store(alice_, 200 * kKiB),
                                  init(alice_, 200 * kKiB), emoji(alice_, "big", 200 * kKiB),
                                  avatar(alice_, 400 * kKiB)};
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_EQ(errorText(r), "storage quota exceeded");
  }
  // Neither a finished file nor a part file may remain, and the refused init must not have
  // reserved any room.
  EXPECT_EQ(filesIn(uploads()), before);
  EXPECT_EQ(filesIn(uploads() / "tmp"), tmpBefore);
  EXPECT_EQ(used(alice_), 900 * kKiB);

  // An unfinished upload holds its declared size until it completes.
  auto i = init(alice_, 100 * kKiB);
  ASSERT_EQ(i.status, 200) << i.body;
  // No byte has been sent yet, but the declared 100 KiB already count: 900 + 100 = 1000.
  EXPECT_EQ(used(alice_), 1000 * kKiB);
  // 1000 + 50 is over 1024 only because of the reservation; the stored 900 alone would leave room.
  EXPECT_EQ(attach(alice_, 50 * kKiB).status, 413);
  // One chunk carries the whole declared size and so completes the upload. The total stays at 1000
  // because the reservation turns into the stored file and is not counted twice.
  ASSERT_EQ(chunk(alice_, member(i, "upload_id"), 0, png(100 * kKiB)).status, 201);
  EXPECT_EQ(used(alice_), 1000 * kKiB);
  // 1000 + 30 = 1030 is just over 1024. The same emoji is accepted below, once the smaller avatar
  // has brought the total to 1000 - 200 + 100 = 900.
  EXPECT_EQ(emoji(alice_, "small", 30 * kKiB).status, 413);
  // A new avatar takes the old one's place.
  EXPECT_EQ(avatar(alice_, 100 * kKiB).status, 200);
  EXPECT_EQ(used(alice_), 900 * kKiB);
  EXPECT_EQ(emoji(alice_, "small", 30 * kKiB).status, 201);
  EXPECT_EQ(used(alice_), 930 * kKiB);

  // Deleting a file frees its room; under the quota uploads go on.
  const std::string fileID(json::parse(stored.body).at("id").as_string());
  ASSERT_EQ(srv_->request("DELETE", "/api/storage/files/" + fileID, "", bearer(alice_)).status,
            200);
  EXPECT_EQ(used(alice_), 630 * kKiB);
  // 630 + 300 = 930 KiB, which would not have fitted before the delete.
  EXPECT_EQ(attach(alice_, 300 * kKiB).status, 201);

  // The quota is per member, and the owner is not bound by it.
  EXPECT_EQ(attach(bob_, 1000 * kKiB).status, 201);
  // 3 MiB against a quota of 1 MiB.
  EXPECT_EQ(attach(owner_, 3 * 1024 * kKiB).status, 201);
  // Without a quota nothing is refused.
  ASSERT_EQ(patchStorage("{\"member_quota_mb\": 0}").status, 200);
  // alice stands at 930 KiB, so 500 more would break the old quota; success shows that 0 means no
  // quota.
  EXPECT_EQ(attach(alice_, 500 * kKiB).status, 201);
}

// Whichever way a file leaves the uploads directory, its room is given back:
// a deleted message, a trimmed channel, a deleted folder of the file store.
TEST_F(UploadQuotaTest, EveryWayAFileGoesGivesItsRoomBack) {
  // Takes the first channel the server lists for alice, so a new server must already have one she
  // can see.
  const std::string channel = std::string(
      json::parse(srv_->get("/api/channels", bearer(alice_)).body).at(0).at("id").as_string());
  // Uploads a file and then posts a message that names it by URL, returning the message id. The
  // room is taken by the upload itself, not by the message.
  auto post = [&](size_t bytes) {
    auto up = attach(alice_, bytes);
    EXPECT_EQ(up.status, 201) << up.body;
    auto m = srv_->request("POST", "/api/channels/" + channel + "/messages",
                           R"({"content":"","attachments":[{"filename":"a.png","url":")" +
                               member(up, "url") + R"(","mime_type":"image/png","size":)" +
                               std::to_string(bytes) + "}]}",
                           bearer(alice_));
    EXPECT_EQ(m.status, 201) << m.body;
    return member(m, "id");
  };
  const std::string first = post(100 * kKiB);
  (void)post(200 * kKiB);
  EXPECT_EQ(used(alice_), 300 * kKiB);

  ASSERT_EQ(srv_->request("DELETE", "/api/messages/" + first, "", bearer(alice_)).status, 200);
  EXPECT_EQ(used(alice_), 200 * kKiB);

  // Trimming to one message removes the older one (and its file).
  (void)post(50 * kKiB);
  // alice's messages of 200 and 50 KiB are left, and a limit of 1 keeps the newer one.
  ASSERT_EQ(patchStorage("{\"channel_history_limit\": 1}").status, 200);
  int64_t now = used(alice_);
  // The trimming is not finished when the PATCH returns, so the figure is polled for up to 100 x
  // 50 ms, about 5 s, and the loop ends as soon as it is right.
  for (int k = 0; k < 100 && now != 50 * kKiB; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = used(alice_);
  }
  EXPECT_EQ(now, 50 * kKiB);

  auto folder = srv_->request("POST", "/api/storage/folders", R"({"name":"mine"})", bearer(alice_));
  ASSERT_EQ(folder.status, 201) << folder.body;
  auto stored = srv_->request(
      "POST", "/api/storage/files",
      multipartBody({{"folder_id", member(folder, "id")}, {"file", png(70 * kKiB), "s.png"}}),
      formHeaders(alice_));
  ASSERT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(used(alice_), 120 * kKiB);
  // The folder still holds its file of 70 KiB. Deleting it must take the file along: 120 - 70 =
  // 50.
  ASSERT_EQ(
      srv_->request("DELETE", "/api/storage/folders/" + member(folder, "id"), "", bearer(alice_))
          .status,
      200);
  EXPECT_EQ(used(alice_), 50 * kKiB);
}

TEST_F(UploadQuotaTest, UnfinishedUploadsAreFewPerMember) {
  std::vector<std::string> ids;
  // Eight sessions may be open at once. They declare only 10 bytes each, so it is their number and
  // not their size that stops the ninth.
  for (int k = 0; k < 8; ++k) {
    auto r = init(bob_, 10);
    ASSERT_EQ(r.status, 200) << k << " " << r.body;
    ids.push_back(member(r, "upload_id"));
  }
  auto ninth = init(bob_, 10);
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(errorText(ninth), "too many unfinished uploads");
  EXPECT_EQ(init(alice_, 10).status, 200) << "others are not held up";
  // Finishing one makes room for the next.
  ASSERT_EQ(chunk(bob_, ids[0], 0, "0123456789").status, 201);
  EXPECT_EQ(init(bob_, 10).status, 200);
  EXPECT_EQ(init(bob_, 10).status, 429);
}

// Thirty uploads use up the allowance. An attachment is then refused as well, since both routes
// draw on it, while alice still has her own.
TEST_F(UploadQuotaTest, TheFileStoreHasTheUploadRateLimit) {
  for (int k = 0; k < 30; ++k) ASSERT_EQ(store(bob_, 100).status, 201) << k;
  auto r = store(bob_, 100);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(errorText(r), "upload rate limit exceeded");
  EXPECT_EQ(errorText(attach(bob_, 100)), "upload rate limit exceeded") << "one allowance";
  EXPECT_EQ(store(alice_, 100).status, 201);
}

// Sessions live 3 s here, and the sweep runs every 100 ms.
TEST(UploadSessions, OnlyBytesKeepAnUnfinishedUploadAlive) {
  ::setenv("ZERV_TEST_UPLOAD_SESSION_MS", "3000", 1);
  ::setenv("ZERV_TEST_UPLOAD_SWEEP_MS", "100", 1);
  // The variables must be set before the server starts. They are unset right after, so servers
  // started later in this process keep their normal timing.
  TestServer srv(kConfig);
  ::unsetenv("ZERV_TEST_UPLOAD_SESSION_MS");
  ::unsetenv("ZERV_TEST_UPLOAD_SWEEP_MS");
  Session alice = registerUser(srv, "alice");
  auto start = [&] {
    auto r = srv.request("POST", "/api/upload/init", "{\"filename\":\"r.bin\",\"size\":1000}",
                         bearer(alice));
    EXPECT_EQ(r.status, 200) << r.body;
    return member(r, "upload_id");
  };
  const std::string empty = start(), fed = start();
  auto send = [&](const std::string& id, size_t offset, const std::string& bytes) {
    Headers h = bearer(alice);
    h["Upload-Offset"] = std::to_string(offset);
    return srv.request("PATCH", "/api/upload/" + id, bytes, h);
  };
  // Both get a chunk every 150 ms: empty ones for the first, one byte each
  // for the second. The first expires all the same.
  size_t offset = 0;
  bool emptyGone = false;
  // At most 100 rounds of 150 ms, about 15 s, against a lifetime of 3 s. The second upload gets at
  // most 100 of its 1000 bytes, so it never completes and each of its chunks is answered with 200.
  for (int k = 0; k < 100 && !emptyGone; ++k) {
    emptyGone = send(empty, 0, "").status == 404;
    ASSERT_EQ(send(fed, offset, "x").status, 200);
    ++offset;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_TRUE(emptyGone);
  EXPECT_TRUE(srv.waitForLog("Cleaned up expired upload session " + empty));
  // Both sessions were started together, so once the empty one has expired the fed one has
  // outlived 3 s too. It must still be there.
  EXPECT_EQ(srv.request("HEAD", "/api/upload/" + fed, "", bearer(alice)).status, 204);
  EXPECT_EQ(srv.log().find("Cleaned up expired upload session " + fed), std::string::npos);
}

TEST(UploadSizeLimit, UnfinishedUploadsCountInTheFiguresAndTheLimit) {
  ::setenv("ZERV_TEST_STORAGE_JOB_MS", "200", 1);
  TestServer srv(kConfig);
  ::unsetenv("ZERV_TEST_STORAGE_JOB_MS");
  Session owner = registerUser(srv, "owner");
  auto up = srv.request("POST", "/api/upload", multipartBody({{"file", png(1000), "old.png"}}),
                        formHeaders(owner));
  ASSERT_EQ(up.status, 201);
  const std::string oldFile = member(up, "filename");
  SqlFile db(srv.dbPath());
  db.exec("INSERT INTO channels (id, name) VALUES ('c-lim', 'lim')");
  // Writing the rows directly gives the message an old date. The attachment's filepath is the name
  // the server returned, which ties the message to the real file.
  db.exec(
      "INSERT INTO messages (id, channel_id, user_id, content, created_at) VALUES ('m-old', "
      "'c-lim', '" +
      owner.userID + "', 'x', '2020-01-01 00:00:00')");
  db.exec(
      "INSERT INTO attachments (id, message_id, filepath, filename, mime_type, size) VALUES "
      "('a-old', 'm-old', '" +
      oldFile + "', 'old.png', 'image/png', 1000)");

  // Two unfinished uploads of 1 MiB each: over a limit of 1 MiB only with them.
  for (int k = 0; k < 2; ++k) {
    auto i = srv.request("POST", "/api/upload/init", "{\"filename\":\"r.bin\",\"size\":2000000}",
                         bearer(owner));
    ASSERT_EQ(i.status, 200);
    Headers h = bearer(owner);
    h["Upload-Offset"] = "0";
    // Four chunks of 262144 bytes make 1048576, short of the declared 2000000, so the session
    // stays open.
    for (size_t off = 0; off < 1048576; off += 262144) {
      h["Upload-Offset"] = std::to_string(off);
      ASSERT_EQ(srv.request("PATCH", "/api/upload/" + member(i, "upload_id"),
                            pattern(262144, static_cast<unsigned>(off + k)), h)
                    .status,
                200);
    }
  }
  auto info = json::parse(srv.get("/api/server/storage", bearer(owner)).body);
  // Here the bytes received count, not the declared size: 2 x 1048576 + 1000 = 2098152. The three
  // files are the two part files and the finished one.
  EXPECT_EQ(info.at("uploads_bytes").as_int64(), 2 * 1048576 + 1000);
  EXPECT_EQ(info.at("attachments_bytes").as_int64(), 2 * 1048576 + 1000);
  EXPECT_EQ(info.at("total_files").as_int64(), 3);

  ASSERT_EQ(srv.request("PATCH", "/api/server/storage", "{\"max_mb\": 1}", bearer(owner)).status,
            200);
  // The cleanup runs in the background, so its log line is awaited before the message and its file
  // are checked.
  EXPECT_TRUE(srv.waitForLog("Storage size cleanup: deleted 1 messages with attachments"));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM messages WHERE id = 'm-old'"), "0");
  EXPECT_FALSE(fs::exists(srv.dir().path() / "data" / "uploads" / oldFile));
}

}  // namespace
