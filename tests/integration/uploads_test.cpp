// Uploads through the real server: single and resumable uploads with their
// checks, the public download route, and the rule for removing the files of
// deleted messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <thread>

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

// The default list of allowed types admits everything but a few kinds, such
// as bitmaps, which the refusal cases use.
const char* kConfig = "[registration]\nopen = true\n";

// One server and four members serve the whole suite, so files, open sessions and used rate
// allowance carry over from test to test. A new test must compare with counts taken beforehand and
// not leave too much behind.
class UploadsTest : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite. As in the quota tests, the owner is
  // registered before the others.
  static void SetUpTestSuite() {
    server_ = new TestServer(kConfig);
    owner_ = new Session(registerUser(*server_, "owner"));
    alice_ = new Session(registerUser(*server_, "alice"));
    bob_ = new Session(registerUser(*server_, "bob"));
    muted_ = new Session(registerUser(*server_, "muted"));
    // The delete matters as much as the inserts: while the 'everyone' row stays, r-mute with its
    // permissions of 0 is not the member's only role.
    SqlFile db(server_->dbPath());
    // muted holds only a role without permissions.
    db.exec(
        "INSERT INTO roles (id, name, permissions, position) VALUES ('r-mute', 'muted', 0, 1000);"
        "INSERT INTO user_roles (user_id, role_id) VALUES ('" +
        muted_->userID +
        "', 'r-mute');"
        "DELETE FROM user_roles WHERE user_id = '" +
        muted_->userID + "' AND role_id = 'everyone';");
  }
  // The static raw pointers own their objects, and this runs once after the last test, so nothing
  // else frees them.
  static void TearDownTestSuite() {
    for (Session* s : {owner_, alice_, bob_, muted_}) delete s;
    delete server_;
  }

  static fs::path uploads() { return server_->dir().path() / "data" / "uploads"; }
  // Takes a finished body, so that a test can send a damaged one; uploadFile() wraps the usual
  // case of a single "file" part.
  HttpResponse upload(const Session& who, const std::string& body) {
    return server_->request("POST", "/api/upload", body, formHeaders(who));
  }
  HttpResponse uploadFile(const Session& who, const std::string& name, const std::string& bytes) {
    return upload(who, multipartBody({{"file", bytes, name}}));
  }
  // Takes the JSON as text because the refusal cases need bodies that are empty, incomplete or of
  // the wrong type.
  HttpResponse init(const Session& who, const std::string& body) {
    return server_->request("POST", "/api/upload/init", body, bearer(who));
  }
  // The offset is a string so that tests can send "abc" or "+262144"; an empty one leaves the
  // header out altogether.
  HttpResponse chunk(const Session& who, const std::string& id, const std::string& offset,
                     const std::string& bytes) {
    Headers h = bearer(who);
    if (!offset.empty()) h["Upload-Offset"] = offset;
    return server_->request("PATCH", "/api/upload/" + id, bytes, h);
  }
  // A HEAD answer has no body: the progress comes back in the Upload-Offset and Upload-Length
  // headers.
  HttpResponse status(const Session& who, const std::string& id) {
    return server_->request("HEAD", "/api/upload/" + id, "", bearer(who));
  }
  // Files directly in the uploads directory (not "tmp" itself).
  static size_t storedFiles() {
    size_t n = 0;
    // directory_iterator throws if the directory is missing, so a test that may run first has to
    // create uploads() before calling this.
    for (const auto& e : fs::directory_iterator(uploads()))
      if (e.is_regular_file()) ++n;
    return n;
  }
  // Counts every entry whatever its kind, and a "tmp" that does not exist yet as 0.
  static size_t tmpFiles() {
    size_t n = 0;
    if (fs::exists(uploads() / "tmp"))
      for (auto it = fs::directory_iterator(uploads() / "tmp"); it != fs::directory_iterator();
           ++it)
        ++n;
    return n;
  }

  static TestServer* server_;
  static Session *owner_, *alice_, *bob_, *muted_;
};

TestServer* UploadsTest::server_ = nullptr;
Session* UploadsTest::owner_ = nullptr;
Session* UploadsTest::alice_ = nullptr;
Session* UploadsTest::bob_ = nullptr;
Session* UploadsTest::muted_ = nullptr;

TEST_F(UploadsTest, SingleUploadStoresTheBytesAndDownloadServesThem) {
  const std::string bytes = png(200 * 1024);
  auto r = uploadFile(*alice_, "holiday.PNG", bytes);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string stored = member(r, "filename");
  // The stored name is 36 generated characters followed by the extension, here the four of ".PNG".
  EXPECT_EQ(stored.size(), 36u + 4u);
  EXPECT_EQ(stored.substr(36), ".PNG") << "the extension is kept as sent";
  EXPECT_EQ(r.body, "{\"filename\":\"" + stored +
                        "\",\"original\":\"holiday.PNG\",\"mime_type\":\"image/png\",\"size\":" +
                        std::to_string(bytes.size()) + ",\"url\":\"/api/uploads/" + stored +
                        "\"}\n");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 200 KiB strings on a mismatch.
  EXPECT_TRUE(readFile(uploads() / stored) == bytes);
  // Expects no part file at all, which holds only while this test runs ahead of those that leave
  // some, such as the planted half.part in the next one.
  EXPECT_EQ(tmpFiles(), 0u);
  SqlFile db(server_->dbPath());
  // The audit entry comes back as user, kind and details joined by "|", and the detail keys must
  // be in exactly this order.
  EXPECT_EQ(db.audit("upload", stored),
            alice_->userID +
                "|file|{\"mime_type\":\"image/png\",\"original\":\"holiday.PNG\","
                "\"size\":" +
                std::to_string(bytes.size()) + "}");

  // Public download: the same bytes, typed by the extension, never as a page of this site.
  auto d = server_->get("/api/uploads/" + stored);
  ASSERT_EQ(d.status, 200);
  EXPECT_TRUE(d.body == bytes);
  EXPECT_EQ(d.header("content-type"), "image/png");
  EXPECT_EQ(d.header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(d.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(d.header("content-security-policy"), "sandbox");
  EXPECT_EQ(d.header("accept-ranges"), "bytes");
  // A plain link gets no disposition; only a usable ?name=, tried at the end of this test, adds
  // one.
  EXPECT_EQ(d.header("content-disposition"), "");
  const std::string lastModified = d.header("last-modified");
  ASSERT_FALSE(lastModified.empty());

  // The date the server just gave is sent back unchanged, so the file counts as not modified and
  // the body stays empty. A date before the upload brings the full answer again.
  auto notModified = server_->get("/api/uploads/" + stored, {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  auto stale = server_->get("/api/uploads/" + stored,
                            {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);

  // Both ends of a byte range are included, so 100-1099 is 1000 bytes, the same as substr(100,
  // 1000).
  auto part = server_->get("/api/uploads/" + stored, {{"Range", "bytes=100-1099"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == bytes.substr(100, 1000));
  EXPECT_EQ(part.header("content-range"), "bytes 100-1099/" + std::to_string(bytes.size()));
  // Without a start, the number is a length counted from the end: the last 10 bytes.
  auto tail = server_->get("/api/uploads/" + stored, {{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == bytes.substr(bytes.size() - 10));
  // The file has 204800 bytes and the last has index 204799, so a range starting at 204800 holds
  // nothing. The 416 answer names the full size so that the client can correct itself.
  auto past = server_->get("/api/uploads/" + stored,
                           {{"Range", "bytes=" + std::to_string(bytes.size()) + "-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("content-range"), "bytes */" + std::to_string(bytes.size()));
  // The protective header has to be on the error answer as well.
  EXPECT_EQ(past.header("content-security-policy"), "sandbox");

  auto head = server_->request("HEAD", "/api/uploads/" + stored);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // The name is decoded and cut to its last path part, so dir%2Fpic.png gives pic.png. Quotes
  // become underscores and the control byte 7F is written out as the four characters \x7f, so
  // neither can break the quoted header value. An empty name or ".." adds no header.
  struct Name {
    std::string query, disposition;
  } names[] = {
      {"?name=..", ""},
      {"?name=", ""},
      {"?name=say%20%22hi%22.png", "attachment; filename=\"say _hi_.png\""},
      {"?name=dir%2Fpic.png", "attachment; filename=\"pic.png\""},
      {"?name=del%7F.png", "attachment; filename=\"del\\x7f.png\""},
  };
  for (const auto& n : names)
    EXPECT_EQ(server_->get("/api/uploads/" + stored + n.query).header("content-disposition"),
              n.disposition)
        << n.query;
}

TEST_F(UploadsTest, DownloadRefusesWhatIsNotAFinishedFile) {
  // ofstream does not create directories, so they must exist first. Each temporary stream is
  // closed at the end of its statement, which puts the content on disk before the first request.
  fs::create_directories(uploads() / "tmp");
  std::ofstream(uploads() / "tmp" / "half.part") << "unfinished";
  std::ofstream(server_->dir().path() / "data" / "secret.txt") << "secret";
  std::ofstream(uploads() / "page.html") << "<html><script>alert(1)</script></html>";
  // The paths cover a directory, a part file, an escaped slash and escaped dots. All get the same
  // 404 as a missing file, so the answer does not reveal what exists.
  for (const std::string path : {"/api/uploads/", "/api/uploads/a..b", "/api/uploads/tmp",
                                 "/api/uploads/tmp/half.part", "/api/uploads/tmp%2Fhalf.part",
                                 "/api/uploads/%2E%2E/secret.txt", "/api/uploads/missing.png"}) {
    auto r = server_->get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  // A finished file is served even if it is HTML and was put there by hand; the headers, not a
  // refusal, keep its script from running.
  auto page = server_->get("/api/uploads/page.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("content-security-policy"), "sandbox") << "scripts cannot run as the site";
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  std::ofstream(uploads() / "noext") << "just text";
  EXPECT_EQ(server_->get("/api/uploads/noext").header("content-type"), "text/plain; charset=utf-8")
      << "without an extension the content decides";
}

TEST_F(UploadsTest, DownloadFollowsNoLinkPlantedInTheDirectory) {
  fs::create_directories(uploads());
  const fs::path secret = server_->dir().path() / "data" / "host-secret.txt";
  std::ofstream(secret) << "host secret";
  auto up = uploadFile(*alice_, "real.txt", "real content");
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string real = member(up, "filename");
  // The first link leads out of the uploads directory. The second leads to a file that is served
  // under its own name, so it can only be refused for being a link.
  fs::create_symlink(secret, uploads() / "leak.txt");
  fs::create_symlink(uploads() / real, uploads() / "alias.txt");
  fs::create_directory_symlink(server_->dir().path() / "data", uploads() / "datadir");
  // Opening a FIFO for reading normally blocks until a writer appears, so a server that simply
  // opened it would hang on this request.
  ASSERT_EQ(::mkfifo((uploads() / "pipe.bin").c_str(), 0644), 0);
  for (const std::string name : {"leak.txt", "alias.txt", "datadir", "pipe.bin"}) {
    auto r = server_->get("/api/uploads/" + name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "404 page not found\n") << name;
  }
  // The target of alias.txt is still served under its real name, so the refusals above come from
  // the links.
  auto r = server_->get("/api/uploads/" + real + "?name=real.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "real content");
  // The directory is shared with the later tests, and is_regular_file follows links, so leftovers
  // would be counted by storedFiles(). fs::remove takes away the link itself, not its target.
  for (const char* name : {"leak.txt", "alias.txt", "datadir", "pipe.bin"})
    fs::remove(uploads() / name);
}

TEST_F(UploadsTest, SingleUploadRefusalsLeaveNothingBehind) {
  const std::string good = multipartBody({{"file", "hello, text\n", "note.txt"}});
  // Both header sets carry a valid token and pair a good body with a wrong content type, so only
  // the type can cause the refusal.
  Headers plain = bearer(*alice_);
  plain["Content-Type"] = "application/octet-stream";
  Headers noBoundary = bearer(*alice_);
  noBoundary["Content-Type"] = "multipart/form-data";
  // The rejected bitmap is named a.txt, so the type must come from the content. The file over the
  // cap has 10485760 bytes, a size init() accepts elsewhere, but here the multipart framing comes
  // on top.
  struct Case {
    const char* label;
    const Session* who;
    std::string body;
    Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {"no permission", muted_, good, formHeaders(*muted_), 403, "insufficient permissions"},
      {"not multipart", alice_, good, plain, 400, "failed to read file"},
      {"no boundary", alice_, good, noBoundary, 400, "failed to read file"},
      {"truncated", alice_, good.substr(0, good.size() - 12), formHeaders(*alice_), 400,
       "failed to read file"},
      {"part without a file name", alice_, multipartBody({{"file", "x"}}), formHeaders(*alice_),
       400, "failed to read file"},
      {"other field only", alice_, multipartBody({{"doc", "x", "a.txt"}}), formHeaders(*alice_),
       400, "failed to read file"},
      {"type not allowed", alice_, multipartBody({{"file", std::string("BM\x3a\x00", 4), "a.txt"}}),
       formHeaders(*alice_), 400, "file type not allowed"},
      {"over the cap", alice_, multipartBody({{"file", png(10 * 1048576), "big.png"}}),
       formHeaders(*alice_), 400, "failed to read file"},
  };
  // Makes the counts possible even if this test runs alone.
  fs::create_directories(uploads());
  const size_t before = storedFiles();
  const size_t tmpBefore = tmpFiles();
  for (const auto& c : cases) {
    auto r = server_->request("POST", "/api/upload", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(errorText(r), c.error) << c.label;
  }
  // Some refusals come only after part of the body has arrived, so the temporary directory is
  // checked along with the finished files.
  EXPECT_EQ(tmpFiles(), tmpBefore);
  EXPECT_EQ(storedFiles(), before);

  // The body that was refused above for its sender or headers is accepted once both are right.
  auto text = upload(*alice_, good);
  ASSERT_EQ(text.status, 201) << text.body;
  EXPECT_EQ(member(text, "mime_type"), "text/plain; charset=utf-8") << "admitted by text/plain";
}

TEST_F(UploadsTest, LargeBodiesReachTheRouteAndStreamToDisk) {
  // 9449529 bytes, under the cap of 10485760 and not a round multiple of any power-of-two buffer.
  const std::string bytes = png(9 * 1048576 + 12345);
  auto r = uploadFile(*bob_, "big.png", bytes);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(readFile(uploads() / member(r, "filename")) == bytes);
  auto d = server_->get("/api/uploads/" + member(r, "filename"));
  EXPECT_TRUE(d.body == bytes);
}

// The file has 614407 bytes: two chunks of 262144 bring it to 524288, and 90119 remain for the
// last. The second chunk is first broken off, then refused in several ways, and only then sent
// properly.
TEST_F(UploadsTest, ResumableUploadAcrossABrokenConnection) {
  const std::string bytes = png(600 * 1024 + 7);
  auto i =
      init(*alice_, "{\"filename\":\"resumed.bin\",\"size\":" + std::to_string(bytes.size()) + "}");
  ASSERT_EQ(i.status, 200) << i.body;
  const std::string id = member(i, "upload_id");
  EXPECT_EQ(i.body, "{\"upload_id\":\"" + id + "\",\"chunk_size\":262144}\n");
  // The part file is named after the session and exists before any byte has arrived.
  EXPECT_TRUE(fs::exists(uploads() / "tmp" / (id + ".part")));

  auto c1 = chunk(*alice_, id, "0", bytes.substr(0, 262144));
  ASSERT_EQ(c1.status, 200) << c1.body;
  EXPECT_EQ(c1.body, "{\"offset\":262144}\n");

  // The connection breaks in the middle of the next chunk.
  std::string partial = "PATCH /api/upload/" + id +
                        " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + alice_->accessToken +
                        "\r\nUpload-Offset: 262144\r\nContent-Length: 262144\r\n\r\n" +
                        bytes.substr(262144, 100000);
  // The headers promise 262144 bytes but only 100000 follow, so the server is left with an
  // incomplete chunk when the exchange ends.
  rawExchange(server_->port(), partial, std::chrono::milliseconds(300));

  HttpResponse st;
  // Waits up to 50 x 100 ms, about 5 s, until both the reported offset and the part file's length
  // are 262144. Checking the offset alone could pass while the extra bytes are still in the file.
  for (int k = 0; k < 50; ++k) {  // the broken request ends on its own time
    st = status(*alice_, id);
    if (st.header("upload-offset") == "262144" &&
        fs::file_size(uploads() / "tmp" / (id + ".part")) == 262144)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(st.status, 204);
  EXPECT_EQ(st.header("upload-offset"), "262144");
  EXPECT_EQ(st.header("upload-length"), std::to_string(bytes.size()));
  EXPECT_EQ(fs::file_size(uploads() / "tmp" / (id + ".part")), 262144u) << "cut back to Offset";

  // The chunk cap is 307200 bytes, somewhat above the announced chunk_size of 262144, so 307201 is
  // the first length refused. An offset that is no number counts as a mismatch, not as a missing
  // header.
  struct Case {
    const char* label;
    const Session* who;
    std::string offset, body;
    int status;
    std::string error;
  } cases[] = {
      {"someone else", bob_, "262144", "x", 403, "not your upload"},
      {"no offset", alice_, "", "x", 400, "Upload-Offset header required"},
      {"offset not a number", alice_, "abc", "x", 409, "offset mismatch: expected 262144"},
      {"stale offset", alice_, "0", "x", 409, "offset mismatch: expected 262144"},
      {"one byte over the chunk cap", alice_, "262144", std::string(307201, 'x'), 500,
       "failed to write chunk"},
  };
  for (const auto& c : cases) {
    auto r = chunk(*c.who, id, c.offset, c.body);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(errorText(r), c.error) << c.label;
    // No refusal may move the offset, or the proper chunk sent after the loop would no longer fit.
    EXPECT_EQ(status(*alice_, id).header("upload-offset"), "262144") << c.label;
  }
  EXPECT_EQ(status(*bob_, id).status, 403);
  EXPECT_EQ(status(*alice_, "no-such-session").status, 404);
  EXPECT_EQ(errorText(chunk(*alice_, "no-such-session", "0", "x")), "upload session not found");

  // A leading plus sign is accepted, so this is the same offset as 262144.
  auto c2 = chunk(*alice_, id, "+262144", bytes.substr(262144, 262144));
  ASSERT_EQ(c2.status, 200) << c2.body;
  // Five bytes more than the 90119 still missing. The whole chunk is refused, not cut to fit, so
  // the offset stays at 524288 and the client can send it again correctly.
  auto over = chunk(*alice_, id, "524288", bytes.substr(524288) + "extra");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(errorText(over), "chunk exceeds declared size");
  EXPECT_EQ(status(*alice_, id).header("upload-offset"), "524288");
  auto done = chunk(*alice_, id, "524288", bytes.substr(524288));
  ASSERT_EQ(done.status, 201) << done.body;
  const std::string stored = member(done, "filename");
  EXPECT_NE(stored.substr(0, 36), id) << "a new name, not the session id";
  // The type is image/png although the name ends in .bin: as with a single upload, the content
  // decides.
  EXPECT_EQ(done.body, "{\"filename\":\"" + stored +
                           "\",\"original\":\"resumed.bin\",\"mime_type\":\"image/png\",\"size\":" +
                           std::to_string(bytes.size()) + ",\"url\":\"/api/uploads/" + stored +
                           "\"}\n");
  EXPECT_TRUE(server_->get("/api/uploads/" + stored).body == bytes);
  EXPECT_FALSE(fs::exists(uploads() / "tmp" / (id + ".part")));
  EXPECT_EQ(status(*alice_, id).status, 404) << "a finished session is gone";
  SqlFile db(server_->dbPath());
  // A resumed upload leaves the same kind of audit entry as a single one, made when it completes.
  EXPECT_EQ(db.audit("upload", stored),
            alice_->userID +
                "|file|{\"mime_type\":\"image/png\",\"original\":\"resumed.bin\","
                "\"size\":" +
                std::to_string(bytes.size()) + "}");
}

TEST_F(UploadsTest, ChunksOfAnySizeAtAnyOffsetMakeTheSameFile) {
  // Offsets that fall between the server's write boundaries, and chunks that
  // end just before, on and just after one.
  const std::string bytes = png(400 * 1024 + 3);
  auto i =
      init(*alice_, "{\"filename\":\"odd.png\",\"size\":" + std::to_string(bytes.size()) + "}");
  ASSERT_EQ(i.status, 200) << i.body;
  const std::string id = member(i, "upload_id");
  size_t off = 0;
  // The chunks end at 1, 65535, 65536, 65538, 135539, 266611 and 332147, which gives ends on both
  // sides of 65536 and one exactly on it.
  for (size_t n : {size_t{1}, size_t{65534}, size_t{1}, size_t{2}, size_t{70001}, size_t{131072},
                   size_t{65536}}) {
    auto c = chunk(*alice_, id, std::to_string(off), bytes.substr(off, n));
    ASSERT_EQ(c.status, 200) << "chunk at " << off << ": " << c.body;
    off += n;
    EXPECT_EQ(c.body, "{\"offset\":" + std::to_string(off) + "}\n");
  }
  // 77456 bytes are missing and one more is sent. The bytes already written for this chunk must be
  // removed again, or the retry below would produce a damaged file.
  auto over = chunk(*alice_, id, std::to_string(off), bytes.substr(off) + "x");
  EXPECT_EQ(errorText(over), "chunk exceeds declared size");
  EXPECT_EQ(fs::file_size(uploads() / "tmp" / (id + ".part")), off) << "cut back to Offset";
  auto done = chunk(*alice_, id, std::to_string(off), bytes.substr(off));
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_TRUE(server_->get("/api/uploads/" + member(done, "filename")).body == bytes);
}

TEST_F(UploadsTest, ResumableRefusalsAndRejectedType) {
  // A size that is missing, negative or a string gets the same answer as no body at all. Only a
  // valid size is then measured against the limit, and 10485761 is the first one above it.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "filename and size required"},
      {"{\"filename\":\"a\"}", 400, "filename and size required"},
      {"{\"filename\":\"\",\"size\":5}", 400, "filename and size required"},
      {"{\"filename\":\"a\",\"size\":-1}", 400, "filename and size required"},
      {"{\"filename\":\"a\",\"size\":\"5\"}", 400, "filename and size required"},
      {"{\"filename\":\"a\",\"size\":10485761}", 400, "file too large (max 10485760 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = init(*alice_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorText(r), c.error) << c.body;
  }
  // Exactly the limit is accepted. This session is never finished and stays open on the shared
  // server.
  EXPECT_EQ(init(*alice_, "{\"filename\":\"a\",\"size\":10485760}").status, 200);
  EXPECT_EQ(errorText(init(*muted_, "{\"filename\":\"a\",\"size\":1}")),
            "insufficient permissions");

  auto i = init(*alice_, "{\"filename\":\"x.png\",\"size\":4}");
  const std::string id = member(i, "upload_id");
  // The length is given because the text holds zero bytes, which would end a plain literal early.
  // Four bytes complete the upload, and the type is then read from the content, not from the name
  // x.png.
  auto r = chunk(*alice_, id, "0", std::string("BM\x00\x00", 4));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorText(r), "file type not allowed: image/bmp");
  // A rejected type ends the session and removes its part file, so the client has to start again
  // with init().
  EXPECT_FALSE(fs::exists(uploads() / "tmp" / (id + ".part")));
  EXPECT_EQ(status(*alice_, id).status, 404);
}

TEST_F(UploadsTest, ConcurrentChunksOfOneSession) {
  auto i = init(*bob_, "{\"filename\":\"c.txt\",\"size\":200000}");
  const std::string id = member(i, "upload_id");
  const std::string piece = std::string(100000, 'a');
  // Each thread writes only its own response, and both are read after the joins, so no lock is
  // needed.
  HttpResponse a, b;
  std::thread ta([&] { a = chunk(*bob_, id, "0", piece); });
  std::thread tb([&] { b = chunk(*bob_, id, "0", piece); });
  ta.join();
  tb.join();
  // Either request may win, so the codes are compared as a multiset. The loser finds the offset
  // already at 100000 and gets 409.
  std::multiset<int> codes{a.status, b.status};
  EXPECT_EQ(codes, (std::multiset<int>{200, 409})) << a.body << " / " << b.body;
  // The piece must be in the file once; 200000 bytes would mean that both had been written.
  EXPECT_EQ(fs::file_size(uploads() / "tmp" / (id + ".part")), 100000u);
}

TEST_F(UploadsTest, UploadRateLimitIsPerMember) {
  // A member of its own, so that the used-up allowance does not hold back alice and bob in the
  // other tests.
  auto rater = registerUser(*server_, "rater");
  // Single uploads and starts of resumable ones draw on the same allowance.
  for (int k = 0; k < 30; ++k)
    ASSERT_EQ(k % 6 == 0 ? init(rater, "{\"filename\":\"a\",\"size\":1}").status
                         : uploadFile(rater, "a.txt", "x").status,
              k % 6 == 0 ? 200 : 201)
        << k;
  // The loop made 5 starts (k = 0, 6, 12, 18, 24) and 25 single uploads. Five open sessions are
  // below the limit of eight, so this 429 comes from the rate, which the error text confirms.
  auto r = init(rater, "{\"filename\":\"a\",\"size\":1}");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(errorText(r), "upload rate limit exceeded");
  EXPECT_EQ(errorText(uploadFile(rater, "a.txt", "x")), "upload rate limit exceeded");
  EXPECT_EQ(init(*bob_, "{\"filename\":\"a\",\"size\":1}").status, 200) << "others are not limited";
}

TEST_F(UploadsTest, DeletingAMessageRemovesOnlyFilesNothingElseNames) {
  auto ch = server_->request("POST", "/api/channels", "{\"name\":\"files\"}", bearer(*owner_));
  ASSERT_EQ(ch.status, 201);
  const std::string channel = member(ch, "id");
  const std::string mine = member(uploadFile(*alice_, "mine.txt", "mine"), "filename");
  const std::string theirs = member(uploadFile(*bob_, "theirs.txt", "theirs"), "filename");
  const std::string stored = member(uploadFile(*bob_, "kept.txt", "kept"), "filename");
  // These pictures are put on disk by hand, and no table row added here refers to them. They must
  // survive although a message will name them.
  for (const char* n : {"avatar_someone.png", "emoji_e.png", "server_icon.png", "server_icon"})
    std::ofstream(uploads() / n) << "picture";
  SqlFile db(server_->dbPath());
  // Makes this file an entry of the file store too, so a reference remains when the message that
  // names it is deleted.
  db.exec(
      "INSERT INTO storage_files (id, name, filepath, mime_type, size, uploader_id) VALUES "
      "('sf1', 'kept', '" +
      stored + "', 'text/plain', 4, '" + bob_->userID + "')");

  // Posts a message with any file names the caller gives. The server accepts even those of other
  // members' files, so the protection has to work when the message is deleted.
  auto post = [&](const Session& who, const std::vector<std::string>& files) {
    std::string atts;
    for (const auto& f : files) {
      if (!atts.empty()) atts += ",";
      atts +=
          "{\"filename\":\"f\",\"url\":\"/api/uploads/" + f + "\",\"mime_type\":\"x\",\"size\":1}";
    }
    auto r = server_->request("POST", "/api/channels/" + channel + "/messages",
                              "{\"content\":\"x\",\"attachments\":[" + atts + "]}", bearer(who));
    EXPECT_EQ(r.status, 201) << r.body;
    return member(r, "id");
  };
  // bob's own message has to exist before alice's is deleted, since it is what keeps his file in
  // use.
  const std::string bobsMessage = post(*bob_, {theirs});
  // One file of her own and six that are not hers to remove. "./server_icon.png" is another
  // spelling of the path to server_icon.png.
  const std::string attack = post(*alice_, {mine, theirs, stored, "avatar_someone.png",
                                            "emoji_e.png", "./server_icon.png", "server_icon"});
  ASSERT_EQ(server_->request("DELETE", "/api/messages/" + attack, "", bearer(*alice_)).status, 200);
  EXPECT_FALSE(fs::exists(uploads() / mine)) << "her own file, named by nothing else";
  for (const std::string& n :
       {theirs, stored, std::string("avatar_someone.png"), std::string("emoji_e.png"),
        std::string("server_icon.png"), std::string("server_icon")})
    EXPECT_TRUE(fs::exists(uploads() / n)) << n;
  // The attachment rows go with the message even where the file stays.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM attachments WHERE message_id = '" + attack + "'"), "0");

  // Once its last message is gone, the file goes too.
  ASSERT_EQ(server_->request("DELETE", "/api/messages/" + bobsMessage, "", bearer(*bob_)).status,
            200);
  // alice's message is already gone, so bob's was the last thing naming this file.
  EXPECT_FALSE(fs::exists(uploads() / theirs));
  EXPECT_TRUE(fs::exists(uploads() / stored)) << "still a storage file";
}

// A server whose configured largest upload is raised before it starts.
std::unique_ptr<TestServer> serverWithLargestUpload(int mb) {
  // With false the server is set up but not started, which leaves time to change its configuration
  // file.
  auto srv = std::make_unique<TestServer>(kConfig, false);
  const fs::path cfg = srv->dir().path() / "zerv.toml";
  std::string toml = readFile(cfg);
  // "[uploads]\n" is 10 characters long, so the new key becomes the first line of that section.
  // The generated file must contain this header.
  toml.insert(toml.find("[uploads]\n") + 10, "max_size_mb = " + std::to_string(mb) + "\n");
  srv->dir().write("zerv.toml", toml);
  srv->start();
  return srv;
}

TEST(UploadBounds, WholeFileUploadsFollowTheRunningLargestUpload) {
  auto srv = serverWithLargestUpload(140);
  Session owner = registerUser(*srv, "owner");
  // Above what any fixed bound of the routes once allowed (128 MiB).
  const std::string big = png((130u << 20) + 17);
  // The file is 130 MiB plus 17 bytes, between 128 MiB and the configured 140 MiB, and both upload
  // routes must take it.
  auto up = srv->request("POST", "/api/upload", multipartBody({{"file", big, "big.png"}}),
                         formHeaders(owner));
  ASSERT_EQ(up.status, 201) << up.body.substr(0, 200);
  // Compares only the sizes, which avoids reading the large file back into memory.
  EXPECT_EQ(fs::file_size(srv->dir().path() / "data" / "uploads" / member(up, "filename")),
            big.size());
  auto stored = srv->request("POST", "/api/storage/files", multipartBody({{"file", big, "b.png"}}),
                             formHeaders(owner));
  ASSERT_EQ(stored.status, 201) << stored.body.substr(0, 200);

  // The owner lowers the setting: the next requests are bounded by the new figure.
  ASSERT_EQ(
      srv->request("PATCH", "/api/server/settings", "{\"max_upload_size_mb\": 1}", bearer(owner))
          .status,
      200);
  // 2 MiB and 512 KiB lie on either side of the new limit of 1 MiB. The server is not restarted,
  // so the routes must read the current setting for each request.
  const std::string two = multipartBody({{"file", png(2 << 20), "two.png"}});
  const std::string half = multipartBody({{"file", png(1 << 19), "half.png"}});
  auto over = srv->request("POST", "/api/upload", two, formHeaders(owner));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(errorText(over), "failed to read file");
  // Both routes answer 400, but each with its own error text.
  auto overStored = srv->request("POST", "/api/storage/files", two, formHeaders(owner));
  EXPECT_EQ(overStored.status, 400);
  EXPECT_EQ(errorText(overStored), "file too large");
  // The smaller file passes on both routes, so the setting lowered the limit and did not shut
  // uploads off.
  EXPECT_EQ(srv->request("POST", "/api/upload", half, formHeaders(owner)).status, 201);
  EXPECT_EQ(srv->request("POST", "/api/storage/files", half, formHeaders(owner)).status, 201);
}

}  // namespace
