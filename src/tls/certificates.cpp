#include "tls/certificates.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/log.h"

namespace zerv::tls {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainFree>;

// The last OpenSSL error of this thread as text, and the queue emptied.
std::string sslError() {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : fmt::format("error {:x}", last);
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Opens the file for reading, with the system's reason when it cannot.
Result<BioPtr> openFile(const std::string& path, std::string_view what) {
  if (path.empty()) return Error{fmt::format("no {} file is set", what)};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int err = errno;
    if (err == ENOENT) return Error{fmt::format("{} file {} does not exist", what, path)};
    return Error{
        fmt::format("{} file {} cannot be read: {}", what, path, lowerFirst(std::strerror(err)))};
  }
  BioPtr bio(BIO_new_fp(f, BIO_CLOSE));
  if (!bio) {
    std::fclose(f);
    return Error{fmt::format("{} file {}: {}", what, path, sslError())};
  }
  return bio;
}

std::vector<std::string> namesOf(X509* leaf) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
      if (n->type == GEN_DNS) {
        const ASN1_STRING* s = n->d.dNSName;
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
      } else if (n->type == GEN_IPADD) {
        const ASN1_STRING* s = n->d.iPAddress;
        const unsigned char* p = ASN1_STRING_get0_data(s);
        if (ASN1_STRING_length(s) == 4)
          names.push_back(fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]));
      }
    }
    GENERAL_NAMES_free(sans);
  }
  if (names.empty()) {
    char cn[256];
    const int n =
        X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
    if (n > 0) names.emplace_back(cn, static_cast<size_t>(n));
  }
  return names;
}

std::string fingerprintOf(X509* leaf) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(leaf, EVP_sha256(), md, &len) != 1) return {};
  std::string out;
  for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
  return out;
}

// A parsed, checked pair.
struct Pair {
  X509Ptr leaf;
  ChainPtr chain;
  PkeyPtr key;
  CertificateInfo info;
};

Result<Pair> readPair(const std::string& certPath, const std::string& keyPath) {
  ERR_clear_error();
  Pair p;
  {
    auto bio = openFile(certPath, "certificate");
    if (!bio) return bio.error();
    p.leaf.reset(PEM_read_bio_X509(bio->get(), nullptr, nullptr, nullptr));
    if (!p.leaf) {
      ERR_clear_error();
      return Error{fmt::format("certificate file {} holds no PEM certificate", certPath)};
    }
    p.chain.reset(sk_X509_new_null());
    for (;;) {
      X509Ptr next(PEM_read_bio_X509(bio->get(), nullptr, nullptr, nullptr));
      if (!next) {
        // The end of the file reads as "no start line"; anything else is a
        // damaged certificate further down the chain.
        const unsigned long err = ERR_peek_last_error();
        const bool atEnd =
            ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
        if (err != 0 && !atEnd) {
          return Error{
              fmt::format("certificate file {}: certificate {} of the chain is damaged: {}",
                          certPath, sk_X509_num(p.chain.get()) + 2, sslError())};
        }
        ERR_clear_error();
        break;
      }
      sk_X509_push(p.chain.get(), next.release());
    }
  }
  {
    auto bio = openFile(keyPath, "private key");
    if (!bio) return bio.error();
    p.key.reset(PEM_read_bio_PrivateKey(bio->get(), nullptr, nullptr, nullptr));
    if (!p.key) {
      ERR_clear_error();
      return Error{fmt::format(
          "private key file {} holds no PEM private key (or one protected by a passphrase)",
          keyPath)};
    }
  }
  if (X509_check_private_key(p.leaf.get(), p.key.get()) != 1) {
    ERR_clear_error();
    return Error{fmt::format("the private key in {} does not belong to the certificate in {}",
                             keyPath, certPath)};
  }
  p.info.names = namesOf(p.leaf.get());
  p.info.notBefore = CertificateTime(X509_get0_notBefore(p.leaf.get()));
  p.info.notAfter = CertificateTime(X509_get0_notAfter(p.leaf.get()));
  p.info.fingerprint = fingerprintOf(p.leaf.get());
  return p;
}

// ALPN: HTTP/1.1 is all this server speaks. A client that offers only other
// protocols goes on without ALPN rather than failing the handshake.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

constexpr size_t kTicketKeysSize = 80;  // name, HMAC and AES keys of OpenSSL's ticket scheme

Result<std::shared_ptr<SSL_CTX>> makeContext(Pair& p, SSL_CTX* previous) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error{"cannot make a TLS context: " + sslError()};
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // Renegotiation is a denial-of-service lever and nothing here needs it;
  // the connection code relies on reads and writes never swapping roles.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Partial writes and a moving buffer let the connection code hand a write
  // that the socket did not take to its own queue, as it does without TLS.
  // Read-ahead takes whole socket buffers instead of a record header and body
  // in two reads. Idle connections give their record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_alpn_select_cb(c, selectALPN, nullptr);
  // Resumption: a server-side session cache for TLS 1.2 session ids, and
  // tickets. One ticket per handshake is enough for a browser's reconnects.
  static const unsigned char kSessionContext[] = "zerv";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, 20000);
  SSL_CTX_set_num_tickets(c, 1);
  // A renewed certificate keeps the ticket keys, so clients resume across it.
  if (previous != nullptr) {
    unsigned char keys[kTicketKeysSize];
    if (SSL_CTX_get_tlsext_ticket_keys(previous, keys, sizeof keys) == 1)
      SSL_CTX_set_tlsext_ticket_keys(c, keys, sizeof keys);
    OPENSSL_cleanse(keys, sizeof keys);
  }
  if (SSL_CTX_use_certificate(c, p.leaf.get()) != 1 || SSL_CTX_use_PrivateKey(c, p.key.get()) != 1)
    return Error{"cannot use the certificate: " + sslError()};
  if (SSL_CTX_set1_chain(c, p.chain.get()) != 1)
    return Error{"cannot use the certificate chain: " + sslError()};
  if (SSL_CTX_check_private_key(c) != 1)
    return Error{"the private key does not belong to the certificate: " + sslError()};
  return ctx;
}

std::string timeText(std::chrono::system_clock::time_point t) {
  const time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm tmv {};
  gmtime_r(&s, &tmv);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tmv);
  return std::string(buf, n);
}

std::string namesText(const std::vector<std::string>& names) {
  if (names.empty()) return "no name";
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += logSafe(n);
  }
  return out;
}

}  // namespace

std::chrono::system_clock::time_point CertificateTime(const ASN1_TIME* t) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct tm tmv {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tmv) != 1) return {};
  constexpr long long kBound =
      std::chrono::duration_cast<seconds>(system_clock::duration::max()).count() / 2;
  long long secs = static_cast<long long>(timegm(&tmv));
  if (secs > kBound) secs = kBound;
  if (secs < -kBound) secs = -kBound;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(seconds(secs)));
}

Result<CertificateInfo> CheckPair(const std::string& certPath, const std::string& keyPath) {
  auto p = readPair(certPath, keyPath);
  if (!p) return p.error();
  return std::move(p->info);
}

bool Certificates::FileStamp::operator==(const FileStamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

Certificates::FileStamp Certificates::stampOf(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
  }
  return s;
}

Certificates::Certificates() = default;
Certificates::~Certificates() = default;

Status Certificates::reload(const std::string& certPath, const std::string& keyPath) {
  std::lock_guard reloading(reloadMu_);
  // Taken before reading, so a file replaced while it is read is seen as
  // changed at the next check.
  const FileStamp certStamp = stampOf(certPath), keyStamp = stampOf(keyPath);
  std::shared_ptr<SSL_CTX> previous;
  {
    std::lock_guard lk(mu_);
    previous = ctx_;
    // A failed pair at the watched paths is not tried again until the files
    // change; other paths that fail leave the watched ones as they were.
    if (!ctx_ || (certPath == certPath_ && keyPath == keyPath_)) {
      certPath_ = certPath;
      keyPath_ = keyPath;
      certStamp_ = certStamp;
      keyStamp_ = keyStamp;
    }
  }
  auto fail = [&](const std::string& why) -> Status {
    if (previous) logf("WARNING: TLS certificate not replaced, the one in use stays: {}", why);
    return Error{why};
  };
  auto pair = readPair(certPath, keyPath);
  if (!pair) return fail(pair.message());
  auto ctx = makeContext(*pair, previous.get());
  if (!ctx) return fail(ctx.message());
  const CertificateInfo info = pair->info;
  {
    std::lock_guard lk(mu_);
    ctx_ = std::move(*ctx);
    info_ = info;
    certPath_ = certPath;
    keyPath_ = keyPath;
    certStamp_ = certStamp;
    keyStamp_ = keyStamp;
  }
  logf("TLS certificate {} for {}, valid until {} (from {})", previous ? "replaced" : "loaded",
       namesText(info.names), timeText(info.notAfter), certPath);
  if (info.expired()) {
    logf(
        "WARNING: TLS certificate in {} expired on {}; browsers will refuse it until it is "
        "renewed",
        certPath, timeText(info.notAfter));
  } else if (std::chrono::system_clock::now() < info.notBefore) {
    logf("WARNING: TLS certificate in {} is valid only from {}", certPath,
         timeText(info.notBefore));
  }
  return {};
}

Status Certificates::reloadFiles() {
  std::string cert, key;
  {
    std::lock_guard lk(mu_);
    cert = certPath_;
    key = keyPath_;
  }
  if (cert.empty() && key.empty()) return {};
  return reload(cert, key);
}

bool Certificates::reloadIfChanged() {
  std::string cert, key;
  {
    std::lock_guard lk(mu_);
    if (certPath_.empty() && keyPath_.empty()) return false;
    if (stampOf(certPath_) == certStamp_ && stampOf(keyPath_) == keyStamp_) return false;
    cert = certPath_;
    key = keyPath_;
  }
  (void)reload(cert, key);
  return true;
}

ssl_st* Certificates::newConnection() const {
  std::lock_guard lk(mu_);
  if (!ctx_) return nullptr;
  SSL* ssl = SSL_new(ctx_.get());  // holds its own reference to the context
  if (ssl != nullptr) SSL_set_accept_state(ssl);
  return ssl;
}

bool Certificates::ready() const {
  std::lock_guard lk(mu_);
  return ctx_ != nullptr;
}

std::optional<CertificateInfo> Certificates::info() const {
  std::lock_guard lk(mu_);
  return info_;
}

}  // namespace zerv::tls
