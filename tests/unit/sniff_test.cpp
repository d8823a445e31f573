/*
 * Runs util::DetectContentType over a table of short byte strings and compares each result with
 * the expected content type. Most rows carry just enough leading bytes for one signature; others
 * are near misses that must fall back to plain text or to application/octet-stream. mp4Box builds
 * the rows whose header starts with a computed length.
 */
#include "util/sniff.h"

#include <gtest/gtest.h>

using namespace zerv;
using namespace std::string_literals;

namespace {

struct Fixture {
  const char* label;
  // Held as std::string because many samples contain NUL bytes. A row written without the s suffix
  // is cut at its first NUL: "GIF87a\x01\x00" arrives here as 7 bytes, not 8.
  std::string bytes;
  const char* want;
};

// Builds an ftyp box: length, "ftyp", brand, four zero bytes, then the compatible brands. Brands
// must be four characters each, or the later fields shift.
std::string mp4Box(const std::string& brand, const std::string& compat) {
  // Without the s suffix the zero bytes would end the literal at once and compat would move four
  // bytes forward.
  std::string body = "ftyp" + brand + "\x00\x00\x00\x00"s + compat;
  // The length field counts its own four bytes. With "mp42" and "isom" the body is 4 + 4 + 4 + 4 =
  // 16, so n is 20 and the box starts 00 00 00 14.
  uint32_t n = static_cast<uint32_t>(body.size() + 4);
  std::string size{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8), static_cast<char>(n)};
  return size + body;
}

TEST(Sniff, SignatureTable) {
  // Some literals are split after a hex escape because the next letter is a hex digit: "\x00AVI"
  // would read the A as part of the escape. The s suffix on the last piece applies to the joined
  // literal.
  const std::vector<Fixture> fixtures = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "gr\xc3\xbc\xc3\x9f dich\r\n\t\x1b", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01", "application/octet-stream"},
      {"nul byte", "abc\x00"s, "application/octet-stream"},
      {"binary past 512 bytes ignored", std::string(512, 'a') + "\x00"s,
       "text/plain; charset=utf-8"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"html doctype", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"html after white space, any case", " \n\t<HtMl>", "text/html; charset=utf-8"},
      {"html script with space", "<script src=x>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"html tag must end", "<htmlx>", "text/plain; charset=utf-8"},
      {"html tag at the very end", "<b", "text/plain; charset=utf-8"},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"svg is xml", "<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"png", "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"gif87", "GIF87a\x01\x00", "image/gif"},
      {"gif89", "GIF89a\x01\x00", "image/gif"},
      {"bmp", "BM\x3a\x00\x00\x00"s, "image/bmp"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"wav", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x24\x08\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x04\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"webm", "\x1A\x45\xDF\xA3\x9f"s, "video/webm"},
      {"mp4 major brand", mp4Box("mp42", "isom"), "video/mp4"},
      {"mp4 compatible brand", mp4Box("isom", "avc1mp41"), "video/mp4"},
      {"ftyp without mp4 brand", mp4Box("qt  ", "qt  "), "application/octet-stream"},
      {"ttf", "\x00\x01\x00\x00\x00\x0c"s, "font/ttf"},
      {"otf", "OTTO\x00\x0c"s, "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"eot", std::string(34, '\x01') + "LP" + std::string(4, '\x01'),
       "application/vnd.ms-fontobject"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xcf"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"riff of another kind", "RIFF\x00\x00\x00\x00XXXX"s, "application/octet-stream"},
      {"truncated png", "\x89PNG\r\n\x1a"s, "application/octet-stream"},
  };
  for (const auto& f : fixtures) {
    // Names the row in a failure message, since the bytes alone are hard to recognise.
    SCOPED_TRACE(f.label);
    EXPECT_EQ(util::DetectContentType(f.bytes), f.want);
  }
}

}  // namespace
