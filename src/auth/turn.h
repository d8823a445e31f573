// TURN relay credentials in the shared-secret form that TURN servers check
// on their own (coturn's use-auth-secret / static-auth-secret): the server
// and the relay share only the secret, and nothing is stored on either side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zerv::auth {

// How long a handed-out credential stays valid, in seconds.
constexpr int64_t kTurnCredentialTTL = 86400;

struct TurnCredential {
  std::string username;    // "<expiry, unix seconds>:<user id>"
  std::string credential;  // base64 of HMAC-SHA1(secret, username)
};

Result<TurnCredential> MakeTurnCredential(std::string_view secret, std::string_view userID,
                                          int64_t expiresAt);

}  // namespace zerv::auth
