// The certificate the main listener presents, and its replacement at run
// time. A pair (certificate chain and key, PEM files) is checked completely
// before it is used; new handshakes then take the new one while connections
// already open keep theirs, and a pair that fails the checks never replaces
// the one in use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

struct ssl_st;
struct ssl_ctx_st;
struct asn1_string_st;

namespace zerv::tls {

// What a loaded certificate says about itself.
struct CertificateInfo {
  std::vector<std::string> names;  // DNS names of the leaf (subject alternative names, else CN)
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
  std::string fingerprint;  // SHA-256 of the leaf, lowercase hex
  bool expired() const { return std::chrono::system_clock::now() >= notAfter; }
};

// Reads and checks a pair without using it: both files readable, the chain
// parsed to its end, the key matching the leaf. An expired certificate
// passes (the caller warns). The error names the file and what is wrong.
Result<CertificateInfo> CheckPair(const std::string& certPath, const std::string& keyPath);

// A certificate's validity time. The clock counts nanoseconds and ends in
// 2262, while "no expiry" certificates name 9999: times are held within
// half the clock's range either way (about 1824 to 2116), so that neither
// they nor their differences overflow. Unreadable: the epoch.
std::chrono::system_clock::time_point CertificateTime(const asn1_string_st* t);

class Certificates {
 public:
  Certificates();
  ~Certificates();
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  // Loads the pair and, if every check passes, makes it the one new
  // handshakes use; the paths become the ones that reloadIfChanged and
  // reloadFiles watch. On failure nothing changes. Logs the certificate
  // loaded (and a warning when it has expired); a refused replacement is
  // logged with the reason while an older pair stays in use. This is also
  // how the ACME client hands over a pair it has just written.
  Status reload(const std::string& certPath, const std::string& keyPath);

  // Loads the watched files again (SIGHUP). Does nothing without them.
  Status reloadFiles();
  // Reloads when either watched file's modification time, size or inode
  // changed since the last attempt (a failed pair is not retried until the
  // files change again). Returns true when it tried.
  bool reloadIfChanged();

  // A connection object for a new handshake over the current pair, or null
  // while there is none (then the caller refuses the connection). The
  // caller owns it (SSL_free).
  ssl_st* newConnection() const;
  bool ready() const;
  std::optional<CertificateInfo> info() const;

 private:
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const FileStamp& o) const;
  };
  static FileStamp stampOf(const std::string& path);

  mutable std::mutex mu_;
  std::shared_ptr<ssl_ctx_st> ctx_;  // null until a pair loaded
  std::optional<CertificateInfo> info_;
  std::string certPath_, keyPath_;
  FileStamp certStamp_, keyStamp_;
  std::mutex reloadMu_;  // one reload at a time (SIGHUP, the watcher, ACME)
};

}  // namespace zerv::tls
