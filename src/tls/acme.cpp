/*
 * Obtains and renews a TLS certificate over ACME with HTTP-01 challenges and hands it to the
 * listener through an install callback. Create checks the options and builds the state;
 * installStored can offer the pair already on disk; start launches one thread whose loop inspects
 * the stored pair, sleeps until renewal is due, or runs a whole order. An order goes from account
 * key to directory, account, order, authorizations, CSR, download, files and install.
 * ChallengeResponder is the mutex-guarded link to whatever serves the challenge answers. The
 * protocol state has no lock, so installStored belongs before start; the mutex in Impl guards just
 * the stop flag.
 */
#include "tls/acme.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>

#include "auth/jwt.h"
#include "http/client.h"
#include "tls/certificates.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time.h"

namespace zerv::tls {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- ChallengeResponder ----

void ChallengeResponder::put(const std::string& token, const std::string& keyAuthorization) {
  // The renewal thread publishes and withdraws tokens while other threads may look them up, so
  // each access to the map takes the lock. A token put twice keeps the later text.
  std::lock_guard lk(mu_);
  pending_[token] = keyAuthorization;
}

void ChallengeResponder::remove(const std::string& token) {
  std::lock_guard lk(mu_);
  pending_.erase(token);
}

std::optional<std::string> ChallengeResponder::find(std::string_view token) const {
  std::lock_guard lk(mu_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return std::nullopt;
  // Returns a copy, so the caller can go on using the text after the lock is released and the
  // token has been removed.
  return it->second;
}

// ---- rules ----

seconds renewalWindow(Clock::time_point notBefore, Clock::time_point notAfter) {
  // The window is the last third of the lifetime, but at most 30 days. A 90-day certificate gives
  // 90 / 3 = 30 days, a 6-day one gives 2 days, and a one-year one is cut from about 121 days to
  // 30.
  constexpr seconds kThirtyDays = std::chrono::hours(24 * 30);
  const auto lifetime = std::chrono::duration_cast<seconds>(notAfter - notBefore);
  // Dates that are equal or reversed give no usable lifetime; without this the window could be
  // zero or negative and renewal would fall on or after the expiry.
  if (lifetime <= seconds(0)) return kThirtyDays;
  return std::min(kThirtyDays, lifetime / 3);
}

// Exponential backoff: the first failure waits `first`, and each further one doubles it up to
// `max`. With first = 1 min and max = 1 h, failure 3 doubles twice and waits 4 min; failure 7
// reaches 64 min and is cut to 60. The loop stops once the pause reaches max, so a long run of
// failures does not keep multiplying.
milliseconds retryPause(int failures, milliseconds first, milliseconds max) {
  milliseconds pause = first;
  for (int i = 1; i < failures && pause < max; ++i) pause *= 2;
  return std::min(pause, max);
}

// Retry-After comes in two forms, a count of seconds or an HTTP date. Both become a wait from
// `now`; empty or unreadable text gives nullopt, so callers can fall back to their own pause.
std::optional<seconds> parseRetryAfter(std::string_view value, Clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Nine digits fit the conversion below without overflow; anything longer is taken as the
    // largest nine-digit wait instead of making stoll throw.
    if (value.size() > 9) return seconds(999999999);
    return seconds(std::stoll(std::string(value)));
  }
  std::tm tm{};
  const std::string text(value);
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match: trailing characters after GMT make the value unreadable rather than
  // half accepted.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Compared in seconds: a far date (year 9999, year 1) is beyond what the
  // clock's nanoseconds hold.
  const int64_t at = ::timegm(&tm);
  const int64_t nowSec = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  // A date already past means no wait, not a negative one.
  if (at <= nowSec) return seconds(0);
  return seconds(at - nowSec);
}

// Accepts names of at least two labels made of letters, digits and inner hyphens, within the DNS
// limits of 63 bytes a label and 253 in all. A wildcard fails on its asterisk, and "localhost"
// fails for having one label.
bool isOrderableDomain(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.back() == '.') return false;
  bool allDigits = true;
  size_t labels = 0;
  size_t start = 0;
  // The bound is <= so that an empty last label would still be looked at. For "example.com" the
  // dot is at 7, the second label runs from 8 to 11, and start becomes 12, which ends the loop
  // with two labels.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
      if (c < '0' || c > '9') allDigits = false;
    }
    ++labels;
    start = dot + 1;
  }
  // A name of digits only is an address, which HTTP-01 cannot prove.
  return labels >= 2 && !allDigits;
}

namespace {

// ---- OpenSSL helpers ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Takes the first queued OpenSSL error for the message and drops the rest. The queue belongs to
// the thread, so leftovers would otherwise turn up in the message of a later, unrelated failure.
std::string sslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// The memory still belongs to the BIO, so the text is copied out before the caller frees it.
std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Result<Pkey> newP256Key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Error{sslError("generate a P-256 key")};
  return key;
}

Result<std::string> keyPEM(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error{sslError("encode a key")};
  return bioText(b.get());
}

// Account keys must be on P-256 because the rest of the code assumes it: the JWK names that curve,
// coordinates are 32 bytes and signatures are ES256. OpenSSL calls the curve prime256v1.
bool isP256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1)
    return false;
  return std::string_view(group, len) == "prime256v1";
}

Result<Pkey> parseKeyPEM(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Error{sslError("not a PEM private key")};
  return key;
}

// Reads certificates in file order until no further one can be read. The order matters:
// inspectPair takes the first as the leaf. An empty result is an error, so a caller that gets a
// chain may use front().
Result<std::vector<X509Ptr>> parseChainPEM(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509Ptr> chain;
  while (b) {
    X509Ptr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!c) break;
    chain.push_back(std::move(c));
  }
  ERR_clear_error();  // the end of the data reads as an error
  if (chain.empty()) return Error{"no PEM certificate in it"};
  return chain;
}

std::string isoDate(Clock::time_point t) {
  Time out;
  out.sec = std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  return formatRFC3339(out);
}

// The big-endian coordinate, left-padded to the curve's 32 bytes.
Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return Error{sslError("read the public key")};
  // A big number drops its leading zero bytes, but a JWK coordinate has a fixed width. A value
  // that needs 31 bytes gets one zero byte in front; a shorter string would change the JWK and its
  // thumbprint.
  std::string out(32, '\0');
  const int n = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  if (n != 32) return Error{"public key coordinate out of range"};
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// ES256 (RFC 7518 3.4): the signature is R and S, 32 bytes each, not DER.
Result<std::string> signES256(EVP_PKEY* key, std::string_view data) {
  // OpenSSL produces a DER signature, so this signs, decodes the DER into R and S, and writes both
  // at fixed width into one 64-byte string.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The call without an output buffer asks for the largest possible size. The second call writes
  // the signature and sets len to the real length, which may be smaller, so the decoder is given
  // len and not der.size().
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1)
    return Error{sslError("sign")};
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Error{sslError("sign")};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) return Error{sslError("decode the signature")};
  std::string out(64, '\0');
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s point into sig and are not freed on their own; both must be copied out before sig is
  // freed.
  ECDSA_SIG_get0(sig, &r, &s);
  const bool ok = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) == 32 &&
                  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return Error{"signature out of range"};
  return out;
}

// A certificate request for the domains (the first also as the subject's
// common name when it fits), signed with the certificate's own key.
Result<std::string> makeCSR(EVP_PKEY* key, const std::vector<std::string>& domains) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return Error{sslError("make a CSR")};
  // X.509 limits a common name to 64 characters. A longer first domain is left out of the subject
  // and still appears among the alternative names below, which list every domain. The list must
  // not be empty.
  if (domains.front().size() <= 64) {
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(domains.front().data()),
                                   static_cast<int>(domains.front().size()), -1, 0) != 1)
      return Error{sslError("make a CSR")};
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1) return Error{sslError("make a CSR")};
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const auto& d : domains) {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (ia5 == nullptr || gn == nullptr ||
        ASN1_STRING_set(ia5, d.data(), static_cast<int>(d.size())) != 1) {
      // Until set0_value runs, the string and the name have separate owners, so a failure here
      // frees both as well as the list.
      ASN1_IA5STRING_free(ia5);
      GENERAL_NAME_free(gn);
      GENERAL_NAMES_free(names);
      return Error{sslError("make a CSR")};
    }
    // The name now owns ia5, and the push hands the name to the list, so one GENERAL_NAMES_free
    // later releases them all.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(names, gn);
  }
  // Encodes the names into an extension of its own, which is why the list can be freed right
  // after.
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
  GENERAL_NAMES_free(names);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, san);
  // The extension has to be in the request before it is signed, since the signature covers it. A
  // failed encoding leaves san null and counts as not added.
  const int added = san != nullptr ? X509_REQ_add_extensions(req.get(), exts) : 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (added != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return Error{sslError("sign the CSR")};
  // The first call measures the DER, the second writes it. i2d moves the pointer it is given
  // forward, hence the separate p.
  const int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return Error{sslError("encode the CSR")};
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

// ---- files ----

std::string sysError(std::string_view op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

// A missing file is a normal answer, an empty optional, so callers can tell "not created yet" from
// a file that exists but cannot be read. An empty file gives an empty string, not an empty
// optional.
Result<std::optional<std::string>> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error{sysError("open", path)};
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, because close may change errno. The same order is kept
      // in the failure paths of writeFileAtomic.
      Error e{sysError("read", path)};
      ::close(fd);
      return e;
    }
    data.append(buf, static_cast<size_t>(n));
    // The check follows the append, so memory use stays within 1 MiB plus one 8 KiB buffer.
    if (data.size() > 1024 * 1024) {
      ::close(fd);
      return Error{"read " + path + ": larger than 1 MiB"};
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

// Written beside the target with mode 0600, flushed, then renamed over it,
// so a crash leaves either the old file or the new one.
Status writeFileAtomic(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  // The mode given to open applies just when the file is created. A .tmp left by an interrupted
  // run keeps its old mode, which the fchmod below sets to 0600 before any private key is written.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error{sysError("create", tmp)};
  ::fchmod(fd, 0600);
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop continues from the offset reached; an
  // interrupted call is repeated.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e{sysError("write", tmp)};
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name pointing at
  // an incomplete file.
  if (::fsync(fd) != 0) {
    Error e{sysError("sync", tmp)};
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e{sysError("rename", tmp)};
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename is a change to the directory, so that is flushed too. Failure here is ignored: the
  // new file is already in place.
  const std::string dir = fs::path(path).parent_path().string();
  if (const int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

// ---- JSON ----

const json::object* asObject(const json::value& v) {
  return v.if_object();
}

// Absent members and members that are not strings both read as empty text, so callers need one
// emptiness test for a malformed answer.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

Result<json::object> parseObject(const std::string& body, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return Error{fmt::format("{}: not a JSON object", what)};
  return std::move(v.as_object());
}

// "urn:ietf:params:acme:error:badNonce: ..." -> the short type and detail.
std::string problemText(const json::object& p) {
  // Type "urn:ietf:params:acme:error:unauthorized" with detail "no access" becomes "unauthorized:
  // no access". With no type the text starts with "error". The server chose these words, so they
  // pass through logSafe before they reach a log line.
  std::string type = str(p, "type");
  constexpr std::string_view kPrefix = "urn:ietf:params:acme:error:";
  if (type.starts_with(kPrefix)) type = type.substr(kPrefix.size());
  std::string detail = str(p, "detail");
  std::string out = type.empty() ? "error" : type;
  if (!detail.empty()) out += ": " + detail;
  return logSafe(out);
}

// What the stored pair is, read back from disk.
struct StoredPair {
  // Both dates stay at the clock's epoch when the files or the PEM could not be read, so they mean
  // something just when parsing succeeded.
  Clock::time_point notBefore, notAfter;
  std::string problem;  // empty when usable
};

// Shared by the stored files and a fresh download, so both meet the same conditions: parsable, key
// matching the leaf, every configured domain covered, not expired. The first condition that fails
// becomes the problem text. Adding a domain to the configuration therefore makes the stored pair
// unusable and leads to a new order.
StoredPair inspectPair(const std::string& certPEM, const std::string& keyPEM,
                       const std::vector<std::string>& domains, Clock::time_point now) {
  StoredPair out;
  auto chain = parseChainPEM(certPEM);
  if (!chain) return {{}, {}, "certificate: " + chain.message()};
  auto key = parseKeyPEM(keyPEM);
  if (!key) return {{}, {}, "key: " + key.message()};
  X509* leaf = chain->front().get();
  out.notBefore = CertificateTime(X509_get0_notBefore(leaf));
  out.notAfter = CertificateTime(X509_get0_notAfter(leaf));
  if (X509_check_private_key(leaf, key->get()) != 1) {
    ERR_clear_error();
    out.problem = "the key is not the certificate's";
    return out;
  }
  for (const auto& d : domains) {
    if (X509_check_host(leaf, d.data(), d.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) !=
        1) {
      out.problem = "the certificate does not name " + d;
      return out;
    }
  }
  if (out.notAfter <= now) out.problem = "the certificate expired on " + isoDate(out.notAfter);
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// ---- the manager ----

struct AcmeManager::Impl {
  // From start() on, everything here except the stop flag is used by the renewal thread without a
  // lock. The account key, directory and account URL outlive a successful order and are reused at
  // the next renewal.
  AcmeOptions opts;
  std::shared_ptr<ChallengeResponder> responder;
  InstallCertificate install;
  std::unique_ptr<http::HttpsClient> client;

  // Protocol state of this run.
  Pkey accountKey;
  std::string jwk;         // {"crv":..,"kty":..,"x":..,"y":..}, members in RFC 7638 order
  std::string thumbprint;  // base64url
  std::string accountURL;  // the kid
  // The nonce for the next signed request, taken from the latest answer that carried one. Empty
  // means one must be fetched first.
  std::string nonce;
  json::object directory;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;

  std::string certPath() const { return opts.stateDir + "/certificate.pem"; }
  std::string keyPath() const { return opts.stateDir + "/certificate.key"; }
  std::string accountKeyPath() const { return opts.stateDir + "/account.key"; }

  // False when asked to stop meanwhile.
  bool pause(milliseconds d) {
    std::unique_lock lk(mu);
    // wait_for returns the predicate's value: true when stopping, false when the time ran out. The
    // predicate is also tested before sleeping, so a stop requested earlier ends the pause at
    // once.
    return !cv.wait_for(lk, d, [this] { return stopping; });
  }
  bool stopped() {
    std::lock_guard lk(mu);
    return stopping;
  }

  // The stored pair's dates, or why it cannot be used.
  StoredPair readStored() const {
    auto cert = readSmallFile(certPath());
    auto key = readSmallFile(keyPath());
    if (!cert) return {{}, {}, cert.message()};
    if (!key) return {{}, {}, key.message()};
    // Half a pair counts as none. The text is a problem like the others, so run() answers it by
    // ordering a certificate.
    if (!cert->has_value() || !key->has_value()) return {{}, {}, "none stored"};
    return inspectPair(**cert, **key, opts.domains, Clock::now());
  }

  // Each pass reads the pair from disk again and takes one of three ways: offer a good pair the
  // listener has not taken, sleep because it is good and installed, or order a new one. The sleep
  // at the end is where the pause chosen by the pass is spent.
  void run() {
    int failures = 0;
    for (;;) {
      milliseconds next = opts.checkInterval;
      const StoredPair stored = readStored();
      const auto now = Clock::now();
      // Computed even when the pair has a problem and the dates are empty; each use below tests
      // the problem first.
      const auto renewAt = stored.notAfter - renewalWindow(stored.notBefore, stored.notAfter);
      if (stored.problem.empty() && now < renewAt && !installed) {
        // Stored but refused by the listener before: offer it again.
        if (Status st = install(certPath(), keyPath()); st.ok()) {
          installed = true;
          logf("ACME: certificate installed");
        } else {
          ++failures;
          next = retryPause(failures, opts.retryFirst, opts.retryMax);
          logf("ACME: install the certificate: {}; retrying in {}", st.message(),
               formatGoDuration(next));
        }
      } else if (stored.problem.empty() && now < renewAt) {
        failures = 0;
        logf("ACME: the certificate is valid until {}; renewal from {}", isoDate(stored.notAfter),
             isoDate(renewAt));
        // Wakes at the regular check or just after renewal falls due, whichever is sooner. With a
        // 12 h interval and renewal in 2 h it sleeps 2 h and 1 s; the extra second makes up for
        // the cut to milliseconds and puts the wake past renewAt.
        next = std::min(
            next, std::chrono::duration_cast<milliseconds>(renewAt - now) + milliseconds(1000));
      } else {
        if (stored.problem.empty())
          logf("ACME: the certificate expires on {}, renewing", isoDate(stored.notAfter));
        else
          logf("ACME: requesting a certificate for {} ({})", joined(opts.domains), stored.problem);
        Status st;
        try {
          st = obtain();
        } catch (const std::exception& e) {
          // Nothing of an attempt survives its failure; the thread goes on.
          st = Error{std::string("unexpected error: ") + e.what()};
        }
        // Tested before the result, so an attempt cut short by stop() is neither logged nor
        // counted as a failure.
        if (stopped()) return;
        if (st.ok()) {
          failures = 0;
        } else {
          // The next attempt starts over, so a stale account or nonce is
          // not carried into it.
          directory = json::object();
          accountURL.clear();
          nonce.clear();
          ++failures;
          next = retryPause(failures, opts.retryFirst, opts.retryMax);
          // The server may lengthen the backoff but not beyond retryMax. With a backoff of 1 min
          // and a maximum of 1 h, a Retry-After of 10 min waits 10 min and one of 2 h waits 1 h.
          if (retryAfter > next) next = std::min(retryAfter, opts.retryMax);
          logf("ACME: certificate request failed: {}; retrying in {}", st.message(),
               formatGoDuration(next));
        }
      }
      if (!pause(next)) return;
    }
  }

  // The longest Retry-After the server gave in the failed attempt.
  milliseconds retryAfter{0};
  // Whether the listener took the stored pair (at start or after an order).
  bool installed = false;

  Status ensureAccountKey() {
    // The key is loaded or made once and kept for later attempts and renewals; failed attempts do
    // not drop it.
    if (accountKey) return {};
    const std::string path = accountKeyPath();
    auto stored = readSmallFile(path);
    if (!stored) return stored.error();
    if (stored->has_value()) {
      auto key = parseKeyPEM(**stored);
      // An unusable key file stops the attempt instead of being replaced, since the account at the
      // server is tied to that key.
      if (!key) return Error{"account key " + path + ": " + key.message()};
      if (!isP256(key->get())) return Error{"account key " + path + ": not a P-256 key"};
      ::chmod(path.c_str(), 0600);
      accountKey = std::move(*key);
      logf("ACME: using the account key {}", path);
    } else {
      auto key = newP256Key();
      if (!key) return key.error();
      auto pem = keyPEM(key->get());
      if (!pem) return pem.error();
      // Stored before it is used: a key that could not be saved must not register an account that
      // a restart could no longer reach.
      if (auto st = writeFileAtomic(path, *pem); !st) return st;
      accountKey = std::move(*key);
      logf("ACME: created the account key {}", path);
    }
    auto x = coordinate(accountKey.get(), OSSL_PKEY_PARAM_EC_PUB_X);
    auto y = coordinate(accountKey.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x) return x.error();
    if (!y) return y.error();
    // The thumbprint hashes these exact bytes, so member order and the lack of spaces matter.
    // Doubled braces are fmt's way to write a single one.
    jwk = fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})",
                      auth::Base64URLEncode(*x), auth::Base64URLEncode(*y));
    thumbprint = auth::Base64URLEncode(sha256(jwk));
    return {};
  }

  void noteNonce(const http::ClientResponse& r) {
    // An answer without the header leaves the current value alone.
    if (std::string n = r.header("replay-nonce"); !n.empty()) nonce = std::move(n);
  }

  void noteRetryAfter(const http::ClientResponse& r) {
    if (auto ra = parseRetryAfter(r.header("retry-after"), Clock::now()))
      retryAfter = std::max(retryAfter, std::chrono::duration_cast<milliseconds>(*ra));
  }

  Status fetchDirectory() {
    auto r = client->request("GET", opts.directoryURL);
    if (!r) return Error{"directory: " + r.message()};
    if (r->status != 200) {
      noteRetryAfter(*r);
      return Error{fmt::format("directory: status {}", r->status)};
    }
    auto obj = parseObject(r->body, "directory");
    if (!obj) return obj.error();
    // These are the entries used later; checking them here gives a clear error now instead of a
    // request to an empty URL.
    for (const char* k : {"newNonce", "newAccount", "newOrder"})
      if (str(*obj, k).empty()) return Error{fmt::format("directory: no {}", k)};
    directory = std::move(*obj);
    logf("ACME: directory {}", opts.directoryURL);
    return {};
  }

  Status freshNonce() {
    auto r = client->request("HEAD", str(directory, "newNonce"));
    if (!r) return Error{"newNonce: " + r.message()};
    noteNonce(*r);
    if (nonce.empty()) return Error{"newNonce: no Replay-Nonce in the answer"};
    return {};
  }

  // A JWS-signed POST (RFC 8555 6.2): with the account's kid once it has
  // one, with the public key itself before. A payload of nullopt is a
  // POST-as-GET. A badNonce refusal is retried with the nonce it carries.
  Result<http::ClientResponse> post(const std::string& url,
                                    const std::optional<std::string>& payload,
                                    bool useJWK = false) {
    for (int attempt = 0;; ++attempt) {
      // Normally the previous answer supplied the nonce; a separate HEAD request is needed for the
      // first request and after an answer without one.
      if (nonce.empty())
        if (auto st = freshNonce(); !st) return st.error();
      std::string header;
      JsonWriter w(header);
      w.beginObject().member("alg", "ES256");
      if (useJWK)
        w.key("jwk").raw(jwk);
      else
        w.member("kid", accountURL);
      w.member("nonce", nonce).member("url", url).endObject();
      // A nonce is good for one request. Clearing it before sending means a failed request cannot
      // leave it behind for reuse.
      nonce.clear();
      const std::string protected64 = auth::Base64URLEncode(header);
      // A missing payload signs and sends an empty string, which makes the request a read. It
      // differs from the payload "{}", which encodes to "e30" and is used to start a challenge.
      const std::string payload64 = payload ? auth::Base64URLEncode(*payload) : std::string();
      // The signature covers the two encoded parts joined by a dot, so exactly these strings must
      // go into the body below.
      auto sig = signES256(accountKey.get(), protected64 + "." + payload64);
      if (!sig) return sig.error();
      std::string body;
      JsonWriter b(body);
      b.beginObject()
          .member("protected", protected64)
          .member("payload", payload64)
          .member("signature", auth::Base64URLEncode(*sig))
          .endObject();
      auto r = client->request("POST", url, body, "application/jose+json");
      if (!r) return r.error();
      noteNonce(*r);
      if (r->status >= 400) {
        auto problem = parseObject(r->body, "problem");
        // Attempts 0 to 4 may be repeated and attempt 5 may not, so at most six requests are sent.
        // The refusal's own nonce was stored above and is used on the next round.
        if (problem && str(*problem, "type") == "urn:ietf:params:acme:error:badNonce" &&
            attempt < 5)
          continue;
        noteRetryAfter(*r);
        return Error{
            fmt::format("status {}: {}", r->status,
                        problem ? problemText(*problem) : std::string("no problem document"))};
      }
      return r;
    }
  }

  Status registerAccount() {
    // The URL is kept until an attempt fails, so a renewal in the same run skips registration.
    if (!accountURL.empty()) return {};
    std::string payload;
    JsonWriter w(payload);
    w.beginObject().member("termsOfServiceAgreed", true);
    if (!opts.email.empty()) w.key("contact").beginArray().value("mailto:" + opts.email).endArray();
    w.endObject();
    // Signed with the public key itself because no account URL exists yet. The server answers 201
    // for a new account and another success status for one it already knows by this key.
    auto r = post(str(directory, "newAccount"), payload, true);
    if (!r) return Error{"newAccount: " + r.message()};
    accountURL = r->header("location");
    if (accountURL.empty()) return Error{"newAccount: no Location in the answer"};
    if (r->status == 201) {
      logf("ACME: registered the account {}", logSafe(accountURL));
      return {};
    }
    logf("ACME: using the existing account {}", logSafe(accountURL));
    // An account found by its key keeps the contact it was made with: a
    // changed acme_email is sent as an update (RFC 8555 7.3.2).
    std::vector<std::string> want, have;
    if (!opts.email.empty()) want.push_back("mailto:" + opts.email);
    if (auto acct = parseObject(r->body, "account")) {
      if (auto it = acct->find("contact"); it != acct->end() && it->value().is_array())
        for (const auto& c : it->value().as_array())
          if (c.is_string()) have.emplace_back(c.as_string());
    } else {
      return {};  // nothing to compare with
    }
    // Compares the whole list in order. With no e-mail configured and a contact at the server, the
    // update sends an empty list, which removes it.
    if (want == have) return {};
    std::string update;
    JsonWriter u(update);
    u.beginObject().key("contact").beginArray();
    for (const auto& c : want) u.value(c);
    u.endArray().endObject();
    auto updated = post(accountURL, update);
    if (!updated) return Error{"account update: " + updated.message()};
    logf("ACME: updated the account's contact to {}",
         want.empty() ? std::string("none") : logSafe(want.front()));
    return {};
  }

  // POST-as-GET of an object until its status leaves the waiting ones.
  Result<json::object> pollUntil(const std::string& url, std::string_view what,
                                 std::initializer_list<std::string_view> waiting,
                                 Clock::time_point deadline) {
    // The first request goes out without a wait. An object in any status outside the waiting list
    // is returned, including failed ones, so the caller must check which status it got.
    for (;;) {
      auto r = post(url, std::nullopt);
      if (!r) return Error{fmt::format("{}: {}", what, r.message())};
      auto obj = parseObject(r->body, what);
      if (!obj) return obj.error();
      const std::string status = str(*obj, "status");
      bool wait = false;
      for (auto s : waiting) wait = wait || status == s;
      if (!wait) return obj;
      // The server's Retry-After, within one and ten seconds; a second otherwise.
      milliseconds d(1000);
      // A Retry-After of 0 becomes 1 s and one of 60 becomes 10 s.
      if (auto ra = parseRetryAfter(r->header("retry-after"), Clock::now()))
        d = std::clamp<milliseconds>(*ra, milliseconds(1000), milliseconds(10000));
      // Gives up as soon as the next request would fall after the deadline, rather than sleeping
      // first and failing then.
      if (Clock::now() + d > deadline)
        return Error{fmt::format("{}: still {} after {}", what, status,
                                 formatGoDuration(opts.orderTimeout))};
      if (!pause(d)) return Error{"stopped"};
    }
  }

  // Proves control of one domain: read the authorization, publish the http-01 answer, tell the
  // server to check, then poll the same authorization until it is no longer pending.
  Status authorize(const std::string& authzURL, Clock::time_point deadline) {
    auto r = post(authzURL, std::nullopt);
    if (!r) return Error{"authorization: " + r.message()};
    auto authz = parseObject(r->body, "authorization");
    if (!authz) return authz.error();
    std::string domain;
    if (auto it = authz->find("identifier"); it != authz->end() && it->value().is_object())
      domain = logSafe(str(it->value().as_object(), "value"));
    const std::string status = str(*authz, "status");
    // Servers may remember an earlier proof; then there is no challenge to answer.
    if (status == "valid") {
      logf("ACME: authorization for {} is already valid", domain);
      return {};
    }
    if (status != "pending")
      return Error{fmt::format("authorization for {} is {}", domain, logSafe(status))};
    std::string token, challengeURL;
    if (auto it = authz->find("challenges"); it != authz->end() && it->value().is_array()) {
      for (const auto& c : it->value().as_array()) {
        const json::object* o = asObject(c);
        if (o != nullptr && str(*o, "type") == "http-01") {
          token = str(*o, "token");
          challengeURL = str(*o, "url");
          break;
        }
      }
    }
    if (token.empty() || challengeURL.empty())
      return Error{"authorization for " + domain + " offers no http-01 challenge"};
    // The token becomes a path segment: base64url only (RFC 8555 8.1).
    if (token.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
        std::string::npos)
      return Error{"authorization for " + domain + ": malformed challenge token"};
    // Published before the server is told to start, because it may fetch the answer at once. The
    // text is the token, a dot and the thumbprint of the account key.
    responder->put(token, token + "." + thumbprint);
    // Withdraws the token on every way out of the function, exceptions included. It refers to
    // `token`, which is declared earlier and so is destroyed later.
    struct Unpublish {
      ChallengeResponder& r;
      const std::string& t;
      ~Unpublish() { r.remove(t); }
    } unpublish{*responder, token};
    auto started = post(challengeURL, std::string("{}"));
    if (!started) return Error{"challenge for " + domain + ": " + started.message()};
    logf("ACME: answering the http-01 challenge for {}", domain);
    auto done = pollUntil(authzURL, "authorization", {"pending"}, deadline);
    if (!done) return done.error();
    const std::string final = str(*done, "status");
    if (final == "valid") {
      logf("ACME: authorization for {} is valid", domain);
      return {};
    }
    // The authorization reports just that it failed; the cause sits in the error object of its
    // http-01 challenge.
    std::string why = "no reason given";
    if (auto it = done->find("challenges"); it != done->end() && it->value().is_array()) {
      for (const auto& c : it->value().as_array()) {
        const json::object* o = asObject(c);
        if (o == nullptr || str(*o, "type") != "http-01") continue;
        if (auto e = o->find("error"); e != o->end() && e->value().is_object())
          why = problemText(e->value().as_object());
      }
    }
    return Error{fmt::format("challenge for {} failed: {}", domain, why)};
  }

  Status obtain() {
    // Reset for each attempt, so a long wait asked for by an earlier failure does not stretch
    // later pauses.
    retryAfter = milliseconds(0);
    if (auto st = ensureAccountKey(); !st) return st;
    if (directory.empty())
      if (auto st = fetchDirectory(); !st) return st;
    if (auto st = registerAccount(); !st) return st;

    std::string payload;
    JsonWriter w(payload);
    w.beginObject().key("identifiers").beginArray();
    for (const auto& d : opts.domains)
      w.beginObject().member("type", "dns").member("value", d).endObject();
    w.endArray().endObject();
    auto created = post(str(directory, "newOrder"), payload);
    if (!created) return Error{"newOrder: " + created.message()};
    const std::string orderURL = created->header("location");
    auto order = parseObject(created->body, "order");
    if (!order) return order.error();
    if (orderURL.empty()) return Error{"newOrder: no Location in the answer"};
    logf("ACME: created an order for {}", joined(opts.domains));

    // One deadline covers all that follows the order's creation: every authorization, and the
    // waits before and after finalizing share it.
    const auto deadline = Clock::now() + opts.orderTimeout;
    if (auto it = order->find("authorizations"); it != order->end() && it->value().is_array()) {
      for (const auto& a : it->value().as_array()) {
        if (!a.is_string()) continue;
        if (auto st = authorize(std::string(a.as_string()), deadline); !st) return st;
        if (stopped()) return Error{"stopped"};
      }
    }

    // The order may stay pending for a moment after its last authorization turns valid.
    auto ready = pollUntil(orderURL, "order", {"pending"}, deadline);
    if (!ready) return ready.error();
    if (str(*ready, "status") != "ready" && str(*ready, "status") != "valid")
      return Error{"order is " + logSafe(str(*ready, "status"))};

    // Each order gets a new certificate key. It stays in memory until the issued certificate has
    // been checked, so a failed order leaves the stored pair as it was.
    auto certKey = newP256Key();
    if (!certKey) return certKey.error();
    auto csr = makeCSR(certKey->get(), opts.domains);
    if (!csr) return csr.error();
    if (str(*ready, "status") == "ready") {
      std::string fin;
      JsonWriter f(fin);
      f.beginObject().member("csr", auth::Base64URLEncode(*csr)).endObject();
      auto r = post(str(*order, "finalize"), fin);
      if (!r) return Error{"finalize: " + r.message()};
      logf("ACME: finalizing the order");
    }
    // "ready" counts as waiting here, since the order may still show it shortly after the finalize
    // request was accepted.
    auto valid = pollUntil(orderURL, "order", {"ready", "processing"}, deadline);
    if (!valid) return valid.error();
    if (str(*valid, "status") != "valid")
      return Error{"order is " + logSafe(str(*valid, "status")) + " after finalizing"};
    const std::string certURL = str(*valid, "certificate");
    if (certURL.empty()) return Error{"order: no certificate URL"};

    auto dl = post(certURL, std::nullopt);
    if (!dl) return Error{"certificate download: " + dl.message()};
    auto keyText = keyPEM(certKey->get());
    if (!keyText) return keyText.error();
    // Checked before either file is written, so a download that is damaged, misses a domain or
    // does not fit the key cannot replace a working pair.
    const StoredPair got = inspectPair(dl->body, *keyText, opts.domains, Clock::now());
    if (!got.problem.empty()) return Error{"downloaded certificate: " + got.problem};
    logf("ACME: certificate issued for {}, valid until {}", joined(opts.domains),
         isoDate(got.notAfter));

    // Two renames are not one step. A crash between them leaves the new key beside the old
    // certificate; inspectPair then reports the mismatch and run() orders again.
    if (auto st = writeFileAtomic(keyPath(), *keyText); !st) return st;
    if (auto st = writeFileAtomic(certPath(), dl->body); !st) return st;
    logf("ACME: stored the certificate in {}", certPath());
    // Cleared before the callback, so if the listener refuses the pair, the next pass of run()
    // offers the stored files again instead of placing another order.
    installed = false;
    if (auto st = install(certPath(), keyPath()); !st)
      return Error{"install the certificate: " + st.message()};
    installed = true;
    logf("ACME: certificate installed");
    return {};
  }
};

AcmeManager::AcmeManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joining is required: the thread uses the Impl that is freed next. A pause ends at once, but a
// request in progress has to return first.
AcmeManager::~AcmeManager() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// All checks come before the thread exists, so a bad option is an error to the caller and not an
// endless retry. Nothing is sent to the ACME server here.
Result<std::unique_ptr<AcmeManager>> AcmeManager::Create(
    AcmeOptions opts, std::shared_ptr<ChallengeResponder> responder, InstallCertificate install) {
  if (opts.domains.empty()) return Error{"acme_domains is empty"};
  std::vector<std::string> names;
  for (const auto& d : opts.domains) {
    if (!isOrderableDomain(d))
      return Error{fmt::format("acme_domains: \"{}\" is not a DNS name HTTP-01 can prove", d)};
    // DNS names are compared without case; an order names each once.
    std::string lower = d;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::find(names.begin(), names.end(), lower) == names.end()) names.push_back(lower);
  }
  opts.domains = std::move(names);
  if (!opts.email.empty() && (opts.email.find('@') == std::string::npos ||
                              opts.email.find_first_of(" \t\r\n<>,;:\"") != std::string::npos))
    return Error{fmt::format("acme_email: \"{}\" is not an e-mail address", opts.email)};
  if (!opts.directoryURL.starts_with("https://"))
    return Error{fmt::format("acme_directory: \"{}\" is not an https:// URL", opts.directoryURL)};
  http::ClientOptions copts;
  copts.caFile = opts.caFile;
  auto client = http::HttpsClient::Create(copts);
  if (!client) return Error{"acme_ca_file: " + client.message()};
  std::error_code ec;
  fs::create_directories(opts.stateDir, ec);
  if (ec) return Error{"create " + opts.stateDir + ": " + ec.message()};
  ::chmod(opts.stateDir.c_str(), 0700);
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->responder = std::move(responder);
  impl->install = std::move(install);
  impl->client = std::move(*client);
  return std::unique_ptr<AcmeManager>(new AcmeManager(std::move(impl)));
}

std::string AcmeManager::certPath() const {
  return impl_->certPath();
}
std::string AcmeManager::keyPath() const {
  return impl_->keyPath();
}
std::string AcmeManager::accountKeyPath() const {
  return impl_->accountKeyPath();
}

// Offers the stored pair at start-up without network access. On success run() sees `installed` set
// and goes straight to waiting for renewal; on failure it is left to run() to offer the pair again
// or order a new one.
void AcmeManager::installStored() {
  const StoredPair s = impl_->readStored();
  if (!s.problem.empty()) {
    logf("ACME: no stored certificate to use ({})", s.problem);
    return;
  }
  if (Status st = impl_->install(impl_->certPath(), impl_->keyPath()); !st) {
    logf("ACME: the stored certificate was refused: {}", st.message());
    return;
  }
  impl_->installed = true;
  logf("ACME: using the stored certificate for {}, valid until {}", joined(impl_->opts.domains),
       isoDate(s.notAfter));
}

// Call at most once: assigning over a thread that is still joinable ends the program. The raw
// pointer stays valid because the destructor joins before freeing Impl.
void AcmeManager::start() {
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl] { impl->run(); });
}

// Asks the thread to end without waiting for it; the destructor does the waiting. Calling it again
// does no harm, but the flag is not set back, so a stopped manager cannot be put to work again.
void AcmeManager::stop() {
  {
    // The flag changes under the lock so that a pause about to sleep cannot test it too early and
    // then miss the notification.
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
}

}  // namespace zerv::tls
