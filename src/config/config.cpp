/*
 * Builds the configuration in layers. Load starts from the defaults in Config and lets decode
 * overwrite those keys the TOML file contains; applyRuntimeSettings then lays stored text settings
 * over the result, so it has to run after Load. In decode, one SectionReader per section shares a
 * single Status, and after the first problem no further key is stored. KnownKeys runs the same
 * decode on an empty table, which keeps its list in step with what is really read.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

namespace zerv {

namespace {

// Gives messages such as "open /etc/app.toml: permission denied", with the first letter of the
// system text lowered to fit after the colon. The error number is passed in because later calls
// may change errno.
std::string sysError(std::string_view op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return fmt::format("{} {}: {}", op, path, msg);
}

// The file's bytes; nullopt (with no error) when it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent. Other failures, such as denied permission, are
    // reported, so that an unreadable file is not mistaken for one that was never written.
    if (errno == ENOENT) return std::optional<std::string>();
    return Error{sysError("open", path, errno)};
  }
  std::string data;
  char buf[16384];
  for (;;) {
    // A read may return less than the buffer holds, so the loop goes on until 0 marks the end of
    // the file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any data did; the read is simply repeated.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error{sysError("read", path, err)};
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

// These names appear in the "expected ..., found ..." messages.
std::string_view typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "nothing";
  }
}

// Integers beyond this lose precision as a double, so they are refused for float keys.
constexpr int64_t kMaxExactFloatInt = (int64_t{1} << 53) - 1;

// Copies the keys of one TOML table into a section record. Only the first
// problem is kept: that is the one the operator fixes first.
class SectionReader {
 public:
  // A missing section is no error: table_ stays null and each later lookup finds nothing, so the
  // defaults remain. The reader keeps a view of the section name and pointers into root, so both
  // must outlive it.
  SectionReader(const toml::table& root, std::string_view section, Status& status,
                std::vector<std::string>* seen = nullptr)
      : section_(section), status_(status), seen_(seen) {
    const toml::node* node = root.get(section);
    if (node == nullptr) return;
    table_ = node->as_table();
    if (table_ == nullptr) {
      // A line such as server = 5 at the top level gives "server: expected table, found integer".
      fail(fmt::format("{}: expected table, found {}", section, typeName(*node)));
    }
  }

  // As with the other readers, out is written only when the key exists with a fitting type;
  // otherwise the default already in it stays.
  void text(std::string_view key, std::string& out) {
    if (const toml::node* n = find(key)) {
      if (const auto* v = n->as_string()) {
        out = v->get();
      } else {
        mismatch(key, "string", *n);
      }
    }
  }

  // Only a TOML integer is taken: 8080.0 or "8080" is a mismatch, not converted.
  void integer(std::string_view key, int64_t& out) {
    if (const toml::node* n = find(key)) {
      if (const auto* v = n->as_integer()) {
        out = v->get();
      } else {
        mismatch(key, "integer", *n);
      }
    }
  }

  // An integer literal is fine where a float is expected ("10" means 10.0).
  void real(std::string_view key, double& out) {
    if (const toml::node* n = find(key)) {
      if (const auto* v = n->as_floating_point()) {
        out = v->get();
      } else if (const auto* i = n->as_integer()) {
        // The limit is 9007199254740991. From 2^53 on, neighbouring integers can share one double,
        // so the stored value might differ from the written one.
        if (i->get() > kMaxExactFloatInt || i->get() < -kMaxExactFloatInt) {
          fail(fmt::format("{}: integer {} cannot be represented exactly as a float", path(key),
                           i->get()));
        } else {
          out = static_cast<double>(i->get());
        }
      } else {
        mismatch(key, "float", *n);
      }
    }
  }

  void boolean(std::string_view key, bool& out) {
    if (const toml::node* n = find(key)) {
      if (const auto* v = n->as_boolean()) {
        out = v->get();
      } else {
        mismatch(key, "boolean", *n);
      }
    }
  }

  void texts(std::string_view key, std::vector<std::string>& out) {
    const toml::node* n = find(key);
    if (n == nullptr) return;
    const auto* arr = n->as_array();
    if (arr == nullptr) return mismatch(key, "array of strings", *n);
    // The items are gathered apart and moved at the end, so a bad element leaves the default list
    // whole. An empty array is valid and replaces the default with an empty list.
    std::vector<std::string> items;
    items.reserve(arr->size());
    for (size_t i = 0; i < arr->size(); ++i) {
      const toml::node& item = *arr->get(i);
      const auto* s = item.as_string();
      if (s == nullptr) {
        // The index counts from 0, as in "uploads.allowed_types[1]: expected string, found
        // integer".
        return fail(fmt::format("{}[{}]: expected string, found {}", path(key), i, typeName(item)));
      }
      items.push_back(s->get());
    }
    out = std::move(items);
  }

  // Durations are written as text ("15m"); a plain scalar is read as its text,
  // so 0 means zero and 900 fails for want of a unit.
  void duration(std::string_view key, Duration& out) {
    const toml::node* n = find(key);
    if (n == nullptr) return;
    std::string text;
    // Each scalar is turned into text first, so that parseDuration alone decides what is valid.
    // Arrays, tables and dates have no such text and are mismatches.
    if (const auto* s = n->as_string()) {
      text = s->get();
    } else if (const auto* i = n->as_integer()) {
      text = std::to_string(i->get());
    } else if (const auto* f = n->as_floating_point()) {
      text = fmt::format("{:f}", f->get());
    } else if (const auto* b = n->as_boolean()) {
      text = b->get() ? "true" : "false";
    } else {
      return mismatch(key, "duration string", *n);
    }
    Result<Duration> d = parseDuration(text);
    // The parser's message gets the key in front, since the parser sees only the text.
    if (!d) return fail(fmt::format("{}: {}", path(key), d.message()));
    out = *d;
  }

 private:
  const toml::node* find(std::string_view key) const {
    // The key is recorded before any early return. KnownKeys relies on this, as it runs with no
    // tables at all.
    if (seen_ != nullptr) seen_->push_back(path(key));
    // After one failure, in this section or an earlier one, each further lookup finds nothing, so
    // the calls in decode need no checks between them.
    if (table_ == nullptr || !status_.ok()) return nullptr;
    return table_->get(key);
  }

  std::string path(std::string_view key) const { return fmt::format("{}.{}", section_, key); }

  void mismatch(std::string_view key, std::string_view want, const toml::node& got) {
    fail(fmt::format("{}: expected {}, found {}", path(key), want, typeName(got)));
  }

  void fail(std::string msg) {
    // Later problems are dropped, so the message names the first one in the order decode reads the
    // keys, not in the order of the file.
    if (status_.ok()) status_ = Status(Error{std::move(msg)});
  }

  std::string_view section_;
  // A reference to the one Status in decode, through which an error in one section silences the
  // sections after it.
  Status& status_;
  std::vector<std::string>* seen_;
  // Null when the section is missing or is not a table.
  const toml::table* table_ = nullptr;
};

// `seen`, when given, receives every key asked for.
Status decode(const toml::table& root, Config& cfg, std::vector<std::string>* seen = nullptr) {
  // A failure can leave cfg partly filled, so a caller must not use it unless this status is ok. A
  // new setting has to be read below to be loaded and to show up in KnownKeys. Keys in the file
  // that are not asked for here are ignored without an error.
  Status st;
  {
    SectionReader r(root, "server", st, seen);
    r.text("host", cfg.server.host);
    r.integer("port", cfg.server.port);
    r.text("name", cfg.server.name);
    r.text("description", cfg.server.description);
    r.text("source_url", cfg.server.source_url);
    r.text("stun_url", cfg.server.stun_url);
    r.texts("turn_urls", cfg.server.turn_urls);
    r.text("turn_secret", cfg.server.turn_secret);
    r.integer("max_connections_per_user", cfg.server.max_connections_per_user);
  }
  {
    SectionReader r(root, "database", st, seen);
    r.text("path", cfg.database.path);
  }
  {
    SectionReader r(root, "auth", st, seen);
    r.text("jwt_secret", cfg.auth.jwt_secret);
    r.duration("access_token_ttl", cfg.auth.access_token_ttl);
    r.duration("refresh_token_ttl", cfg.auth.refresh_token_ttl);
    r.duration("challenge_ttl", cfg.auth.challenge_ttl);
  }
  {
    SectionReader r(root, "uploads", st, seen);
    r.text("dir", cfg.uploads.dir);
    r.integer("max_size_mb", cfg.uploads.max_size_mb);
    r.texts("allowed_types", cfg.uploads.allowed_types);
    r.integer("storage_max_mb", cfg.uploads.storage_max_mb);
    r.integer("channel_history_limit", cfg.uploads.channel_history_limit);
    r.integer("member_quota_mb", cfg.uploads.member_quota_mb);
  }
  {
    SectionReader r(root, "ratelimit", st, seen);
    r.real("requests_per_second", cfg.ratelimit.requests_per_second);
    r.integer("burst", cfg.ratelimit.burst);
  }
  {
    SectionReader r(root, "registration", st, seen);
    r.boolean("open", cfg.registration.open);
  }
  {
    SectionReader r(root, "lan", st, seen);
    r.boolean("enabled", cfg.lan.enabled);
    r.text("interface", cfg.lan.interface);
    r.text("subnet", cfg.lan.subnet);
    r.integer("port", cfg.lan.port);
    r.text("endpoint", cfg.lan.endpoint);
  }
  {
    SectionReader r(root, "gameservers", st, seen);
    r.boolean("enabled", cfg.gameservers.enabled);
    r.text("data_dir", cfg.gameservers.data_dir);
  }
  {
    SectionReader r(root, "metrics", st, seen);
    r.boolean("enabled", cfg.metrics.enabled);
    r.text("host", cfg.metrics.host);
    r.integer("port", cfg.metrics.port);
  }
  {
    SectionReader r(root, "tls", st, seen);
    r.text("cert_file", cfg.tls.cert_file);
    r.text("key_file", cfg.tls.key_file);
    r.texts("acme_domains", cfg.tls.acme_domains);
    r.text("acme_email", cfg.tls.acme_email);
    r.text("acme_directory", cfg.tls.acme_directory);
    r.integer("http_port", cfg.tls.http_port);
    r.text("acme_ca_file", cfg.tls.acme_ca_file);
  }
  {
    SectionReader r(root, "web", st, seen);
    r.boolean("enabled", cfg.web.enabled);
    r.text("dir", cfg.web.dir);
  }
  return st;
}

}  // namespace

std::vector<std::string> defaultAllowedTypes() {
  return {
      "image/jpeg",
      "image/png",
      "image/gif",
      "image/webp",
      "video/mp4",
      "video/webm",
      "audio/mpeg",
      "audio/ogg",
      "audio/wav",
      "audio/flac",
      "audio/webm",
      "audio/mp4",
      "application/pdf",
      "application/zip",
      "application/x-zip-compressed",
      "application/x-rar-compressed",
      "application/x-7z-compressed",
      "application/gzip",
      "application/x-tar",
      "application/octet-stream",
      "text/plain",
      "text/csv",
      "text/html",
      "text/css",
      "text/javascript",
      "application/json",
      "application/xml",
  };
}

Result<Config> Load(const std::string& path) {
  Config cfg;
  auto data = readFile(path);
  if (!data) return data.error();
  // Without a file the defaults are the result. An empty file ends the same way, through an empty
  // table.
  if (!data->has_value()) return cfg;

  toml::table root;
  // The parser reports syntax errors by throwing; they are turned into an Error here, so callers
  // handle only one kind of failure.
  try {
    root = toml::parse(**data, path);
  } catch (const toml::parse_error& e) {
    return Error{fmt::format("toml: line {}, column {}: {}", e.source().begin.line,
                             e.source().begin.column, e.description())};
  }
  // On failure the half-filled cfg is dropped and only the error is returned.
  if (Status st = decode(root, cfg); !st) return st.error();
  return cfg;
}

// Entries have the form "server.host" and follow the order of the reads in decode. With an empty
// table nothing is stored, so scratch only satisfies the signature.
std::vector<std::string> KnownKeys() {
  std::vector<std::string> keys;
  Config scratch;
  (void)decode(toml::table{}, scratch, &keys);
  return keys;
}

bool isUsableJWTSecret(std::string_view secret) {
  return !secret.empty() && secret != kPlaceholderSecret;
}

// The whole text must be a number with an optional sign: "+5" and "-5" parse, while " 5", "5x" and
// "1.5" give nullopt.
std::optional<int64_t> parseSettingInt(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    i = 1;
  }
  // Catches both the empty text and a sign with no digits after it.
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively: the int64 range reaches one further below zero.
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // For "128" v runs -1, -12, -128. Either builtin reports when the true result does not fit in
    // int64, and the text is then refused instead of wrapping around.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) {
      return std::nullopt;
    }
  }
  if (neg) return v;
  // The text "9223372036854775808" gets this far as the minimum, whose positive counterpart does
  // not exist in int64. With a minus sign the same digits were already returned above.
  if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -v;
}

// Empty means not set and gives nullopt. Other texts count as set, and only the exact "true" is
// true, so "TRUE" and "1" read as false.
std::optional<bool> parseSettingBool(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text == "true";
}

// An empty answer from get means that the setting is not stored, and the value from the file or
// the defaults stays. A name or description therefore cannot be blanked this way.
void applyRuntimeSettings(Config& cfg,
                          const std::function<std::string(std::string_view key)>& get) {
  if (std::string v = get("server_name"); !v.empty()) cfg.server.name = std::move(v);
  if (std::string v = get("server_description"); !v.empty()) {
    cfg.server.description = std::move(v);
  }
  // A text that is not a valid integer leaves the earlier value in place, while "0" is a valid
  // number and replaces it.
  if (auto n = parseSettingInt(get("max_upload_size_mb"))) cfg.uploads.max_size_mb = *n;
  if (auto b = parseSettingBool(get("open_registration"))) cfg.registration.open = *b;
  if (auto n = parseSettingInt(get("storage_max_mb"))) cfg.uploads.storage_max_mb = *n;
  if (auto n = parseSettingInt(get("channel_history_limit"))) {
    cfg.uploads.channel_history_limit = *n;
  }
  if (auto n = parseSettingInt(get("member_quota_mb"))) cfg.uploads.member_quota_mb = *n;
}

}  // namespace zerv
