// The server configuration: built-in defaults, the TOML file over them, and
// the owner's run-time settings over both.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/duration.h"
#include "util/result.h"

namespace zerv {

// The secret shipped in the sample file; a server must never sign tokens with it.
constexpr std::string_view kPlaceholderSecret = "SET-YOUR-OWN-secret-value-here-xyz";

struct ServerConfig {
  std::string host = "0.0.0.0";
  int64_t port = 8080;
  std::string name = "ZERV Server";
  std::string description;
  std::string source_url = "https://github.com/zerv-chat/zerv";
  std::string stun_url;
  // TURN relays handed to clients with time-limited credentials signed by
  // turn_secret (the relay's shared secret; never logged or answered).
  std::vector<std::string> turn_urls;
  std::string turn_secret;
  // WebSocket connections one user may hold at once (0 or less: no bound).
  int64_t max_connections_per_user = 16;
};

struct DatabaseConfig {
  std::string path = "data/zerv.db";
};

struct AuthConfig {
  std::string jwt_secret;
  Duration access_token_ttl = std::chrono::minutes(15);
  Duration refresh_token_ttl = std::chrono::hours(168);
  Duration challenge_ttl = std::chrono::minutes(5);
};

std::vector<std::string> defaultAllowedTypes();

struct UploadsConfig {
  std::string dir = "data/uploads";
  int64_t max_size_mb = 10;
  std::vector<std::string> allowed_types = defaultAllowedTypes();
  int64_t storage_max_mb = 0;         // 0: no bound
  int64_t channel_history_limit = 0;  // 0: no limit
  // What one member may keep in the uploads directory, in MiB; 0: no bound.
  int64_t member_quota_mb = 0;
};

struct RateLimitConfig {
  double requests_per_second = 10.0;
  int64_t burst = 30;
};

struct RegistrationConfig {
  bool open = false;
};

struct LANConfig {
  bool enabled = false;
  std::string interface = "wg-zerv";
  std::string subnet = "10.42.0.0/24";
  int64_t port = 51820;
  std::string endpoint;
};

struct GameServersConfig {
  bool enabled = true;
  std::string data_dir = "/opt/zerv/gameservers";
};

// The operator's metrics listener (Prometheus text format). Off by default;
// it never shares the public listener.
struct MetricsConfig {
  bool enabled = false;
  std::string host = "127.0.0.1";
  int64_t port = 9464;
};

// HTTPS on the main listener. With cert_file and key_file set the server
// loads that pair; with acme_domains set it obtains and renews a certificate
// itself (the ACME client), answering challenges on http_port.
struct TLSConfig {
  std::string cert_file;  // PEM, the chain after the leaf
  std::string key_file;   // PEM
  std::vector<std::string> acme_domains;
  std::string acme_email;
  std::string acme_directory = "https://acme-v02.api.letsencrypt.org/directory";
  int64_t http_port = 80;
  // Certificate authorities trusted for acme_directory's server (PEM);
  // empty: the system's store. For a private CA and for tests.
  std::string acme_ca_file;

  bool filesConfigured() const { return !cert_file.empty() || !key_file.empty(); }
  bool acmeConfigured() const { return !acme_domains.empty(); }
  bool enabled() const { return filesConfigured() || acmeConfigured(); }
};

// The web client under /app/: the build embedded in the binary, or the
// files of `dir` when it is set (for working on the client without rebuilding).
struct WebConfig {
  bool enabled = true;
  std::string dir;
};

struct Config {
  ServerConfig server;
  DatabaseConfig database;
  AuthConfig auth;
  UploadsConfig uploads;
  RateLimitConfig ratelimit;
  RegistrationConfig registration;
  LANConfig lan;
  GameServersConfig gameservers;
  MetricsConfig metrics;
  TLSConfig tls;
  WebConfig web;
};

// Reads the TOML file at path over the defaults. A missing file yields the
// defaults; unreadable files, syntax errors, values of the wrong type and bad
// durations are errors naming the key. Unknown keys and tables are ignored.
Result<Config> Load(const std::string& path);

// Every key the loader reads, as "table.key", in file order. The example
// configuration is checked against it.
std::vector<std::string> KnownKeys();

// False for an empty secret and for the shipped placeholder.
bool isUsableJWTSecret(std::string_view secret);

// A stored integer setting: optionally signed decimal, no blanks, fits int64.
std::optional<int64_t> parseSettingInt(std::string_view text);

// A stored boolean setting: nullopt when empty (the file's value stays),
// otherwise true exactly for "true".
std::optional<bool> parseSettingBool(std::string_view text);

// Lays the stored run-time settings over the file's values. get returns the
// stored text of a key, or empty text when there is none. Reads server_name,
// server_description, max_upload_size_mb, open_registration, storage_max_mb
// and channel_history_limit, in that order.
void applyRuntimeSettings(Config& cfg, const std::function<std::string(std::string_view key)>& get);

}  // namespace zerv
