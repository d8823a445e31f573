/*
 * Creates Ed25519 keys and runs the login exchange that registers or signs in a load client. A
 * login asks the server for a hex nonce, has the key sign the bytes that it encodes, and posts the
 * signature back to get an access token and a user id. The two requests share one connection and
 * must go in this order, because the second answers the first one's nonce. Failures on the wire or
 * in an answer come back as text in the result, while failed key or random generation throws.
 */
#include "auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace zl {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Writes the high half of each byte first, so the byte 0xAF becomes "af".
std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Accepts both letter cases; -1 marks a character that is not a hex digit.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The string at a dotted path ("user.id") of a JSON text, or "" when absent.
std::string member(std::string_view body, std::string_view path) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  const boost::json::value* cur = &v;
  size_t start = 0;
  // For "user.id" the first round takes "user" and sets start to 5; the second takes "id", finds
  // no further dot and stops.
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string_view part =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return {};
    auto* next = cur->as_object().if_contains(part);
    if (!next) return {};
    cur = next;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur->is_string() ? std::string(cur->as_string()) : std::string();
}

std::string clip(std::string_view s) {
  return std::string(s.substr(0, 200));
}

// What went wrong with an exchange that should have answered 200; empty if nothing.
std::string failureOf(const HttpConn::Result& r) {
  if (r.ec) return r.ec.message();
  if (r.status != 200) return std::to_string(r.status) + " " + clip(r.body);
  return {};
}

}  // namespace

Key::Key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) throw std::runtime_error("Ed25519 key generation failed");
  // The deleter travels with the shared pointer, so copies of a Key share one key object and the
  // last one frees it.
  pkey_.reset(k, &EVP_PKEY_free);
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(k, raw, &len);
  publicHex_ = hex(raw, len);
}

std::string Key::signNonceHex(std::string_view nonceHex) const {
  std::string msg;
  msg.reserve(nonceHex.size() / 2);
  for (size_t i = 0; i + 1 < nonceHex.size(); i += 2) {
    int hi = nibble(nonceHex[i]), lo = nibble(nonceHex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    msg.push_back(static_cast<char>(hi * 16 + lo));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 hashes internally, so the digest argument must stay null and the message goes in with
  // one call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1)
    return {};
  return hex(sig, len);
}

awaitable<LoginResult> login(HttpConn& c, const Key& key, std::string_view username) {
  LoginResult out;
  std::string body = R"({"public_key":")" + key.publicHex() + "\"";
  if (!username.empty()) body.append(R"(,"username":")").append(username).append("\"");
  body.append("}");
  // Set before the request so that each early return below names the step that failed; it is
  // cleared only on success.
  out.stage = "challenge";
  auto r = co_await c.request("POST", "/api/auth/challenge", body, "");
  if (out.error = failureOf(r); !out.error.empty()) co_return out;
  std::string nonce = member(r.body, "nonce");
  std::string sig = key.signNonceHex(nonce);
  // Both checks are needed: a missing nonce decodes to an empty message, which can still be
  // signed.
  if (nonce.empty() || sig.empty()) {
    out.error = "no nonce in " + clip(r.body);
    co_return out;
  }
  body = R"({"public_key":")" + key.publicHex() + R"(","nonce":")" + nonce + R"(","signature":")" +
         sig + "\"}";
  out.stage = "verify";
  r = co_await c.request("POST", "/api/auth/verify", body, "");
  if (out.error = failureOf(r); !out.error.empty()) co_return out;
  out.accessToken = member(r.body, "access_token");
  out.userID = member(r.body, "user.id");
  if (out.accessToken.empty()) {
    out.error = "no access_token in " + clip(r.body);
    co_return out;
  }
  out.stage.clear();
  co_return out;
}

// Four random bytes give the eight hex digits after the prefix.
std::string runID(std::string_view prefix) {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string out(prefix);
  out.append(hex(b, sizeof b));
  return out;
}

}  // namespace zl
