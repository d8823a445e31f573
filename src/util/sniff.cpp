/*
 * Names the content type of a blob from its leading bytes. DetectContentType cuts the input to
 * kSniffLen and walks a fixed table of signatures, handing each row to the matcher for its kind:
 * masked bytes, HTML tag or MP4 box. The first row that matches decides, so table order is part of
 * the result. When no row matches, one binary control byte makes the data
 * application/octet-stream, and otherwise it is plain text. The table is built once and only read
 * afterwards.
 */
#include "util/sniff.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zerv::util {

namespace {

bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}
// Bytes that end an HTML tag name.
bool isTagEnd(unsigned char b) {
  return b == ' ' || b == '>';
}

// Input that is all whitespace gives an empty view: i stops at d.size(), which substr accepts.
std::string_view skipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// One row of the tables. `mask` (same length as `pat`, or empty for an exact
// match) selects the bits that must match.
struct Masked {
  std::string_view pat;
  // A bit cleared here must be zero in pat too, because only the data byte is masked before the
  // comparison.
  std::string_view mask;
  bool skipWS;
};
// An HTML opening: case-insensitive letters, then a tag-ending byte.
struct Html {
  std::string_view tag;
};
// The MP4 "ftyp" box with an mp4 brand.
struct Mp4 {};

// kind picks the matcher; the member of the other kind stays empty and is not read. The views and
// type do not own their text, so they must point at storage that outlives the table, such as
// literals.
struct Sig {
  enum Kind { MaskedSig, HtmlSig, Mp4Sig } kind;
  Masked masked;
  Html html;
  const char* type;
};

constexpr const char* kHTML = "text/html; charset=utf-8";

Sig html(std::string_view tag) {
  return Sig{Sig::HtmlSig, {}, Html{tag}, kHTML};
}
Sig exact(std::string_view pat, const char* type) {
  return Sig{Sig::MaskedSig, Masked{pat, {}, false}, {}, type};
}
Sig masked(std::string_view pat, std::string_view mask, const char* type, bool ws = false) {
  return Sig{Sig::MaskedSig, Masked{pat, mask, ws}, {}, type};
}
Sig mp4() {
  return Sig{Sig::Mp4Sig, {}, {}, "video/mp4"};
}

using namespace std::string_view_literals;

// In the standard's order: markup, then the byte-order marks, images, audio
// and video, fonts and archives. Text and binary are decided after the table.
const std::vector<Sig>& table() {
  // Patterns with zero bytes need the sv suffix: built from a plain pointer, the view would end at
  // the first zero, and an empty pattern matches everything. Literals are split before "AIFF" and
  // "AVI " because A is a hex digit and would be read as part of the preceding \x00 escape.
  static const std::vector<Sig> t = {
      html("<!DOCTYPE HTML"),
      html("<HTML"),
      html("<HEAD"),
      html("<SCRIPT"),
      html("<IFRAME"),
      html("<H1"),
      html("<DIV"),
      html("<FONT"),
      html("<TABLE"),
      html("<A"),
      html("<STYLE"),
      html("<TITLE"),
      html("<B"),
      html("<BODY"),
      html("<BR"),
      html("<P"),
      html("<!--"),
      masked("<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8", true),
      exact("%PDF-"sv, "application/pdf"),
      exact("%!PS-Adobe-"sv, "application/postscript"),
      // Byte-order marks.
      exact("\xFE\xFF"sv, "text/plain; charset=utf-16be"),
      exact("\xFF\xFE"sv, "text/plain; charset=utf-16le"),
      exact("\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"),
      // Images.
      exact("\x00\x00\x01\x00"sv, "image/x-icon"),
      exact("\x00\x00\x02\x00"sv, "image/x-icon"),
      exact("BM"sv, "image/bmp"),
      exact("GIF87a"sv, "image/gif"),
      exact("GIF89a"sv, "image/gif"),
      masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
      exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
      exact("\xFF\xD8\xFF"sv, "image/jpeg"),
      // Audio and video.
      masked("FORM\x00\x00\x00\x00"
             "AIFF"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
      exact("ID3"sv, "audio/mpeg"),
      exact("OggS\x00"sv, "application/ogg"),
      exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
      masked("RIFF\x00\x00\x00\x00"
             "AVI "sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
      masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "audio/wave"),
      mp4(),
      exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
      // Fonts.
      masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
             "application/vnd.ms-fontobject"),
      exact("\x00\x01\x00\x00"sv, "font/ttf"),
      exact("OTTO"sv, "font/otf"),
      exact("ttcf"sv, "font/collection"),
      exact("wOFF"sv, "font/woff"),
      exact("wOF2"sv, "font/woff2"),
      // Archives.
      exact("\x1F\x8B\x08"sv, "application/x-gzip"),
      exact("PK\x03\x04"sv, "application/zip"),
      exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
      exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
      exact("\x00\x61\x73\x6D"sv, "application/wasm"),
  };
  return t;
}

bool matchMasked(const Masked& m, std::string_view d) {
  if (m.skipWS) d = skipWS(d);
  // Keeps d[i] in range below; data cut short inside a signature is no match.
  if (d.size() < m.pat.size()) return false;
  for (size_t i = 0; i < m.pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    // For RIFF data the four length bytes are masked to 0 and equal the zeros in pat, so any
    // length passes.
    if (!m.mask.empty()) b &= static_cast<unsigned char>(m.mask[i]);
    if (b != static_cast<unsigned char>(m.pat[i])) return false;
  }
  return true;
}

bool matchHtml(const Html& h, std::string_view d) {
  d = skipWS(d);
  // Uses <= because one more byte must follow the tag: "<html" alone is no match, "<html>" is.
  if (d.size() <= h.tag.size()) return false;
  for (size_t i = 0; i < h.tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(h.tag[i]);
    unsigned char b = static_cast<unsigned char>(d[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). '<', '!', digits and spaces in the tag
    // are compared exactly.
    if (want >= 'A' && want <= 'Z') b &= 0xDF;  // letters compare without case
    if (b != want) return false;
  }
  // Keeps "<B" from claiming "<body>": the byte after it is 'o', so the search goes on to "<BODY".
  return isTagEnd(static_cast<unsigned char>(d[h.tag.size()]));
}

// Big-endian read of four bytes; the caller ensures at + 3 is in range. Going through uint8_t
// stops a byte of 0x80 or more from being sign-extended over the higher ones.
uint32_t be32(std::string_view d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
         (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
}

bool matchMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = be32(d, 0);
  // The whole box must lie within the sniffed bytes, so one longer than kSniffLen is not
  // recognised.
  if (boxSize % 4 != 0 || d.size() < boxSize) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // With a box size of 24, the brands at 8, 16 and 20 are checked. Three characters are compared,
  // so "mp41" and "mp42" both count.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (st + 3 <= d.size() && d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// The standard's binary data bytes: control characters other than tab,
// line feed, form feed, carriage return and escape.
bool isBinary(unsigned char b) {
  // Bytes from 0x7F up are not binary, so UTF-8 and other 8-bit text stays text.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Cut before matching, so leading whitespace uses up part of the limit.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (const Sig& s : table()) {
    bool hit = false;
    switch (s.kind) {
      case Sig::MaskedSig:
        hit = matchMasked(s.masked, data);
        break;
      case Sig::HtmlSig:
        hit = matchHtml(s.html, data);
        break;
      case Sig::Mp4Sig:
        hit = matchMp4(data);
        break;
    }
    if (hit) return s.type;
  }
  // Empty input skips this loop and is reported as text.
  for (char c : data)
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace zerv::util
