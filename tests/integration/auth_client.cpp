/*
 * Signs test users in to a running server with Ed25519 keys. A challenge request yields a nonce
 * for a public key, answer signs it and posts the signature, and sessionOf turns the reply into a
 * Session; registerUser and login chain these steps. The request functions return the response
 * whatever its status, so tests can examine refusals, while nonceOf and sessionOf throw on
 * anything but 200. Keys, nonces and signatures travel as hex.
 */
#include "auth_client.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <stdexcept>

namespace zt {

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a negative char would index outside the digits. 0xa5
  // gives "a5": 0xa5 >> 4 is 10 and 0xa5 & 15 is 5.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Accepts both cases and throws on an odd length or any other character; empty input gives an
// empty string. "7f" becomes 7 * 16 + 15 = 127.
std::string unhex(const std::string& h) {
  auto val = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("not hex: " + h);
  };
  if (h.size() % 2) throw std::runtime_error("odd hex: " + h);
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2)
    out.push_back(static_cast<char>(val(h[i]) * 16 + val(h[i + 1])));
  return out;
}

std::string jsonText(const boost::json::object& o) {
  return boost::json::serialize(o);
}

[[noreturn]] void refused(const char* what, const HttpResponse& r) {
  throw std::runtime_error(std::string(what) + " refused: " + std::to_string(r.status) + " " +
                           r.body);
}

}  // namespace

Key::Key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) throw std::runtime_error("Ed25519 key generation failed");
  // The pointer is shared, so copies of a Key, such as the one in a Session, use the same pair,
  // and the last copy frees it.
  pkey_.reset(k, &EVP_PKEY_free);
  // A raw Ed25519 public key is 32 bytes, so publicHex_ has 64 digits.
  std::string raw(32, '\0');
  size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &len);
  publicHex_ = hex(raw);
}

std::string Key::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The digest is null because Ed25519 does its own hashing; OpenSSL then accepts only the
  // one-shot EVP_DigestSign, not separate updates. The signature is 64 bytes.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

// The signature covers the decoded bytes of the nonce, not its hex text.
std::string Key::signNonce(const std::string& nonceHex) const {
  return hex(sign(unhex(nonceHex)));
}

HttpResponse challenge(const TestServer& srv, const std::string& publicKey,
                       const std::string& username, const std::string& invite,
                       const Headers& headers) {
  boost::json::object body{{"public_key", publicKey}};
  if (!username.empty()) body["username"] = username;
  std::string target = "/api/auth/challenge";
  // The invite is not URL-encoded, so it must contain only characters that a query allows.
  if (!invite.empty()) target += "?invite=" + invite;
  return srv.request("POST", target, jsonText(body), headers);
}

HttpResponse verify(const TestServer& srv, const std::string& publicKey, const std::string& nonce,
                    const std::string& signatureHex, const Headers& headers) {
  boost::json::object body{
      {"public_key", publicKey}, {"nonce", nonce}, {"signature", signatureHex}};
  return srv.request("POST", "/api/auth/verify", jsonText(body), headers);
}

HttpResponse answer(const TestServer& srv, const Key& key, const std::string& nonce,
                    const Headers& headers) {
  return verify(srv, key.publicKey(), nonce, key.signNonce(nonce), headers);
}

HttpResponse refresh(const TestServer& srv, const std::string& refreshToken) {
  boost::json::object body{{"refresh_token", refreshToken}};
  return srv.request("POST", "/api/auth/refresh", jsonText(body));
}

std::string nonceOf(const HttpResponse& r) {
  if (r.status != 200) refused("challenge", r);
  return std::string(boost::json::parse(r.body).at("nonce").as_string());
}

Session sessionOf(const HttpResponse& r, const Key& key) {
  if (r.status != 200) refused("verify", r);
  // A missing field or one of the wrong type throws here or below, so no half-filled Session is
  // returned.
  auto v = boost::json::parse(r.body).as_object();
  const auto& user = v.at("user").as_object();
  Session s;
  s.userID = std::string(user.at("id").as_string());
  s.username = std::string(user.at("username").as_string());
  s.publicKey = std::string(user.at("public_key").as_string());
  s.isOwner = user.at("is_owner").as_bool();
  s.accessToken = std::string(v.at("access_token").as_string());
  s.refreshToken = std::string(v.at("refresh_token").as_string());
  // Kept so that a test can log in again later as the same user.
  s.key = key;
  return s;
}

Session registerUser(const TestServer& srv, const Key& key, const std::string& username,
                     const std::string& invite) {
  auto nonce = nonceOf(challenge(srv, key.publicKey(), username, invite));
  return sessionOf(answer(srv, key, nonce), key);
}

Session registerUser(const TestServer& srv, const std::string& username,
                     const std::string& invite) {
  return registerUser(srv, Key(), username, invite);
}

// Sends no username: the key alone identifies the user.
Session login(const TestServer& srv, const Key& key) {
  auto nonce = nonceOf(challenge(srv, key.publicKey()));
  return sessionOf(answer(srv, key, nonce), key);
}

Headers bearer(const std::string& accessToken) {
  return {{"Authorization", "Bearer " + accessToken}};
}

Headers bearer(const Session& s) {
  return bearer(s.accessToken);
}

}  // namespace zt
