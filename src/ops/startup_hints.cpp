/*
 * Turns the text of a fatal start-up error into advice naming a likely cause and a fix.
 * startupHint() recognises a line by its opening words and usually hands the rest to a helper,
 * which picks a message by searching for known phrases. The matching depends on the exact wording
 * of the errors; an unrecognised line gives empty text. installStartupHints() registers this
 * lookup as the fatal-log hook, so it must run before the failures it is to explain. The uploads
 * directory check stands apart: it probes the disk and only logs a warning.
 */
#include "ops/startup_hints.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "util/fatal_hint.h"
#include "util/log.h"

namespace zerv::ops {

namespace {

// The search is case-sensitive, so callers leave out a first letter that may be a capital:
// "ermission denied" finds both "Permission denied" and "permission denied".
bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The port of a "host:port" listen address, or the whole text.
std::string_view portOf(std::string_view addr) {
  // Searching from the right keeps the colons of an IPv6 host out of the port: "[::1]:8080" gives
  // "8080".
  const size_t colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(colon + 1);
}

// "listen tcp 0.0.0.0:8080: bind: ..." -> "0.0.0.0:8080"
std::string_view listenAddress(std::string_view err) {
  // The prefix may stand anywhere, since acmeHint() passes errors that begin with "http_port: ".
  // The result is a view into the caller's text and must not outlive it.
  constexpr std::string_view kPrefix = "listen tcp ";
  const size_t at = err.find(kPrefix);
  if (at == std::string_view::npos) return {};
  std::string_view rest = err.substr(at + kPrefix.size());
  // A colon followed by a space ends the address; the colon before the port has no space after it
  // and so stays inside. Without such an end, the rest of the text is taken whole.
  const size_t end = rest.find(": ");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// Receives only the path, not the log line, and examines the file itself to tell three cases
// apart: no file, the example's placeholder and, as the remainder, an empty or missing value.
std::string secretHint(const std::string& configPath) {
  constexpr std::string_view kMake = "openssl rand -hex 32";
  struct stat st {};
  if (::stat(configPath.c_str(), &st) != 0) {
    return fmt::format(
        "Cause: there is no configuration file at {}, so [auth] jwt_secret is empty. Fix: copy "
        "zerv.example.toml to {} (or pass the file's path as the only argument) and set "
        "jwt_secret to the output of: {}",
        configPath, configPath, kMake);
  }
  // The file is loaded afresh because no parsed configuration is passed in. ok() must be tested
  // before cfg-> is used; a file that fails to load falls through to the last message.
  auto cfg = Load(configPath);
  if (cfg.ok() && cfg->auth.jwt_secret == kPlaceholderSecret) {
    return fmt::format(
        "Cause: [auth] jwt_secret in {} is still the example's placeholder, which anyone could "
        "use to forge logins. Fix: replace it with the output of: {}",
        configPath, kMake);
  }
  return fmt::format(
      "Cause: [auth] jwt_secret in {} is empty or missing. Fix: add it under [auth] with the "
      "output of: {}",
      configPath, kMake);
}

std::string databaseHint(std::string_view err, const std::string& configPath) {
  // This test comes first because the rest of such an error may itself contain "permission
  // denied", which a branch below would attribute to the database file. The 17 characters skipped
  // are the length of "create data dir: ", which leaves the reason alone.
  if (startsWith(err, "create data dir: ")) {
    return fmt::format(
        "Cause: the directory of [database] path cannot be created ({}). Fix: create it and make "
        "it writable by the server's user, or set [database] path in {} to a writable place.",
        err.substr(17), configPath);
  }
  if (has(err, "not a database") || has(err, "malformed") || has(err, "corrupt")) {
    return "Cause: the database file is not an intact SQLite database (a wrong file, or damaged). "
           "Fix: restore the latest backup with: zerv-backup restore <backup-dir> <config>; or "
           "move the file away to start with an empty server.";
  }
  if (has(err, "readonly") || has(err, "read-only") || has(err, "unable to open") ||
      has(err, "ermission denied")) {
    return "Cause: the server's user cannot read and write the database file or its directory "
           "(SQLite also creates the -wal and -shm files beside it). Fix: give the directory and "
           "the files to that user (chown -R zerv: <dir>), or point [database] path elsewhere.";
  }
  if (has(err, "locked") || has(err, "busy")) {
    return "Cause: another program holds the database locked (a second server, or a sqlite3 shell "
           "in a transaction). Fix: stop it; two servers must never share one database.";
  }
  // The last resort still gives advice, so a database error never goes without a hint, whereas
  // serverHint() returns empty text for an error it does not know.
  return fmt::format(
      "Cause: SQLite could not open the file named by [database] path. Fix: check the path in {} "
      "and the free space and permissions of its directory.",
      configPath);
}

// `section` is the table whose host and port made the listener: "server" or "metrics".
std::string serverHint(std::string_view err, const std::string& configPath,
                       std::string_view section) {
  const std::string_view addr = listenAddress(err);
  const std::string_view port = portOf(addr);
  if (has(err, "address already in use")) {
    return fmt::format(
        "Cause: another program (or a second zerv) already listens on {}. Fix: find it with `ss "
        "-ltnp 'sport = :{}'` and stop it, or set [{}] port in {} to a free port.",
        addr, port, section, configPath);
  }
  if (has(err, "ermission denied")) {
    return fmt::format(
        "Cause: ports below 1024 need privileges the server's user lacks. Fix: use a port of 1024 "
        "or above behind a reverse proxy, or grant CAP_NET_BIND_SERVICE "
        "(AmbientCapabilities= in the service unit); the port is [{}] port in {}.",
        section, configPath);
  }
  if (has(err, "cannot assign requested address") || has(err, "lookup ")) {
    return fmt::format(
        "Cause: [{}] host is not an address of this machine. Fix: set it in {} to one of the "
        "host's addresses, or to \"0.0.0.0\" for all of them.",
        section, configPath);
  }
  if (has(err, "invalid port")) {
    return fmt::format("Cause: [{}] port is outside 0-65535. Fix: correct it in {}.", section,
                       configPath);
  }
  return {};
}

// The first two cases concern the combination of settings, the others the files they name. Each
// case rests on a phrase in the error, so rewording that error where it is made silently sends it
// to the general OpenSSL advice at the end.
std::string tlsHint(std::string_view err, const std::string& configPath) {
  if (has(err, "must both be set")) {
    return fmt::format(
        "Cause: HTTPS from files needs the certificate and its private key. Fix: set both [tls] "
        "cert_file and key_file in {}, or neither to serve plain HTTP.",
        configPath);
  }
  if (has(err, "sets both")) {
    return fmt::format(
        "Cause: a certificate can come from files or from ACME, not both. Fix: in {} either "
        "empty [tls] cert_file and key_file, or empty acme_domains.",
        configPath);
  }
  if (has(err, "does not exist")) {
    return fmt::format(
        "Cause: the file named in [tls] is not there (relative paths start at the server's working "
        "directory). Fix: correct cert_file or key_file in {}, or copy the files there; with "
        "certbot they are fullchain.pem and privkey.pem in its live/<name>/ directory.",
        configPath);
  }
  if (has(err, "cannot be read")) {
    return "Cause: the server's user may not read the certificate or key file, or a directory on "
           "its path. Fix: give it read access (for the service: chgrp zerv <file> && chmod 640 "
           "<file>), or copy the files somewhere it can read and point [tls] there.";
  }
  if (has(err, "does not belong")) {
    return "Cause: the key and the certificate are of different pairs (a renewed certificate "
           "with the old key, or the wrong file). Fix: set [tls] key_file to the key the "
           "certificate was issued for; `openssl x509 -noout -pubkey -in <cert>` and `openssl "
           "pkey -pubout -in <key>` print the same key for a matching pair.";
  }
  if (has(err, "holds no PEM private key")) {
    return "Cause: key_file is not a PEM private key, or it is protected by a passphrase, which "
           "the server cannot type. Fix: point it at the unencrypted PEM key (-----BEGIN PRIVATE "
           "KEY-----); `openssl pkey -in <key> -out <new>` removes a passphrase.";
  }
  if (has(err, "holds no PEM certificate") || has(err, "of the chain is damaged")) {
    return "Cause: cert_file is not a PEM certificate chain (DER, a key, or a damaged file). Fix: "
           "use the PEM file that starts with -----BEGIN CERTIFICATE----- and holds the server's "
           "certificate followed by the intermediates; `openssl x509 -inform der -in <file>` "
           "converts DER.";
  }
  return "Cause: OpenSSL refused the certificate or key. Fix: check them with `openssl x509 -in "
         "<cert> -noout -text` and `openssl pkey -in <key> -noout`.";
}

// installedHint() receives nothing but the line, so the configuration path is kept here for it. It
// is written without a lock: set it before other threads can log a fatal error.
std::string hintPath;

std::string installedHint(std::string_view line) {
  return startupHint(line, hintPath);
}

}  // namespace

std::string acmeHint(std::string_view err, const std::string& configPath) {
  if (startsWith(err, "http_port: ")) {
    const std::string_view addr = listenAddress(err);
    if (has(err, "address already in use"))
      return fmt::format(
          "Cause: another program (or a second zerv) already listens on {}, where the "
          "certificate authority's HTTP-01 checks must arrive. Fix: stop it (`ss -ltnp 'sport = "
          ":{}'`), or set [tls] http_port in {} to a free port that port 80 is forwarded to.",
          addr, portOf(addr), configPath);
    if (has(err, "ermission denied"))
      return fmt::format(
          "Cause: ports below 1024 need privileges the server's user lacks, and the authority "
          "checks port 80. Fix: grant CAP_NET_BIND_SERVICE (AmbientCapabilities= in the service "
          "unit), or set [tls] http_port in {} to 1024 or above and forward port 80 to it.",
          configPath);
    return fmt::format("Cause: [tls] http_port cannot be opened. Fix: correct it in {}.",
                       configPath);
  }
  if (startsWith(err, "acme_domains: "))
    return fmt::format(
        "Cause: HTTP-01 proves a DNS name whose records point at this host; it cannot prove an "
        "address, a wildcard or a single-label name. Fix: list such names in [tls] acme_domains "
        "in {}, or use cert_file and key_file for the others.",
        configPath);
  if (startsWith(err, "acme_directory: "))
    return fmt::format(
        "Cause: an ACME directory is only spoken to over HTTPS. Fix: set [tls] acme_directory in "
        "{} to the authority's https:// directory URL, or remove it for the default.",
        configPath);
  if (startsWith(err, "acme_email: "))
    return fmt::format(
        "Cause: the contact must be a plain e-mail address. Fix: set [tls] acme_email in {} to "
        "one such as owner@example.org, or to \"\" for none.",
        configPath);
  if (startsWith(err, "acme_ca_file: "))
    return fmt::format(
        "Cause: [tls] acme_ca_file must name a readable PEM file of certificate authorities. "
        "Fix: correct the path in {}, or set it to \"\" to trust the system's store.",
        configPath);
  if (startsWith(err, "create "))
    return "Cause: the directory for the ACME account key and certificates (acme, beside the "
           "database file) cannot be created. Fix: make the database's directory writable by "
           "the server's user.";
  return {};
}

// Each number given to substr() is the length of the prefix tested just before it, for example 23
// for "Failed to load config: ", so the helper sees only the error. A prefix, its number and the
// wording of the log call must change together.
std::string startupHint(std::string_view line, const std::string& configPath) {
  if (startsWith(line, "Please set a proper jwt_secret")) return secretHint(configPath);
  if (startsWith(line, "Failed to load config: ")) {
    const std::string_view err = line.substr(23);
    // Checked first because the general advice below blames the file's contents, which could not
    // even be read in this case.
    if (has(err, "ermission denied")) {
      return fmt::format(
          "Cause: the server's user may not read {}. Fix: make it readable by that user (for the "
          "service: chown root:zerv {} && chmod 640 {}).",
          configPath, configPath, configPath);
    }
    return fmt::format(
        "Cause: {} is not valid TOML or a value has the wrong type (the line above names the "
        "place). Fix: correct it; zerv.example.toml lists every key with its type and default.",
        configPath);
  }
  if (startsWith(line, "Failed to open database: "))
    return databaseHint(line.substr(25), configPath);
  if (startsWith(line, "Failed to run migrations: ") ||
      startsWith(line, "Failed to seed defaults: ")) {
    return "Cause: the database refused to be updated (a read-only file or directory, a full "
           "disk, or a file written by a newer version). Fix: check permissions and free space; "
           "if the file came from elsewhere, restore a backup made by this version.";
  }
  if (startsWith(line, "Failed to read ended sessions: ")) {
    return "Cause: the database could not be read after its update (a damaged file, or one "
           "written by a newer version). Fix: restore a backup made by this version.";
  }
  if (startsWith(line, "Invalid [server] turn_urls entry ")) {
    return fmt::format(
        "Cause: each [server] turn_urls entry is handed to browsers as a TURN server address, "
        "such as \"turn:turn.example.org:3478\", \"turn:turn.example.org:3478?transport=tcp\" "
        "or \"turns:turn.example.org:5349\" (a stun: address belongs in stun_url). Fix: correct "
        "the entry in {}, or remove turn_urls to hand out STUN only.",
        configPath);
  }
  if (startsWith(line, "Please set [server] turn_secret")) {
    return fmt::format(
        "Cause: clients get TURN credentials signed with turn_secret, and a TURN server accepts "
        "no others. Fix: set [server] turn_secret in {} to the TURN server's shared secret "
        "(coturn: use-auth-secret and static-auth-secret=<secret>), for example the output of: "
        "openssl rand -hex 32; or remove turn_urls.",
        configPath);
  }
  // The public and the metrics listener share serverHint(); the last argument only decides which
  // table the advice names.
  if (startsWith(line, "Server failed: ")) return serverHint(line.substr(15), configPath, "server");
  if (startsWith(line, "Failed to load TLS certificate: "))
    return tlsHint(line.substr(32), configPath);
  if (startsWith(line, "Failed to start ACME: ")) return acmeHint(line.substr(22), configPath);
  if (startsWith(line, "Metrics server failed: ")) {
    return serverHint(line.substr(23), configPath, "metrics");
  }
  return {};
}

void installStartupHints(const std::string& configPath) {
  // The path is stored before the hook is registered, so that the hook cannot run while it is
  // still unset.
  hintPath = configPath;
  setFatalHint(&installedHint);
}

// Returns empty text when a file can be created in the directory, otherwise the system's reason.
// Missing directories are created on the way, so the check changes the disk; a directory that
// already exists is no error.
std::string uploadsDirProblem(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();
  // A real file is created because permission bits alone would miss a read-only file system.
  // mkstemp() replaces the six X in the string itself with a name not yet in use, so probe
  // afterwards holds the name that unlink() needs.
  std::string probe = dir + "/.zerv-write-check-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  // errno is turned into text at once, before another call can overwrite it. No file was created
  // in this case, so there is nothing to close or remove.
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// A failure is only logged and never reported to the caller, so start-up can go on. The cause and
// fix are written here directly rather than through startupHint(), which has no case for this
// line.
void warnIfUploadsDirUnwritable(const std::string& dir) {
  const std::string problem = uploadsDirProblem(dir);
  if (problem.empty()) return;
  logf("WARNING: Uploads directory {} is not writable: {}", dir, problem);
  logf(
      "Cause: uploads, avatars, emoji and the server icon will fail until the server's user can "
      "create files there. Fix: create {} and give it to that user (chown -R zerv: {}), or set "
      "[uploads] dir to a writable place.",
      dir, dir);
}

}  // namespace zerv::ops
