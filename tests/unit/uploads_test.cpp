/*
 * Exercises what an upload passes through: cleaning of client and stored file names, removal of
 * files on disk, the store of unfinished sessions, the per-user rate limit and the pipe that
 * carries a request body from a producer to a reader. The file tests work in temporary directories
 * with the process id in their names, so that runs side by side do not disturb each other. Sweeps
 * and the rate limiter are handed the current time as an argument, which lets the tests jump ahead
 * by a minute or an hour without sleeping. The session and pipe tests also use a second thread
 * where lock order or hand-over matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "http/body_pipe.h"
#include "uploads/files.h"
#include "uploads/sessions.h"

using namespace zerv;
namespace fs = std::filesystem;

namespace {

// The extension runs from the last dot of the last path component, dot included and case kept. In
// "dir.d/file" the dot belongs to the directory, so there is none; ".hidden" is all extension.
TEST(UploadFiles, ExtensionOfClientNames) {
  struct C {
    const char* name;
    const char* ext;
  } cases[] = {
      {"photo.JPG", ".JPG"},   {"archive.tar.gz", ".gz"},
      {"noext", ""},           {"dir.d/file", ""},
      {".hidden", ".hidden"},  {"trailing.", "."},
      {"a/b.c/d.txt", ".txt"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fileExtension(c.name), c.ext) << c.name;
}

// Only the last path component survives, and names that leave nothing usable, such as "..", come
// back empty, so a caller must be ready for that. Quotes, backslashes and control characters each
// turn into one underscore: "\r\t" gives two. A byte that is not valid UTF-8 becomes U+FFFD (ef bf
// bd), while a valid é stays as it is.
TEST(UploadFiles, SanitizedDownloadNames) {
  struct C {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"a/b/c.txt", "c.txt"},
      {"dir/", "dir"},
      {"/", ""},
      {"say \"hi\".txt", "say _hi_.txt"},
      {"back\\slash", "back_slash"},
      {"line\nbreak\r\t.txt", "line_break__.txt"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFilename(c.in), c.out) << c.in;
}

// The result includes its surrounding quotes. Printable characters such as é stay raw, while DEL
// and the invisible soft hyphen U+00AD are written as escapes, and quotes and backslashes get a
// backslash.
TEST(UploadFiles, QuotedDownloadNames) {
  EXPECT_EQ(quoteFilename("a b.txt"), "\"a b.txt\"");
  EXPECT_EQ(quoteFilename("del\x7f"), "\"del\\x7f\"");
  EXPECT_EQ(quoteFilename("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quoteFilename("soft\xc2\xad"), "\"soft\\u00ad\"");
  EXPECT_EQ(quoteFilename("q\"\\"), "\"q\\\"\\\\\"");
}

// The result is relative to the upload directory, so "/etc/passwd" loses its leading slash and
// names a file below it. Two dots in a row refuse the name wherever they stand, even in "a..png";
// empty means refused.
TEST(UploadFiles, StoredNamesStayInside) {
  struct C {
    const char* stored;
    const char* name;
  } cases[] = {
      {"a.png", "a.png"},
      {"./a.png", "a.png"},
      {"x//a.png", "x/a.png"},
      {"/etc/passwd", "etc/passwd"},
      {"../a.png", ""},
      {"a..png", ""},
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(storedFileName("data/uploads", c.stored), c.name) << c.stored;
}

TEST(UploadFiles, UnreferencedAttachmentFilesOnly) {
  fs::path dir = fs::temp_directory_path() / ("zerv_rm_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* n : {"mine.txt", "theirs.txt", "avatar_u1.png", "emoji_e1.gif",
                        "server_icon.png", "server_icon"})
    std::ofstream(dir / n) << "x";
  std::vector<std::string> asked;
  // "./emoji_e1.gif" is the same picture spelled differently, so the name has to be normalised
  // before it is recognised as one. "../outside" must not reach the callback either.
  removeUnreferencedFiles(dir.string(),
                          {"mine.txt", "theirs.txt", "avatar_u1.png", "./emoji_e1.gif",
                           "server_icon.png", "server_icon", "../outside"},
                          [&](const std::string& name, const std::string&) {
                            // Returning true means the file is still referenced: theirs.txt is
                            // kept and mine.txt goes.
                            asked.push_back(name);
                            return name == "theirs.txt";
                          });
  EXPECT_FALSE(fs::exists(dir / "mine.txt"));
  for (const char* n :
       {"theirs.txt", "avatar_u1.png", "emoji_e1.gif", "server_icon.png", "server_icon"})
    EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_EQ(asked, (std::vector<std::string>{"mine.txt", "theirs.txt"}))
      << "pictures are never even considered";
  fs::remove_all(dir);
}

TEST(UploadFiles, RemoveByPrefixTakesExactNameToo) {
  fs::path dir = fs::temp_directory_path() / ("zerv_px_" + std::to_string(::getpid()));
  fs::create_directories(dir / "avatar_u1.dir");
  for (const char* n :
       {"avatar_u1.png", "avatar_u1.gif", "avatar_u1", "avatar_u10.png", "avatar_u1x"})
    std::ofstream(dir / n) << "x";
  // The dot at the end of the prefix is what keeps user u1 apart from u10 and u1x. A file without
  // an extension has no such dot, so its exact name is passed separately.
  removeFilesByPrefix(dir.string(), "avatar_u1.", "avatar_u1");
  EXPECT_FALSE(fs::exists(dir / "avatar_u1.png"));
  EXPECT_FALSE(fs::exists(dir / "avatar_u1.gif"));
  EXPECT_FALSE(fs::exists(dir / "avatar_u1"));
  EXPECT_TRUE(fs::exists(dir / "avatar_u10.png"));
  EXPECT_TRUE(fs::exists(dir / "avatar_u1x"));
  EXPECT_TRUE(fs::exists(dir / "avatar_u1.dir")) << "directories are not files";
  fs::remove_all(dir);
}

TEST(UploadSessions, SweepRemovesExpiredButNeverWaitsForABusySession) {
  fs::path dir = fs::temp_directory_path() / ("zerv_sw_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  UploadSessionStore store(std::chrono::hours(1));
  auto now = std::chrono::system_clock::now();
  // Gives the session a real file on disk and an expiry relative to the fixed now; a negative
  // offset makes it expired from the start.
  auto make = [&](const std::string& id, std::chrono::seconds fromNow) {
    auto s = std::make_shared<UploadSession>();
    s->ID = id;
    s->TempPath = (dir / (id + ".part")).string();
    s->ExpiresAt = now + fromNow;
    std::ofstream(s->TempPath) << "part";
    store.Put(s);
    return s;
  };
  auto old = make("old", std::chrono::seconds(-1));
  auto busy = make("busy", std::chrono::seconds(-1));
  auto live = make("live", std::chrono::seconds(60));
  // Held through the sweep below, so "busy" keeps its file and its place in the store although it
  // expired at the same moment as "old".
  std::unique_lock chunk(busy->mu);  // a chunk is being written
  EXPECT_EQ(store.Sweep(now), std::vector<std::string>{"old"});
  EXPECT_TRUE(old->dropped);
  EXPECT_FALSE(fs::exists(old->TempPath));
  EXPECT_TRUE(fs::exists(busy->TempPath));
  EXPECT_TRUE(fs::exists(live->TempPath));
  EXPECT_EQ(store.Get("old"), nullptr);
  EXPECT_NE(store.Get("busy"), nullptr);
  // A completing chunk holds its session and takes the store's lock.
  std::thread completing([&] {
    // The session's lock is still held by the main thread here, so Delete must not wait for it; if
    // it did, the join below would never return.
    store.Delete("busy");
    busy->dropped = true;
  });
  completing.join();
  chunk.unlock();
  // An hour later "live", which had 60 seconds left, has expired too. "busy" is not reported
  // because Delete already took it out of the store.
  EXPECT_TRUE(store.Sweep(now + std::chrono::hours(1)) == std::vector<std::string>{"live"});
  EXPECT_EQ(store.size(), 0u);
  fs::remove_all(dir);
}

// The window opens with a user's first call and is not moved by later ones. Exactly 60 seconds
// after it is still inside; 61 seconds starts a new window with a fresh count. Users are counted
// apart.
TEST(UploadLimiter, FixedWindowPerUser) {
  UploadRateLimiter lim(30);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(lim.Allow("u", t0));
  EXPECT_FALSE(lim.Allow("u", t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(lim.Allow("other", t0));
  EXPECT_FALSE(lim.Allow("u", t0 + std::chrono::seconds(60))) << "the window ends after 60 s";
  EXPECT_TRUE(lim.Allow("u", t0 + std::chrono::seconds(61)));
  // The call at 61 s was the first of the new window, so 29 more make 30 and the next one is
  // refused.
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(lim.Allow("u", t0 + std::chrono::seconds(62)));
  EXPECT_FALSE(lim.Allow("u", t0 + std::chrono::seconds(62)));
}

TEST(BodyPipe, HandsOutBytesInOrderWithinTheLimit) {
  int wakes = 0;
  BodyPipe pipe(8, [&] { ++wakes; });
  EXPECT_TRUE(pipe.roomOrWait());
  // push takes the bytes even when they go over the capacity of 8. Holding back is up to the
  // producer, which asks roomOrWait first.
  pipe.push({'a', 'b', 'c', 'd', 'e'});
  pipe.push({'f', 'g', 'h', 'i', 'j'});
  // A false answer also registers the producer as waiting, which is why a later read calls the
  // wake callback.
  EXPECT_FALSE(pipe.roomOrWait()) << "10 bytes queued of 8";
  pipe.finish();
  // The limit counts bytes handed to the reader, not bytes queued: 3 + 2 + 2 reach 7, and the 3
  // still queued make the next read fail.
  pipe.setLimit(7);
  char buf[16];
  auto n = pipe.read(buf, 3);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "abc");
  // The buffer could take 16 bytes, but one read stops at the end of a pushed block, so only the
  // rest of the first block comes back.
  n = pipe.read(buf, 16);
  EXPECT_EQ(std::string(buf, *n), "de");
  // Both reads left fewer than 8 bytes queued, 7 and then 5, yet the producer is woken just once
  // for its one wait.
  EXPECT_EQ(wakes, 1) << "room appeared for the waiting producer";
  n = pipe.read(buf, 16);
  EXPECT_EQ(std::string(buf, *n), "fg") << "up to the limit";
  // Going over the limit is an error and not a read of 0 bytes, so a cut body cannot pass for a
  // complete one.
  n = pipe.read(buf, 16);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.message(), "http: request body too large");
}

TEST(BodyPipe, EndAndFailureAfterQueuedBytes) {
  BodyPipe pipe(1 << 20, [] {});
  std::thread producer([&] {
    pipe.push({'x'});
    pipe.fail("unexpected EOF");
  });
  char buf[4];
  std::string got;
  // Declared outside the loop so that what ended it, an error or a read of 0 bytes, can be checked
  // afterwards.
  Result<size_t> n = size_t{0};
  while ((n = pipe.read(buf, sizeof buf)) && *n > 0) got.append(buf, *n);
  producer.join();
  EXPECT_EQ(got, "x");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.message(), "unexpected EOF");

  // A finished pipe with nothing queued answers with success and 0 bytes; that is how a normal end
  // differs from a failure.
  BodyPipe done(16, [] {});
  done.finish();
  auto z = done.read(buf, 4);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(*z, 0u);
}

}  // namespace

namespace {

// Unfinished files of an earlier run (no session) go once they are older than
// a session could live; files of live sessions, fresh files and anything not
// ".part" stay.
TEST(UploadSessions, TheSweepRemovesOldUnfinishedFilesThatNoSessionOwns) {
  const fs::path dir = fs::temp_directory_path() / ("zerv-parts-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The time is set back after the file has been written and closed, since writing would set it to
  // the present again. The sweep judges age by this time.
  auto make = [&](const std::string& name, std::chrono::minutes age) {
    std::ofstream(dir / name) << "partial";
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - age);
  };
  make("orphan-old.part", std::chrono::minutes(45));
  make("orphan-fresh.part", std::chrono::minutes(5));
  make("live-old.part", std::chrono::minutes(45));
  make("notes-old.txt", std::chrono::minutes(45));

  UploadSessionStore store(std::chrono::hours(1));
  auto live = std::make_shared<UploadSession>();
  live->ID = "live-old";
  live->TempPath = (dir / "live-old.part").string();
  live->ExpiresAt = std::chrono::system_clock::now() + std::chrono::minutes(10);
  store.Put(live);

  store.Sweep(std::chrono::system_clock::now());
  EXPECT_TRUE(fs::exists(dir / "orphan-old.part")) << "no directory given: nothing is touched";

  // With a limit of 30 minutes the orphan of 45 goes and the one of 5 stays. "live-old.part" is 45
  // minutes old as well, but its session protects it.
  store.SetOrphanDir(dir.string(), std::chrono::minutes(30));
  store.Sweep(std::chrono::system_clock::now());
  EXPECT_FALSE(fs::exists(dir / "orphan-old.part"));
  EXPECT_TRUE(fs::exists(dir / "orphan-fresh.part"));
  EXPECT_TRUE(fs::exists(dir / "live-old.part"));
  EXPECT_TRUE(fs::exists(dir / "notes-old.txt"));
  EXPECT_EQ(store.size(), 1u);
  fs::remove_all(dir);
}

}  // namespace
