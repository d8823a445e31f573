// Public-key login for load clients: an Ed25519 key and the
// challenge/verify exchange over a keep-alive connection.
#pragma once

#include <memory>
#include <string>

#include "net.h"

struct evp_pkey_st;

namespace zl {

class Key {
 public:
  Key();
  const std::string& publicHex() const { return publicHex_; }
  // Hex signature over the raw bytes that the hex nonce encodes.
  std::string signNonceHex(std::string_view nonceHex) const;

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
  std::string publicHex_;
};

struct LoginResult {
  std::string error;  // empty on success
  std::string stage;  // "challenge" or "verify" on failure
  std::string accessToken;
  std::string userID;
};

// Challenge (with the username when registering) then verify.
awaitable<LoginResult> login(HttpConn& c, const Key& key, std::string_view username);

// A fresh run id (8 hex digits) that keeps names and markers apart between runs.
std::string runID(std::string_view prefix = {});

}  // namespace zl
