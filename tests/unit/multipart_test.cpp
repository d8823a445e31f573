/*
 * Runs multipart::Read over request bodies built in memory and compares the outcome kind, the form
 * it fills and the bytes that reach the file sink. Bodies are put together from part() and end()
 * around one fixed boundary and served through a StringBodyReader, while the openFile callback
 * hands Read a sink owned by the test. The table of small bodies is repeated at several read
 * sizes, and separate tests cover a large file, the failure kinds, boundary extraction from a
 * content type and the sink that writes to disk.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace zerv;

namespace {

// Collects file bytes in memory so a test can compare them after Read returns. With failAfter set,
// a write is refused once data holds something: the first non-empty write succeeds and the next
// one fails, which imitates a disk filling up midway.
struct MemorySink final : multipart::FileSink {
  std::string data;
  bool failAfter = false;
  Status write(const char* p, size_t n) override {
    if (failAfter && !data.empty()) return Error{"write: no space left on device"};
    data.append(p, n);
    return {};
  }
};

// One request body and what Read must make of it. The members after kind are compared only for
// rows expecting Ok; in a Malformed row they merely fill the initializer.
struct Case {
  const char* label;
  std::string body;
  multipart::Outcome::Kind kind;
  std::map<std::string, std::string> fields;
  bool hasFile;
  std::string filename;
  std::string file;
};

// The bare token, as Read takes it. The leading dashes belong to the delimiter lines and are added
// by part() and end().
const std::string kB = "XyZzY";

// Builds one part, from its delimiter line to the line break after the content. That last CRLF
// belongs to the following delimiter and not to the content, so content "x" must arrive as exactly
// "x". Fields get the octet-stream type too, which shows that a filename, not the content type,
// makes a part a file.
std::string part(const std::string& disp, const std::string& content) {
  return "--" + kB + "\r\nContent-Disposition: form-data; " + disp +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}
// The two dashes after the token close the body. A body without this line has to be reported as
// Malformed even when its parts are complete.
std::string end() {
  return "--" + kB + "--\r\n";
}

// File content that looks like the boundary without being one.
const std::string kTricky =
    std::string("a\r\n--XyZz\r\n--XyZzYX\r\n--XyZzY_") + '\0' + "\xff" + "z";

std::vector<Case> cases() {
  return {
      {"file and fields",
       part("name=\"name\"", "party") + part("name=\"file\"; filename=\"p.png\"", "PNGDATA") +
           end(),
       multipart::Outcome::Ok,
       {{"name", "party"}},
       true,
       "p.png",
       "PNGDATA"},
      {"field after file",
       part("name=\"file\"; filename=\"a.txt\"", "x") + part("name=\"folder_id\"", "f1") + end(),
       multipart::Outcome::Ok,
       {{"folder_id", "f1"}},
       true,
       "a.txt",
       "x"},
      {"boundary-like content",
       part("name=\"file\"; filename=\"t.bin\"", kTricky) + end(),
       multipart::Outcome::Ok,
       {},
       true,
       "t.bin",
       kTricky},
      {"empty file",
       part("name=\"file\"; filename=\"e\"", "") + end(),
       multipart::Outcome::Ok,
       {},
       true,
       "e",
       ""},
      {"directories dropped from the name",
       part("name=\"file\"; filename=\"../../etc/x.JPG\"", "j") + end(),
       multipart::Outcome::Ok,
       {},
       true,
       "x.JPG",
       "j"},
      {"quoted name with escapes",
       part("name=\"file\"; filename=\"a\\\"b.gif\"", "g") + end(),
       multipart::Outcome::Ok,
       {},
       true,
       "a\"b.gif",
       "g"},
      {"preamble and padding",
       "ignored preamble\r\n--" + kB +
           " \t\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n" + end() + "epilogue",
       multipart::Outcome::Ok,
       {{"n", "v"}},
       false,
       "",
       ""},
      {"part without a file name is a field",
       part("name=\"file\"", "plain") + end(),
       multipart::Outcome::Ok,
       {{"file", "plain"}},
       false,
       "",
       ""},
      {"second file part ignored",
       part("name=\"file\"; filename=\"1\"", "one") + part("name=\"file\"; filename=\"2\"", "two") +
           end(),
       multipart::Outcome::Ok,
       {},
       true,
       "1",
       "one"},
      {"truncated inside the file",
       part("name=\"file\"; filename=\"t\"", "abc").substr(0, 80),
       multipart::Outcome::Malformed,
       {},
       true,
       "t",
       ""},
      {"no closing boundary",
       part("name=\"file\"; filename=\"t\"", "abc"),
       multipart::Outcome::Malformed,
       {},
       true,
       "t",
       ""},
      {"no boundary at all", "just some bytes", multipart::Outcome::Malformed, {}, false, "", ""},
      {"empty body", "", multipart::Outcome::Malformed, {}, false, "", ""},
      {"header line without colon",
       "--" + kB + "\r\nbroken\r\n\r\nx\r\n" + end(),
       multipart::Outcome::Malformed,
       {},
       false,
       "",
       ""},
  };
}

TEST(Multipart, CasesAtEveryReadSize) {
  // The same body must parse alike however it is cut up. A step of 1 splits the delimiters, header
  // lines and line breaks across reads, while SIZE_MAX puts no practical bound on a read.
  for (size_t step : {size_t{1}, size_t{3}, size_t{64}, SIZE_MAX}) {
    for (const auto& c : cases()) {
      SCOPED_TRACE(std::string(c.label) + " step " + std::to_string(step));
      StringBodyReader body(c.body, step);
      // A fresh sink for each row and step, since write() appends and leftovers would spoil the
      // comparison below.
      MemorySink sink;
      multipart::Options opts;
      // The callback returns a plain pointer to a stack object, so the sink stays owned by the
      // test and must outlive the Read call. Both file parts of the "second file part ignored" row
      // would get this same sink, so data equal to "one" proves that the second part's bytes were
      // not written.
      opts.openFile = [&](const std::string&) -> Result<multipart::FileSink*> { return &sink; };
      auto out = multipart::Read(body, kB, opts);
      EXPECT_EQ(out.kind, c.kind) << out.error;
      // After a failure the form and the sink may be partly filled, so nothing beyond the kind is
      // compared.
      if (c.kind != multipart::Outcome::Ok) continue;
      using Fields = std::map<std::string, std::string>;
      // Copying into a std::map makes the comparison independent of the order in which the form
      // holds its fields.
      EXPECT_EQ(Fields(out.form.fields.begin(), out.form.fields.end()), c.fields);
      EXPECT_EQ(out.form.hasFile, c.hasFile);
      EXPECT_EQ(out.form.filename, c.filename);
      EXPECT_EQ(sink.data, c.file);
      EXPECT_EQ(out.form.fileSize, static_cast<int64_t>(c.file.size()));
    }
  }
}

TEST(Multipart, LargeFileStreamsInPieces) {
  // 3145745 bytes: the extra 17 keep the length from being a multiple of the 70000-byte read step
  // or of a power of two, so the last piece is a partial one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Mixing in i >> 9 makes neighbouring 512-byte blocks differ: byte 0 is 0 and byte 512 is 1. A
  // plain multiple of i would repeat every 256 bytes and could hide a dropped or repeated block.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  std::string body = part("name=\"file\"; filename=\"big.bin\"", big) + end();
  StringBodyReader reader(body, 70000);
  struct Counting final : multipart::FileSink {
    std::string data;
    // Tracks the biggest single write, which is how the test sees that the file was streamed and
    // not gathered in memory first.
    size_t largestWrite = 0;
    Status write(const char* p, size_t n) override {
      largestWrite = std::max(largestWrite, n);
      data.append(p, n);
      return {};
    }
  } sink;
  multipart::Options opts;
  opts.openFile = [&](const std::string&) -> Result<multipart::FileSink*> { return &sink; };
  auto out = multipart::Read(reader, kB, opts);
  ASSERT_TRUE(out.ok()) << out.error;
  // A plain boolean check, because EXPECT_EQ would print both strings of three megabytes on
  // failure.
  EXPECT_TRUE(sink.data == big);
  EXPECT_LE(sink.largestWrite, size_t{128 * 1024});  // never the whole file at once
}

TEST(Multipart, FailuresAreTold) {
  // 1123 bytes in total: 110 up to the end of the part headers, 1000 of content, 2 for the line
  // break and 11 for the closing line.
  std::string body = part("name=\"file\"; filename=\"f\"", std::string(1000, 'a')) + end();
  {
    SCOPED_TRACE("body over the reader's limit");
    StringBodyReader reader(body);
    // 500 falls within the file content, after the headers end at 110, so the limit is hit while
    // the file is being streamed. The reader's own error text must come through unchanged.
    reader.setLimit(500);
    MemorySink sink;
    multipart::Options opts;
    opts.openFile = [&](const std::string&) -> Result<multipart::FileSink*> { return &sink; };
    auto out = multipart::Read(reader, kB, opts);
    EXPECT_EQ(out.kind, multipart::Outcome::Malformed);
    EXPECT_EQ(out.error, "http: request body too large");
  }
  {
    SCOPED_TRACE("sink cannot be opened");
    StringBodyReader reader(body);
    multipart::Options opts;
    opts.openFile = [](const std::string&) -> Result<multipart::FileSink*> {
      return Error{"no dir"};
    };
    EXPECT_EQ(multipart::Read(reader, kB, opts).kind, multipart::Outcome::Open);
  }
  {
    SCOPED_TRACE("sink write fails");
    // Steps of 100 spread the 1000 content bytes over several reads. The sink accepts its first
    // write, so the failure needs a second one to show.
    StringBodyReader reader(body, 100);
    MemorySink sink;
    sink.failAfter = true;
    multipart::Options opts;
    opts.openFile = [&](const std::string&) -> Result<multipart::FileSink*> { return &sink; };
    EXPECT_EQ(multipart::Read(reader, kB, opts).kind, multipart::Outcome::Write);
  }
  {
    SCOPED_TRACE("fields over their bound");
    std::string fbody = part("name=\"name\"", std::string(100, 'n')) + end();
    StringBodyReader reader(fbody);
    multipart::Options opts;
    // The single field has 100 bytes of content, twice the bound. No openFile is set because no
    // part here carries a filename.
    opts.maxFieldBytes = 50;
    EXPECT_EQ(multipart::Read(reader, kB, opts).kind, multipart::Outcome::Malformed);
  }
}

TEST(Multipart, BoundaryFromContentType) {
  // A content type and the boundary expected from it; nullopt stands for a header that yields
  // none. The type and the parameter name match in any letter case, a quoted value may hold spaces
  // and semicolons, and an empty or unclosed value counts as no boundary.
  struct B {
    const char* ct;
    std::optional<std::string> want;
  };
  for (const auto& b : std::vector<B>{
           {"multipart/form-data; boundary=abc", "abc"},
           {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
           {"multipart/form-data", std::nullopt},
           {"multipart/form-data; boundary=", std::nullopt},
           {"multipart/mixed; boundary=abc", std::nullopt},
           {"application/json", std::nullopt},
           {"", std::nullopt},
           {"multipart/form-data; boundary=\"unclosed", std::nullopt},
       }) {
    SCOPED_TRACE(b.ct);
    EXPECT_EQ(multipart::Boundary(b.ct), b.want);
  }
}

TEST(Multipart, PathSinkKeepsHeadAndWritesFile) {
  // The process id in the name keeps test processes running side by side out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("mp_sink_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "out.bin").string();
  {
    multipart::PathSink s;
    ASSERT_TRUE(s.open(path).ok());
    std::string a(300, 'a'), b(400, 'b');
    ASSERT_TRUE(s.write(a.data(), a.size()).ok());
    ASSERT_TRUE(s.write(b.data(), b.size()).ok());
    // head() keeps the first 512 bytes across writes: the 300 of a, then 212 of the 400 in b.
    // size() still counts the full 700.
    EXPECT_EQ(s.head(), a + std::string(212, 'b'));
    EXPECT_EQ(s.size(), 700);
    ASSERT_TRUE(s.close().ok());
  }
  EXPECT_EQ(std::filesystem::file_size(path), 700u);
  multipart::PathSink bad;
  // The directory "missing" was never created, and open() reports that as an error instead of
  // creating it.
  EXPECT_FALSE(bad.open((dir / "missing" / "x").string()).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
