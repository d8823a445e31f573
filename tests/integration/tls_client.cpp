#include "tls_client.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <stdexcept>

#include "harness.h"
#include "http_exchange.h"

namespace zt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Turns OpenSSL's null and zero results into exceptions, so a failed step stops the test set-up at
// once instead of surfacing later as an odd handshake.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

PkeyPtr newKey() {
  PkeyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EC key");
  return k;
}

// Shared by every TestCA in the process. All of them carry the same subject name, so counting per
// process rather than per authority keeps each pair of issuer name and serial distinct.
std::atomic<long> nextSerial{1000};

// The context names both certificates because some values are computed from them: "hash" is taken
// from the public key of `cert`, which must therefore be set before this is called.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext() stores a copy at the end of the list (-1), so the original is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issued by (issuer, issuerKey), or self-signed when issuer is null.
X509Ptr makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 std::chrono::seconds from, std::chrono::seconds until, bool isCA,
                 const std::vector<std::string>& names) {
  X509Ptr x(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), nextSerial++);
  // Sets the time to now plus the offset, so -3600 seconds makes the certificate valid since an
  // hour ago.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(until.count()));
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so its subject has to be filled in before
  // this line.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x.get();
  if (isCA) {
    addExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ",";
      const bool ip = !n.empty() && n.find_first_not_of("0123456789.") == std::string::npos;
      san += (ip ? "IP:" : "DNS:") + n;
    }
    addExt(x.get(), signer, NID_subject_alt_name, san);
  }
  addExt(x.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension above; a later
  // change would invalidate it.
  check(X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return x;
}

std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free()
  // releases it.
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so it can be loaded without a
  // prompt.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string fingerprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(x, EVP_sha256(), md, &len);
  static const char* hexd = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, then the low one: byte 0xa7 gives "a7", and the 32 bytes of SHA-256 give 64
    // characters.
    out += hexd[md[i] >> 4];
    out += hexd[md[i] & 15];
  }
  return out;
}

void configure(ssl::context& ctx, const TlsClient& tls) {
  // Returns before the authority file is touched, so a client that does not verify may leave
  // caFile empty.
  if (!tls.verify) {
    ctx.set_verify_mode(ssl::verify_none);
    return;
  }
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.load_verify_file(tls.caFile);
}

void prepare(beast::ssl_stream<beast::tcp_stream>& s, const TlsClient& tls) {
  SSL_set_tlsext_host_name(s.native_handle(), tls.serverName.c_str());
  // Checking the chain alone would accept any certificate of the authority; this callback also
  // ties it to the requested name.
  if (tls.verify) s.set_verify_callback(ssl::host_name_verification(tls.serverName));
}

}  // namespace

struct TestCA::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

TestCA::TestCA() : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = makeCert("zerv test CA", impl_->key.get(), nullptr, nullptr, std::chrono::hours(-1),
                         std::chrono::hours(24), true, {});
}

TestCA::~TestCA() = default;

void TestCA::writeCert(const std::filesystem::path& path) const {
  std::ofstream(path, std::ios::binary) << pem(impl_->cert.get());
}

TestCA::Issued TestCA::issue(const std::vector<std::string>& names, std::chrono::seconds from,
                             std::chrono::seconds until, bool withIntermediate) const {
  PkeyPtr key = newKey();
  Issued out;
  if (withIntermediate) {
    // The intermediate's key lives only for this call: once the leaf is signed, nobody needs it
    // again.
    PkeyPtr midKey = newKey();
    X509Ptr mid =
        makeCert("zerv test intermediate", midKey.get(), impl_->cert.get(), impl_->key.get(),
                 std::chrono::hours(-1), std::chrono::hours(24), true, {});
    X509Ptr leaf = makeCert(names.empty() ? "server" : names.front(), key.get(), mid.get(),
                            midKey.get(), from, until, false, names);
    // The leaf goes first and its issuer after it, the order in which TLS sends a chain. The root
    // is left out, as the client already has it from caFile.
    out.certPem = pem(leaf.get()) + pem(mid.get());
    out.fingerprint = fingerprint(leaf.get());
  } else {
    X509Ptr leaf = makeCert(names.empty() ? "server" : names.front(), key.get(), impl_->cert.get(),
                            impl_->key.get(), from, until, false, names);
    out.certPem = pem(leaf.get());
    out.fingerprint = fingerprint(leaf.get());
  }
  out.keyPem = pem(key.get());
  return out;
}

HttpResponse httpsRequest(int port, const TlsClient& tls, const std::string& method,
                          const std::string& target, const std::string& body,
                          const std::map<std::string, std::string>& headers) {
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  configure(ctx, tls);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  prepare(stream, tls);
  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_after(std::chrono::seconds(30));
  // Opened by hand because bind() needs an open socket and must come before connect(). It fixes
  // the source address the server sees; port 0 lets the system pick a free one.
  tcp.socket().open(asio::ip::tcp::v4());
  tcp.socket().bind({asio::ip::make_address(tls.sourceAddress), 0});
  tcp.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  stream.handshake(ssl::stream_base::client);
  HttpResponse out = exchangeOnce(stream, tls.serverName, method, target, body, headers);
  beast::error_code ec;
  // The response is already complete, so an error here, such as the peer having closed first, is
  // dropped.
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return out;
}

Handshake tlsHandshake(int port, const TlsClient& tls, int maxVersion,
                       const std::vector<std::string>& alpn) {
  Handshake h;
  // Failures arrive in two ways, as an error code from the handshake and as exceptions from set-up
  // or connect. Both end in h.error with ok still false, so callers need no try block.
  try {
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    configure(ctx, tls);
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
    if (!alpn.empty()) {
      std::string wire;
      // ALPN's wire form puts a length byte before each name: {"h2", "http/1.1"} becomes 2, "h2",
      // 8, "http/1.1", 12 bytes in all. The context copies the list, so `wire` may go out of
      // scope.
      for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
      SSL_CTX_set_alpn_protos(ctx.native_handle(),
                              reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    prepare(stream, tls);
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.expires_after(std::chrono::seconds(10));
    tcp.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    beast::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) {
      h.error = ec.message();
      return h;
    }
    SSL* s = stream.native_handle();
    // get1 hands over a reference of its own, which X509Ptr releases. The ALPN name and the chain
    // read below stay owned by the connection and are not freed.
    X509Ptr leaf(SSL_get1_peer_certificate(s));
    if (leaf) h.fingerprint = fingerprint(leaf.get());
    const unsigned char* proto = nullptr;
    unsigned protoLen = 0;
    SSL_get0_alpn_selected(s, &proto, &protoLen);
    h.alpn.assign(reinterpret_cast<const char*>(proto), protoLen);
    h.version = SSL_get_version(s);
    // On the client side this chain includes the leaf, so a leaf with one intermediate counts as
    // 2.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s)) h.chainLength = sk_X509_num(chain);
    h.ok = true;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  } catch (const std::exception& e) {
    h.error = e.what();
  }
  return h;
}

}  // namespace zt
