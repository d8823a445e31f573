/*
 * Builds a relay login whose username carries its own expiry and whose password is a keyed hash of
 * that username, so a holder of the secret can recompute it.
 */
#include "auth/turn.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace zerv::auth {

Result<TurnCredential> MakeTurnCredential(std::string_view secret, std::string_view userID,
                                          int64_t expiresAt) {
  TurnCredential c;
  c.username = std::to_string(expiresAt);
  c.username.push_back(':');
  c.username.append(userID);

  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  if (!HMAC(EVP_sha1(), key, static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(),
            mac.data(), &len))
    return Error{"HMAC-SHA1 failed"};

  // The 20 bytes of SHA-1 give 4 * ((20 + 2) / 3) = 28 characters. EVP_EncodeBlock also writes a
  // closing zero, which lands on the string's own terminator.
  c.credential.assign(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(c.credential.data()), mac.data(),
                                static_cast<int>(len));
  c.credential.resize(static_cast<size_t>(n));
  return c;
}

}  // namespace zerv::auth
