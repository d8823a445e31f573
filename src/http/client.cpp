/*
 * Makes blocking HTTPS requests out of asynchronous Beast operations, run one at a time on the
 * calling thread. Creating a client sets up one TLS context with its trusted certificates, which
 * its requests then share. Each request has its own io_context and connection: it parses the URL,
 * resolves, connects, shakes hands, writes, reads one answer and closes. A step that fails ends
 * the request with an error naming the step, while an HTTP error status is returned as an ordinary
 * answer.
 */
#include "http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <sstream>

namespace zerv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Compares exactly, so the argument must already be lowercase, as the stored names are. The first
// of several equal names wins, and a missing header looks the same as an empty one.
std::string ClientResponse::header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return {};
}

struct HttpsClient::Impl {
  ClientOptions opts;
  ssl::context ctx{ssl::context::tls_client};
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs Impl to be a complete type.
HttpsClient::~HttpsClient() = default;

namespace {

// Only looks for the PEM marker, so that a missing file or one holding just a key gets a clear
// message; parsing is left to load_verify_file.
bool fileHasCertificate(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Runs the operations started on ioc to their end. The stream's own expiry
// bounds every read, write and connect, so this always returns.
void drive(asio::io_context& ioc) {
  ioc.run();
  // Once run() has run out of work the context counts as stopped, and the next run() would return
  // at once without this.
  ioc.restart();
}

std::string describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

}  // namespace

Result<std::unique_ptr<HttpsClient>> HttpsClient::Create(ClientOptions opts) {
  auto impl = std::make_unique<Impl>();
  SSL_CTX_set_min_proto_version(impl->ctx.native_handle(), TLS1_2_VERSION);
  impl->ctx.set_verify_mode(ssl::verify_peer);
  beast::error_code ec;
  // A CA file replaces the system's store rather than adding to it: only chains leading to its
  // certificates are then accepted.
  if (opts.caFile.empty()) {
    impl->ctx.set_default_verify_paths(ec);
    if (ec) return Error{"load the system's certificate store: " + ec.message()};
  } else {
    if (!fileHasCertificate(opts.caFile))
      return Error{"CA file " + opts.caFile + ": no readable PEM certificate in it"};
    impl->ctx.load_verify_file(opts.caFile, ec);
    if (ec) return Error{"CA file " + opts.caFile + ": " + ec.message()};
  }
  impl->opts = std::move(opts);
  return std::unique_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

Result<ClientResponse> HttpsClient::request(std::string_view method, std::string_view url,
                                            std::string_view body, std::string_view contentType) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Error{"bad URL: " + std::string(url)};
  const boost::urls::url_view& u = *parsed;
  if (lowered(u.scheme()) != "https") return Error{"not an https URL: " + std::string(url)};
  std::string host;
  bool isIP = false;
  host = u.host_address();
  isIP = u.host_type() == boost::urls::host_type::ipv6 ||
         u.host_type() == boost::urls::host_type::ipv4;
  if (host.empty()) return Error{"URL without a host: " + std::string(url)};
  const std::string port = u.has_port() ? std::string(u.port()) : "443";
  std::string target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target += "?" + std::string(u.encoded_query());
  std::string hostHeader(u.encoded_host());
  if (port != "443") hostHeader += ":" + port;
  const std::string where = hostHeader;

  const bhttp::verb verb = bhttp::string_to_verb(method);
  if (verb == bhttp::verb::unknown) return Error{"unknown method " + std::string(method)};

  const ClientOptions& o = impl_->opts;
  asio::io_context ioc;
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  // getaddrinfo has its own time limits (resolv.conf); it runs on the
  // caller's thread, which is never a network thread.
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return Error{"resolve " + host + ": " + ec.message()};

  beast::ssl_stream<beast::tcp_stream> stream(ioc, impl_->ctx);
  SSL* s = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  // A certificate for "*.example.com" still matches, but one for "w*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Peer verification alone would accept any certificate with a trusted chain; naming the expected
  // address or host ties it to this server. The name is also sent as SNI, which does not allow IP
  // literals.
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }

  auto& tcpStream = beast::get_lowest_layer(stream);
  // One deadline covers both the connect and the handshake: with 10 seconds allowed and 4 spent
  // connecting, 6 remain for the handshake. Resolving the name came before it and is not counted.
  tcpStream.expires_after(o.connectTimeout);
  // The handlers capture locals by reference and all write the same ec, so each operation must be
  // driven to its end and checked before the next one starts.
  tcpStream.async_connect(endpoints,
                          [&](const beast::error_code& e, const tcp::endpoint&) { ec = e; });
  drive(ioc);
  if (ec) return Error{"connect " + where + ": " + describe(ec)};
  stream.async_handshake(ssl::stream_base::client, [&](const beast::error_code& e) { ec = e; });
  drive(ioc);
  if (ec) return Error{"TLS handshake with " + where + ": " + describe(ec)};

  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, hostHeader);
  req.set(bhttp::field::user_agent, "zerv");
  req.set(bhttp::field::connection, "close");
  if (!body.empty()) {
    req.body() = std::string(body);
    if (!contentType.empty()) req.set(bhttp::field::content_type, contentType);
  }
  // Sets Content-Length from the body, so it has to come after the body is filled in; an empty
  // POST still gets a length of 0.
  req.prepare_payload();

  // Replaces the connect deadline with a new one that the write and the whole read share, so a
  // server trickling its answer cannot extend it.
  tcpStream.expires_after(o.ioTimeout);
  bhttp::async_write(stream, req, [&](const beast::error_code& e, size_t) { ec = e; });
  drive(ioc);
  if (ec) return Error{"send to " + where + ": " + describe(ec)};

  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(o.maxHeaderBytes));
  parser.body_limit(o.maxBodyBytes);
  // An answer to HEAD announces a length but carries no body.
  if (verb == bhttp::verb::head) parser.skip(true);
  beast::flat_buffer buf;
  bhttp::async_read(stream, buf, parser, [&](const beast::error_code& e, size_t) { ec = e; });
  drive(ioc);
  // The two size limits are reported apart from other read errors so that the message says which
  // one was hit.
  if (ec == bhttp::error::body_limit)
    return Error{"answer from " + where + " larger than " + std::to_string(o.maxBodyBytes) +
                 " bytes"};
  if (ec == bhttp::error::header_limit) return Error{"answer header from " + where + " too large"};
  if (ec) return Error{"read from " + where + ": " + describe(ec)};

  ClientResponse out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  // Repeated headers such as Set-Cookie stay separate entries, and lowering the names here is what
  // lets header() compare exactly.
  for (const auto& f : res) out.headers.emplace_back(lowered(f.name_string()), f.value());
  out.body = std::move(res.body());
  // The peer's close_notify is not waited for: the whole answer is in.
  beast::error_code ignored;
  // The answer is already complete, so a failed shutdown must not turn it into an error.
  tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcpStream.close();
  return out;
}

}  // namespace zerv::http
