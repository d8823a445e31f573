// A disk that refuses to grow files under the running server, during single
// and resumable uploads, avatar writes and database writes: a clear error
// answer, nothing half written left behind, the database intact, and the
// server still serving.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "auth_client.h"
#include "fault_support.h"
#include "files_support.h"
#include "harness.h"
#include "sql_file.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using fault::filesIn;
using fault::limitFileSize;

// Each test gets its own server with two registered users. A test first makes a write that
// succeeds, then lowers the server's file size limit with limitFileSize, repeats the write and
// checks the answer, the files on disk and that other requests still work. Passing -1 lifts the
// limit, after which the same write must succeed in the same process. One test holds a database
// lock from outside instead of limiting sizes. TearDown runs after every test, so each fault also
// ends with an orderly stop and a database check.
class DiskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<TestServer>("[registration]\nopen = true\n");
    owner_ = registerUser(*srv_, "owner");
    alice_ = registerUser(*srv_, "alice");
  }
  void TearDown() override {
    // Whatever happened, the database file is sound once the server has gone.
    if (!srv_) return;
    // The server has to exit before the file is opened, so the check sees what it left behind. A
    // nonzero exit status prints the server's log.
    EXPECT_EQ(srv_->stop(SIGTERM), 0) << srv_->log();
    SqlFile db(srv_->dbPath());
    EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
  }

  fs::path uploads() const { return srv_->dir().path() / "data" / "uploads"; }

  HttpResponse upload(const Session& s, const std::string& content, const std::string& name) {
    return srv_->request("POST", "/api/upload", multipartBody({{"file", content, name}}),
                         formHeaders(s));
  }
  // The caller chooses the offset, so a test can send the same range again after a failure.
  HttpResponse chunk(const Session& s, const std::string& id, size_t offset,
                     const std::string& bytes) {
    Headers h = bearer(s);
    h["Upload-Offset"] = std::to_string(offset);
    return srv_->request("PATCH", "/api/upload/" + id, bytes, h);
  }
  HttpResponse avatar(const Session& s, const std::string& content, const std::string& name) {
    return srv_->request("POST", "/api/users/me/avatar", multipartBody({{"file", content, name}}),
                         formHeaders(s));
  }
  // Called while the limit is still in force: a request with a user's token must work too, not
  // just the health check.
  void expectServing() {
    EXPECT_EQ(srv_->get("/api/health").status, 200);
    EXPECT_EQ(srv_->get("/api/channels", bearer(alice_)).status, 200);
  }

  std::unique_ptr<TestServer> srv_;
  Session owner_, alice_;
};

TEST_F(DiskFaultTest, SingleUploadOnAFullDiskFailsAndLeavesNoFile) {
  ASSERT_EQ(upload(alice_, png(1000), "first.png").status, 201);
  // Taken after one good upload, so the comparison also shows that the failed upload did not
  // disturb a file already stored.
  const auto before = filesIn(uploads());

  // The 64 KiB limit lies below the 300 KiB picture, so the write can begin but not finish.
  limitFileSize(*srv_, 64 * 1024);
  auto r = upload(alice_, png(300 * 1024), "big.png");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorText(r), "failed to write file");
  EXPECT_EQ(filesIn(uploads()), before) << "a partial file was stored";
  EXPECT_EQ(filesIn(uploads() / "tmp"), std::vector<std::string>{}) << "temporary file left";
  expectServing();

  // The upload that failed must now succeed without a restart, so the failure left no lasting
  // state in the server.
  limitFileSize(*srv_, -1);
  const std::string content = png(300 * 1024);
  auto ok = upload(alice_, content, "big.png");
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_TRUE(srv_->get(member(ok, "url")).body == content);
}

TEST_F(DiskFaultTest, ResumableChunkOnAFullDiskKeepsTheOffsetAndTheFileExact) {
  const std::string content = png(300 * 1024);
  auto init = srv_->request(
      "POST", "/api/upload/init",
      R"({"filename":"big.png","size":)" + std::to_string(content.size()) + "}", bearer(alice_));
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = member(init, "upload_id");
  const fs::path part = uploads() / "tmp" / (id + ".part");

  ASSERT_EQ(chunk(alice_, id, 0, content.substr(0, 100 * 1024)).status, 200);
  // 100 KiB are stored and the limit is 150 KiB, so 50 KiB of the next 200 KiB chunk could still
  // reach the disk.
  limitFileSize(*srv_, 150 * 1024);
  // Half of this chunk would fit: none of it may count.
  auto r = chunk(alice_, id, 100 * 1024, content.substr(100 * 1024, 200 * 1024));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorText(r), "failed to write chunk");
  // A client resumes from this offset, so it must match the length of the file on disk. If the two
  // differed, the resent chunk would leave a gap or repeat bytes.
  auto head = srv_->request("HEAD", "/api/upload/" + id, "", bearer(alice_));
  EXPECT_EQ(head.header("upload-offset"), std::to_string(100 * 1024));
  EXPECT_EQ(fs::file_size(part), 100u * 1024) << "the temporary file kept a partial chunk";
  expectServing();

  limitFileSize(*srv_, -1);
  // The same range at the same offset now completes the 300 KiB, so the answer is 201 and carries
  // the URL, where the first chunk got 200.
  auto done = chunk(alice_, id, 100 * 1024, content.substr(100 * 1024, 200 * 1024));
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_TRUE(srv_->get(member(done, "url")).body == content) << "the stored file is not exact";
}

TEST_F(DiskFaultTest, AvatarOnAFullDiskKeepsTheOldAvatar) {
  const std::string old = png(20 * 1024);
  auto first = avatar(alice_, old, "me.png");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string url = member(first, "avatar_url");

  limitFileSize(*srv_, 64 * 1024);
  // A GIF replaces a PNG here, so the two avatars have different file names and a leftover of
  // either shows up in the listing.
  auto r = avatar(alice_, gif(200 * 1024), "me.gif");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorText(r), "failed to write file");
  auto me = srv_->get("/api/users/" + alice_.userID, bearer(alice_));
  EXPECT_EQ(member(me, "avatar_url"), url);
  EXPECT_TRUE(srv_->get(url).body == old) << "the old avatar is gone or damaged";
  EXPECT_EQ(filesIn(uploads()), std::vector<std::string>{"avatar_" + alice_.userID + ".png"});
  EXPECT_EQ(filesIn(uploads() / "tmp"), std::vector<std::string>{});
  expectServing();

  limitFileSize(*srv_, -1);
  auto ok = avatar(alice_, gif(200 * 1024), "me.gif");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // After a successful change only the .gif remains: the old .png is removed once the new avatar
  // has taken its place.
  EXPECT_EQ(filesIn(uploads()), std::vector<std::string>{"avatar_" + alice_.userID + ".gif"});
}

// The picture is stored but its URL cannot be: the member keeps a URL that
// names a whole file (the old avatar), and the new file does not linger.
TEST_F(DiskFaultTest, AvatarWhoseURLCannotBeStoredKeepsTheOldAvatar) {
  const std::string old = png(20 * 1024);
  auto first = avatar(alice_, old, "me.png");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string url = member(first, "avatar_url");

  {
    // Another process holds the write lock past the server's busy timeout.
    SqlFile locker(srv_->dbPath());
    // No size limit is set in this test, so the picture can be written and only the database
    // update fails.
    locker.exec("BEGIN EXCLUSIVE");
    auto r = avatar(alice_, gif(30 * 1024), "me.gif");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(errorText(r), "failed to update avatar");
    // Read while the lock is still held, so the old URL must be readable before the other process
    // lets go.
    EXPECT_EQ(member(srv_->get("/api/users/" + alice_.userID, bearer(alice_)), "avatar_url"), url);
    locker.exec("COMMIT");
  }
  auto got = srv_->get(url);
  EXPECT_EQ(got.status, 200) << "the stored avatar URL names a removed file";
  EXPECT_TRUE(got.body == old);
  EXPECT_EQ(filesIn(uploads()), std::vector<std::string>{"avatar_" + alice_.userID + ".png"});
}

// No file may grow at all: every database write fails, as on a database
// made read-only under the running server (a changed mode cannot take back
// descriptors the server already holds, and binds no root).
TEST_F(DiskFaultTest, DatabaseThatCannotBeWrittenFailsWritesAndKeepsReads) {
  auto channels = json::parse(srv_->get("/api/channels", bearer(alice_)).body);
  const std::string channel = std::string(channels.as_array().at(0).at("id").as_string());
  const std::string messages = "/api/channels/" + channel + "/messages";
  ASSERT_EQ(srv_->request("POST", messages, R"({"content":"before"})", bearer(alice_)).status, 201);

  limitFileSize(*srv_, 0);
  // Repeated so that one failed write is shown not to change how the next is answered.
  for (int i = 0; i < 3; ++i) {
    auto r = srv_->request("POST", messages, R"({"content":"during"})", bearer(alice_));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(errorText(r), "failed to create message");
  }
  // A second kind of write, an update by the owner, must fail with its own clear error.
  auto patch =
      srv_->request("PATCH", "/api/channels/" + channel, R"({"topic":"during"})", bearer(owner_));
  EXPECT_EQ(patch.status, 500);
  EXPECT_EQ(errorText(patch), "failed to update channel");
  auto list = srv_->get(messages, bearer(alice_));
  EXPECT_EQ(list.status, 200);
  // The quotes are part of the search, so only a complete JSON string matches.
  EXPECT_NE(list.body.find("\"before\""), std::string::npos);
  EXPECT_EQ(list.body.find("\"during\""), std::string::npos);
  expectServing();

  limitFileSize(*srv_, -1);
  ASSERT_EQ(srv_->request("POST", messages, R"({"content":"after"})", bearer(alice_)).status, 201);
  list = srv_->get(messages, bearer(alice_));
  EXPECT_NE(list.body.find("\"after\""), std::string::npos);
  // Checked again after writes work, because a failed message must not turn up later either.
  EXPECT_EQ(list.body.find("\"during\""), std::string::npos);
  SqlFile db(srv_->dbPath());
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace zt
