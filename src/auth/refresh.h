// Refresh tokens: handed to the client once, stored only as their SHA-256 hash.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace zerv::auth {

struct RefreshTokenPair {
  std::string token;  // 64 lowercase hex digits, for the client
  std::string hash;   // HashToken(token), for the database
};

// 32 random bytes as 64 lowercase hex digits, with the hash.
Result<RefreshTokenPair> GenerateRefreshToken();

// SHA-256 of the token's text, as 64 lowercase hex digits.
std::string HashToken(std::string_view token);

}  // namespace zerv::auth
