// Logging in as a test client: an Ed25519 key, the challenge/verify exchange,
// and the session it yields. Every integration test that needs a caller
// starts here:
//
//   zt::TestServer srv;                                  // first user becomes owner
//   auto owner = zt::registerUser(srv, "owner");
//   auto res = srv.get("/api/roles", zt::bearer(owner));
//
// The high-level calls throw std::runtime_error (with status and body) when
// the server refuses, which GoogleTest reports as a failure. Use the low-level
// challenge/verify/answer calls to test a step that should fail.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "harness.h"

struct evp_pkey_st;

namespace zt {

// An Ed25519 key pair, generated fresh. Copies share the same key.
class Key {
 public:
  Key();
  // The raw 32-byte public key as 64 lowercase hex digits.
  const std::string& publicKey() const { return publicHex_; }
  // Raw 64-byte signature of the message.
  std::string sign(std::string_view message) const;
  // Signature of the bytes that the hex text `nonceHex` encodes, as hex: what a client sends.
  std::string signNonce(const std::string& nonceHex) const;

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
  std::string publicHex_;
};

struct Session {
  std::string userID, username, accessToken, refreshToken, publicKey;
  bool isOwner = false;
  Key key;
};

using Headers = std::map<std::string, std::string>;

// POST /api/auth/challenge; username and invite are sent only when not empty.
HttpResponse challenge(const TestServer& srv, const std::string& publicKey,
                       const std::string& username = "", const std::string& invite = "",
                       const Headers& headers = {});
// POST /api/auth/verify with the three members as given.
HttpResponse verify(const TestServer& srv, const std::string& publicKey, const std::string& nonce,
                    const std::string& signatureHex, const Headers& headers = {});
// Signs the nonce with the key and posts it to /api/auth/verify.
HttpResponse answer(const TestServer& srv, const Key& key, const std::string& nonce,
                    const Headers& headers = {});
// POST /api/auth/refresh.
HttpResponse refresh(const TestServer& srv, const std::string& refreshToken);

// The "nonce" member of a 200 challenge answer; throws otherwise.
std::string nonceOf(const HttpResponse& challengeAnswer);
// The session in a 200 verify or refresh answer; throws otherwise.
Session sessionOf(const HttpResponse& authAnswer, const Key& key);

// Registers a new user with a fresh key (or the given one).
Session registerUser(const TestServer& srv, const std::string& username,
                     const std::string& invite = "");
Session registerUser(const TestServer& srv, const Key& key, const std::string& username,
                     const std::string& invite = "");
// Logs in with the key of a registered user.
Session login(const TestServer& srv, const Key& key);

// {"Authorization": "Bearer <access token>"}.
Headers bearer(const Session& s);
Headers bearer(const std::string& accessToken);

}  // namespace zt
