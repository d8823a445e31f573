// Login nonces, Ed25519 signature checks and the hexadecimal text that carries
// keys, nonces and signatures over the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zerv::auth {

// 32 bytes from the system's secure random source as 64 lowercase hex digits.
Result<std::string> GenerateNonce();

// True when publicKey is exactly 32 bytes and signature is a valid Ed25519
// signature (pure variant: no context, no pre-hash) of message under it.
bool VerifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature);

// Lowercase hex of the bytes.
std::string EncodeHex(std::string_view bytes);
// Bytes of a hex text (either letter case); nullopt on odd length or a non-hex digit.
std::optional<std::string> DecodeHex(std::string_view hex);

// n random bytes from the system's secure random source as 2n lowercase hex digits.
Result<std::string> RandomHex(size_t n);

}  // namespace zerv::auth
