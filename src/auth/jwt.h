// Access tokens: compact JWS signed with HMAC-SHA256; HS384 and HS512 are
// accepted on validation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/time.h"

namespace zerv::auth {

// The members of an access token's payload.
struct Claims {
  std::string UserID;                // "uid"
  std::string Username;              // "usr"
  bool IsOwner = false;              // "own"
  std::optional<int64_t> ExpiresAt;  // "exp", seconds since the epoch
  std::optional<int64_t> IssuedAt;   // "iat"
  std::optional<int64_t> NotBefore;  // "nbf" (never set by Generate)
};

class JWTService {
 public:
  using Clock = std::function<Time()>;

  // secret: the raw bytes of the configured secret. The clock is replaceable
  // so that expiry can be tested without waiting.
  JWTService(std::string secret, std::chrono::nanoseconds ttl, Clock now = &Time::now);

  // Header {"alg":"HS256","typ":"JWT"}; iat = now, exp = now + ttl, both in
  // whole seconds.
  Result<std::string> Generate(const std::string& userID, const std::string& username,
                               bool isOwner) const;

  // The claims of a well-formed, correctly signed, current token; an error otherwise.
  Result<Claims> Validate(std::string_view token) const;

 private:
  // Whether claims read from a correctly signed token are current.
  Result<Claims> current(Claims claims) const;

  std::string secret_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  // Tokens already found correctly signed, with their claims: a client sends
  // the same token with every request, and decoding and signing it again
  // cost more than the rest of a remembered read. Bounded; only the time
  // checks run again.
  struct Verified;
  std::shared_ptr<Verified> verified_;
};

// Base64url without padding (RFC 7515). Decoding refuses padding, white space
// and any character outside the alphabet.
std::string Base64URLEncode(std::string_view bytes);
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace zerv::auth
