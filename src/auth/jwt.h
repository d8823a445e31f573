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

  // The claims of a well-formed, correctly signed, current token; an error
  // otherwise. A token without "exp" is refused, and so is one issued before
  // its user's tokens were ended (EndTokens).
  Result<Claims> Validate(std::string_view token) const;

  // Ends every access token of the user issued until now (logout, timeout):
  // from the next request on they are refused. Returns the instant,
  // for the caller to store so that a restart keeps it (RestoreCutoff).
  // Tokens issued later, even within the same second, stay valid.
  Time EndTokens(const std::string& userID);
  // Lays a stored instant back (at start-up); the later of two instants holds.
  void RestoreCutoff(const std::string& userID, Time notBefore);

 private:
  // Whether claims read from a correctly signed token are current.
  Result<Claims> current(Claims claims) const;
  // Whether the token was issued after its user's cutoff, if any.
  bool afterCutoff(const Claims& claims) const;

  std::string secret_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  // Tokens already found correctly signed, with their claims: a client sends
  // the same token with every request, and decoding and signing it again
  // cost more than the rest of a remembered read. Bounded; only the time
  // checks run again.
  struct Verified;
  std::shared_ptr<Verified> verified_;
  // The instant before which each user's tokens count as ended. Remembered
  // tokens are checked against it again only after it changed (its epoch),
  // so a request with a remembered token still takes no shared lock.
  struct Cutoffs;
  std::shared_ptr<Cutoffs> cutoffs_;
};

// Base64url without padding (RFC 7515). Decoding refuses padding, white space
// and any character outside the alphabet.
std::string Base64URLEncode(std::string_view bytes);
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace zerv::auth
