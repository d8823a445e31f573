/*
 * Makes random refresh tokens and hashes them, so that a presented token can be matched by hashing
 * it again.
 */
#include "auth/refresh.h"

#include <openssl/sha.h>

#include "auth/challenge.h"

namespace zerv::auth {

Result<RefreshTokenPair> GenerateRefreshToken() {
  auto token = RandomHex(32);
  if (!token) return token.error();
  RefreshTokenPair p;
  // The hash comes first, because the next line moves the text away.
  p.hash = HashToken(*token);
  p.token = std::move(*token);
  return p;
}

std::string HashToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace zerv::auth
