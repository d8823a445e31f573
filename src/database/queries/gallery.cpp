/*
 * Lists and searches the attachments of messages, newest message first, each with its channel and
 * uploader names. The SQL builders share one SELECT, whose column order collect relies on when it
 * turns rows into items. ListMedia pages by message: it fetches up to the limit, then completes
 * the last message with a second query, so the next page can start after that message. Search
 * lowercases its term with lowerUTF8, which decodes, maps and encodes one character at a time, and
 * returns a single list without that completion.
 */
#include "database/queries/gallery.h"

#include <cwctype>
#include <locale>
#include <optional>

namespace zerv {

namespace {

constexpr std::string_view kURLPrefix = "/api/uploads/";

// Messages drive the walk (CROSS JOIN keeps them outermost): newest first by
// index, each message's attachments by index, and the walk stops at the limit.
constexpr std::string_view kSelect =
    "SELECT a.id, a.message_id, a.filename, a.mime_type, a.size, a.filepath, m.channel_id, "
    "COALESCE(c.name, ''), m.user_id, COALESCE(u.username, ''), m.created_at, a.rowid "
    "FROM messages m CROSS JOIN attachments a ON a.message_id = m.id "
    "LEFT JOIN channels c ON c.id = m.channel_id LEFT JOIN users u ON u.id = m.user_id";

// In SQLite a bare "?" takes the number after the highest one used so far. SearchSQL uses ?1
// before it, so the limit is parameter 2 there.
constexpr std::string_view kOrder = " ORDER BY m.created_at DESC, m.id DESC, a.rowid LIMIT ?";

// Appends the rows to `out`; `lastRowid` is the attachment rowid of the last one.
Status collect(db::Stmt& q, std::vector<GalleryItem>& out, int64_t* lastRowid = nullptr) {
  while (q.next()) {
    GalleryItem g;
    g.ID = q.text(0);
    g.MessageID = q.text(1);
    g.Filename = q.text(2);
    g.MimeType = q.text(3);
    g.Size = q.i64(4);
    g.URL = std::string(kURLPrefix) + q.text(5);
    g.ChannelID = q.text(6);
    g.ChannelName = q.text(7);
    g.UserID = q.text(8);
    g.Username = q.text(9);
    auto created = parseDBTime(q.textView(10));
    if (!created) return Error{"message " + g.MessageID + ": unreadable created_at"};
    g.CreatedAt = *created;
    // Overwritten for each row, so after the loop it holds the value of the last one. It stays
    // unchanged when there are no rows.
    if (lastRowid) *lastRowid = q.i64(11);
    out.push_back(std::move(g));
  }
  return q.status();
}

// Decodes one UTF-8 sequence at s[i]; 0 bytes when it is not valid.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
  // 14, so three. A continuation byte such as 0x89 fits no case and gives 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the payload bits of the first byte; each following byte adds six more. For C3 89 this is
  // 3, then (3 << 6) | 9 = 0xC9.
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return n;
}

// The reverse of decode: 0xE9 becomes C3 A9. Lowercasing may change the number of bytes, so
// characters are written anew instead of patched in place.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The case tables of a UTF-8 locale when the system has one; ASCII otherwise.
const std::ctype<wchar_t>* unicodeCase() {
  // Tried once, on first use. The std::locale constructor throws for a name the system lacks, and
  // the loop then moves on to the next. The static keeps the locale alive, so the returned facet
  // pointer stays valid.
  static const std::optional<std::locale> loc = []() -> std::optional<std::locale> {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      try {
        return std::locale(name);
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }();
  return loc ? &std::use_facet<std::ctype<wchar_t>>(*loc) : nullptr;
}

}  // namespace

std::string lowerUTF8(std::string_view s) {
  const std::ctype<wchar_t>* ct = unicodeCase();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      // A byte that can't be decoded is copied as it is, and decoding resumes at the next one.
      out += s[i++];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      // Without a locale, characters beyond ASCII keep their case.
      char32_t low = ct ? static_cast<char32_t>(ct->tolower(static_cast<wchar_t>(cp))) : cp;
      encode(low, out);
    }
    i += n;
  }
  return out;
}

// Each filter has a fixed parameter number, so the binds in ListMedia don't shift when others are
// left out. "WHERE 1" lets every clause start with AND.
std::string GalleryQueries::ListMediaSQL(bool type, bool channel, bool user, bool before) {
  std::string s(kSelect);
  s += " WHERE 1";
  if (type) s += " AND a.mime_type LIKE ?1";
  if (channel) s += " AND m.channel_id = ?2";
  if (user) s += " AND m.user_id = ?3";
  // Compares time and id together, so messages of the same second are neither skipped nor
  // repeated. An unknown id makes the subquery NULL and the page empty.
  if (before)
    s += " AND (m.created_at, m.id) < (SELECT b.created_at, b.id FROM messages b WHERE b.id = ?4)";
  s += " ORDER BY m.created_at DESC, m.id DESC, a.rowid LIMIT ?5";
  return s;
}

std::string GalleryQueries::RestOfMessageSQL(bool type) {
  std::string s(kSelect);
  s += " WHERE m.id = ?1 AND a.rowid > ?2";
  if (type) s += " AND a.mime_type LIKE ?3";
  s += " ORDER BY a.rowid";
  return s;
}

std::string GalleryQueries::SearchSQL() {
  return std::string(kSelect) + " WHERE LOWER(a.filename) LIKE ?1" + std::string(kOrder);
}

Result<std::vector<GalleryItem>> GalleryQueries::ListMedia(const std::string& mimePrefix,
                                                           const std::string& channelID,
                                                           const std::string& userID,
                                                           const std::string& before,
                                                           int64_t limit) const {
  const std::string sql =
      ListMediaSQL(!mimePrefix.empty(), !channelID.empty(), !userID.empty(), !before.empty());
  return db_->read([&](db::Conn& c) -> Result<std::vector<GalleryItem>> {
    db::Stmt q = c.prepare(sql);
    // A prefix such as "image/" becomes the pattern "image/%".
    if (!mimePrefix.empty()) q.bind(1, mimePrefix + "%");
    if (!channelID.empty()) q.bind(2, channelID);
    if (!userID.empty()) q.bind(3, userID);
    if (!before.empty()) q.bind(4, before);
    q.bind(5, limit);
    std::vector<GalleryItem> out;
    int64_t lastRowid = 0;
    if (Status st = collect(q, out, &lastRowid); !st) return st.error();
    // The next page starts after the last message of this one, so a page
    // that ends inside a message takes the rest of its attachments too.
    if (out.size() < static_cast<size_t>(limit) || out.empty()) return out;
    // With limit 3, message A holding two attachments and B three, the first query gives A1, A2,
    // B1. The second adds B2 and B3, so a page may exceed its limit.
    const std::string lastMessage = out.back().MessageID;
    db::Stmt rest = c.prepare(RestOfMessageSQL(!mimePrefix.empty()));
    rest.bindAll(lastMessage, lastRowid);
    // The type filter is repeated so the added attachments match the rest; channel and user need
    // no repeat within one message.
    if (!mimePrefix.empty()) rest.bind(3, mimePrefix + "%");
    if (Status st = collect(rest, out); !st) return st.error();
    return out;
  });
}

Result<std::vector<GalleryItem>> GalleryQueries::Search(const std::string& term,
                                                        int64_t limit) const {
  static const std::string sql = SearchSQL();
  return db_->read([&](db::Conn& c) -> Result<std::vector<GalleryItem>> {
    db::Stmt q = c.prepare(sql);
    // The query lowercases the filename, so the term must be lowercase too; the percent signs let
    // it match anywhere in the name.
    q.bind(1, "%" + lowerUTF8(term) + "%");
    q.bind(2, limit);
    std::vector<GalleryItem> out;
    if (Status st = collect(q, out); !st) return st.error();
    return out;
  });
}

}  // namespace zerv
