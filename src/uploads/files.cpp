/*
 * Handles the names and files of an uploads directory: it cleans and quotes file names, maps
 * extensions to content types, creates directories and deletes files. Both name functions walk
 * UTF-8 through decodeRune, which marks bad bytes with U+FFFD at length 1. Deletion by stored path
 * goes through storedFileName, which reduces a path to a name relative to the uploads directory,
 * or to an empty string, which means skip it. Those path checks work on the text alone, so
 * symbolic links are not resolved.
 */
#include "uploads/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "util/log.h"

namespace zerv {

namespace fs = std::filesystem;

// Keeps the dot, which typeByExtension expects: "a.tar.gz" gives ".gz" and ".profile" gives
// itself. In "v1.2/readme" the last dot lies before the slash, so the result is empty.
std::string fileExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return std::string(name.substr(dot));
}

namespace {

// Decodes one UTF-8 sequence at s[i]; invalid bytes give U+FFFD and length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 && c <= 0xF4   ? 4
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xC2 && c <= 0xDF ? 2
                                      : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t r = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 AF decodes to
  // 0x2F, which needs one byte, not three. len is still 1 here, so the caller resumes at the next
  // byte.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return 0xFFFD;
  len = n;
  return r;
}

// The reverse of decodeRune, without range checks: r must be a valid code point. U+00E9 becomes C3
// (0xC0 | 3) and A9 (0x80 | 0x29).
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Characters that do not print: controls, format characters, separators other
// than the ASCII space, private-use and non-characters.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF0 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  if ((r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string sanitizeFilename(std::string_view name) {
  // The last element of the name.
  std::string_view base;
  // An empty name becomes ".", which the last check turns into an empty result. "a/b//" gives "b",
  // and a name of slashes only shrinks to "/" and is refused as well.
  if (name.empty()) {
    base = ".";
  } else {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    size_t slash = name.rfind('/');
    base = (name == "/") ? name : slash == std::string_view::npos ? name : name.substr(slash + 1);
  }
  std::string out;
  for (size_t i = 0; i < base.size();) {
    size_t len;
    char32_t r = decodeRune(base, i, len);
    i += len;
    if (r == '"' || r == '\\' || r < 0x20) r = '_';
    // Re-encoding writes each invalid byte as the three bytes of U+FFFD, so the result is valid
    // UTF-8 but can be longer than the input.
    appendRune(out, r);
  }
  if (out == "." || out == ".." || out == "/") return {};
  return out;
}

std::string quoteFilename(std::string_view name) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < name.size();) {
    size_t len;
    char32_t r = decodeRune(name, i, len);
    // A U+FFFD really present in the name takes three bytes, so length 1 means a bad byte; FF is
    // then written as \xff.
    bool invalidByte = r == 0xFFFD && len == 1 && static_cast<unsigned char>(name[i]) >= 0x80;
    if (invalidByte) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out.append(name.substr(i, len));
    } else if (r < 0x20 || r == 0x7F) {
      const char* named = r == '\a'   ? "\\a"
                          : r == '\b' ? "\\b"
                          : r == '\f' ? "\\f"
                          : r == '\n' ? "\\n"
                          : r == '\r' ? "\\r"
                          : r == '\t' ? "\\t"
                          : r == '\v' ? "\\v"
                                      : nullptr;
      if (named) {
        out += named;
      } else {
        out += "\\x";
        out.push_back(hex[(r >> 4) & 15]);
        out.push_back(hex[r & 15]);
      }
    } else if (r < 0x10000) {
      out += "\\u";
      for (int k = 12; k >= 0; k -= 4) out.push_back(hex[(r >> k) & 15]);
    } else {
      out += "\\U";
      for (int k = 28; k >= 0; k -= 4) out.push_back(hex[(r >> k) & 15]);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// Creates each parent in turn: "/a/b" makes "/a", then "/a/b", after skipping the empty text
// before the first slash. Directories that exist keep their mode.
Status ensureDir(const std::string& dir) {
  std::string cur;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    i = slash + 1;
    if (cur.empty() || cur == ".") continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return Error{"mkdir " + cur + ": " + std::strerror(errno)};
  }
  // mkdir gives EEXIST for a plain file too, so the loop alone does not prove that dir is a
  // directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error{"mkdir " + dir + ": not a directory"};
  return {};
}

// keep wins over both matches, and an empty prefix matches every name. A directory that cannot be
// opened counts as having nothing to delete.
void removeFilesByPrefix(const std::string& dir, std::string_view prefix, std::string_view exact,
                         std::string_view keep) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are collected first because deleting during the scan leaves it open which entries
  // readdir still returns. Each is copied, as the next readdir may overwrite d_name.
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (!keep.empty() && n == keep) continue;
    if (n.substr(0, prefix.size()) == prefix || (!exact.empty() && n == exact))
      doomed.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : doomed) {
    std::string full = dir + "/" + n;
    struct stat st;
    // lstat looks at a link itself, so a link to a directory is unlinked and its target stays.
    // Real directories, "." and ".." among them, are skipped.
    if (::lstat(full.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(full.c_str());
  }
}

std::string typeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".7z", "application/x-7z-compressed"},
      {".aac", "audio/aac"},
      {".avi", "video/x-msvideo"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".opus", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".rar", "application/vnd.rar"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".weba", "audio/webm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  if (auto it = types.find(ext); it != types.end()) return it->second;
  // Only ASCII letters are lowered, whatever the locale, so ".JPG" is found as ".jpg"; an unknown
  // extension gives an empty string.
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto it = types.find(lower); it != types.end()) return it->second;
  return {};
}

namespace {
std::string cleanFsPath(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}
}  // namespace

std::string storedFileName(const std::string& uploadsDir, const std::string& stored) {
  // Refuses two dots anywhere, even inside a name such as "a..b", so the joined path cannot climb
  // out by its text.
  if (stored.empty() || stored.find("..") != std::string::npos) return {};
  std::string base = cleanFsPath(uploadsDir);
  std::string full = cleanFsPath(uploadsDir + "/" + stored);
  // With base "up" and stored "x//a.png", full is "up/x/a.png", prefix is "up/" and the result is
  // "x/a.png". The slash keeps "up2/a" from matching. For "." the prefix is empty, because
  // normalizing drops the leading "./".
  std::string prefix = base == "/" ? base : base == "." ? "" : base + "/";
  if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) return {};
  std::string rel = full.substr(prefix.size());
  if (rel.empty() || rel == ".") return {};
  return rel;
}

bool isPictureName(std::string_view name) {
  for (std::string_view p : {"avatar_", "emoji_", "server_icon"})
    if (name.substr(0, p.size()) == p) return true;
  return false;
}

void removeUnreferencedFiles(
    const std::string& uploadsDir, const std::vector<std::string>& paths,
    const std::function<bool(const std::string& name, const std::string& stored)>& referenced,
    std::string_view failureLog, const std::function<void(const std::string& name)>& removed) {
  for (const auto& stored : paths) {
    std::string name = storedFileName(uploadsDir, stored);
    if (name.empty()) continue;
    std::string_view last = name;
    if (size_t slash = last.rfind('/'); slash != std::string_view::npos)
      last = last.substr(slash + 1);
    // Tests the last path element, so "x/avatar_1.png" is spared too, before referenced is even
    // asked.
    if (isPictureName(last)) continue;
    // Without a referenced callback every path that gets this far counts as unreferenced.
    if (referenced && referenced(name, stored)) continue;
    std::string full = cleanFsPath(uploadsDir + "/" + name);
    std::error_code ec;
    fs::remove(full, ec);
    // A file already gone counts as removed, so the callback still runs for it. Other failures are
    // logged and the loop goes on with the next path.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      std::string reason = ec.message();
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
      logf("{} {}: remove {}: {}", failureLog, full, full, reason);
      continue;
    }
    if (removed) removed(name);
  }
}

}  // namespace zerv
