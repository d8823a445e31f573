/*
 * Issues and checks compact HMAC-signed tokens. Generate writes the claims as JSON and signs the
 * encoded text. Validate looks the whole token up among those already verified; on a miss it
 * splits the text, checks the signature before it parses the payload, and remembers the claims. A
 * token accepted on either path has passed the time checks in current. Ending a user's tokens
 * raises a cutoff and then a shared epoch, which makes remembered tokens be compared with the
 * cutoffs again. Cutoffs live in memory, so after a restart they must be restored before tokens
 * are validated.
 */
#include "auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "util/json.h"

namespace zerv::auth {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet: 'A' gives 0, 'a' 26 and '0' 52. A result of -1 marks a character
// outside it, such as '=' or the '+' and '/' of ordinary base64.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Names match exactly, case included. Any other name, "none" among them, gives null, which
// Validate turns into a refusal.
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::optional<std::string> hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (!HMAC(md, k, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len))
    return std::nullopt;
  // These are raw bytes, 32 of them for HS256, and may include zeros, so the length is passed
  // explicitly.
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Together with std::equal_to<> this lets the maps be searched by string_view without building a
// std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

Error malformed() {
  return Error{"token is malformed"};
}

// A NumericDate: any JSON number, cut down to whole seconds.
bool readSeconds(const boost::json::value& v, std::optional<int64_t>& dst) {
  // A null leaves dst unset, so "exp": null counts as a missing expiry and current refuses the
  // token.
  if (v.is_null()) return true;
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (v.is_int64()) {
    dst = v.get_int64();
  } else if (v.is_uint64()) {
    dst =
        v.get_uint64() > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v.get_uint64());
  } else if (v.is_double()) {
    // Rounds down, not towards zero: 1.9 becomes 1 and -0.5 becomes -1.
    double d = std::floor(v.get_double());
    if (!std::isfinite(d)) return false;
    // Casting a double outside the int64 range is undefined. The bounds sit slightly inside the
    // range, whose end is near 9.223e18, so each value that reaches the cast fits.
    if (d >= 9.2e18)
      dst = kMax;
    else if (d <= -9.2e18)
      dst = kMin;
    else
      dst = static_cast<int64_t>(d);
  } else {
    return false;
  }
  return true;
}

bool isStringOrNull(const boost::json::value& v) {
  return v.is_string() || v.is_null();
}

// "aud" is a single text or a list of texts.
bool isAudience(const boost::json::value& v) {
  if (isStringOrNull(v)) return true;
  if (!v.is_array()) return false;
  // An empty list passes, but a null inside the list does not, unlike a null in place of the whole
  // value.
  for (const auto& e : v.get_array())
    if (!e.is_string()) return false;
  return true;
}

// Missing or null members keep the defaults of Claims, while one known member of the wrong type
// rejects the whole payload.
Result<Claims> decodeClaims(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return malformed();
  Claims c;
  for (const auto& kv : v.get_object()) {
    const auto& key = kv.key();
    const auto& val = kv.value();
    bool ok = true;
    if (key == "uid") {
      ok = isStringOrNull(val);
      if (ok && val.is_string()) c.UserID = val.get_string();
    } else if (key == "usr") {
      ok = isStringOrNull(val);
      if (ok && val.is_string()) c.Username = val.get_string();
    } else if (key == "own") {
      ok = val.is_bool() || val.is_null();
      if (ok && val.is_bool()) c.IsOwner = val.get_bool();
    } else if (key == "exp") {
      ok = readSeconds(val, c.ExpiresAt);
    } else if (key == "iat") {
      ok = readSeconds(val, c.IssuedAt);
    } else if (key == "nbf") {
      ok = readSeconds(val, c.NotBefore);
    } else if (key == "iss" || key == "sub" || key == "jti") {
      // The type is checked, but the value is not kept in Claims.
      ok = isStringOrNull(val);
    } else if (key == "aud") {
      ok = isAudience(val);
    }
    // Other members are other parties' claims: ignored.
    if (!ok)
      return Error{"token is malformed: claim \"" + std::string(key) + "\" has the wrong type"};
  }
  return c;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // This is 4n/3 rounded up, the exact length without padding: 1 byte needs 2 characters, 2 need
  // 3, and 3 need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Where char is signed, a byte from 0x80 up would otherwise widen to a negative number and
  // overwrite the neighbouring bits of n.
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  // The missing low bits are filled with zeros: "M" gives "TQ", and the two bytes "Ma" give "TWE".
  if (rest == 1) {
    uint32_t n = b(i) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // A lone trailing character cannot carry a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64Value(c);
    if (v < 0) return std::nullopt;
    // The accumulator is never cleared; old bits are shifted out at the top. At most 12 bits are
    // pending here, so the byte taken below is intact. For "TWFu" the count runs 6, 12, 10, 8, and
    // each of the last three steps emits one byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Cutoffs per user only move forward. The map is read and written under mu, while the epoch is
// atomic so that Validate can compare it without taking that lock.
struct JWTService::Cutoffs {
  // Raised after every change of `notBefore`: a remembered token checked at
  // an older epoch is checked again.
  std::atomic<uint64_t> epoch{0};
  std::mutex mu;
  std::unordered_map<std::string, Time, StringHash, std::equal_to<>> notBefore;

  std::optional<Time> of(std::string_view userID) {
    std::lock_guard lk(mu);
    if (auto it = notBefore.find(userID); it != notBefore.end()) return it->second;
    return std::nullopt;
  }
  // The later of the stored instant and `at`.
  Time raise(const std::string& userID, Time at) {
    {
      std::lock_guard lk(mu);
      // A first cutoff is stored as given; an existing one is replaced only by a later instant.
      auto [it, added] = notBefore.try_emplace(userID, at);
      if (!added && it->second < at) it->second = at;
      at = it->second;
    }
    // The epoch must rise after the map has changed. In the other order, Validate could read the
    // new epoch, still find the old cutoff, and mark an ended token as freshly checked. The
    // release here pairs with the acquire loads there.
    epoch.fetch_add(1, std::memory_order_release);
    return at;
  }
};

// An empty clock falls back to Time::now. Copies of the service share one set of remembered tokens
// and cutoffs through the shared pointers.
JWTService::JWTService(std::string secret, std::chrono::nanoseconds ttl, Clock now)
    : secret_(std::move(secret)),
      ttl_(ttl),
      now_(now ? std::move(now) : Clock(&Time::now)),
      verified_(std::make_shared<Verified>()),
      cutoffs_(std::make_shared<Cutoffs>()) {}

Result<std::string> JWTService::Generate(const std::string& userID, const std::string& username,
                                         bool isOwner) const {
  // With a cutoff at 100.4 s and the clock at 100.7 s, the truncated time 100 lies before the
  // cutoff, so the token is dated 101. Dated 100, it would be refused by afterCutoff. The expiry
  // is counted from the moved time too.
  Time issued{now_().sec, 0};
  // Within the second in which the user's tokens were ended, "iat" (whole
  // seconds) cannot tell a new token from the ended ones: the new one is
  // dated at the next whole second instead.
  if (auto cut = cutoffs_->of(userID); cut && issued < *cut)
    issued = Time{cut->nsec ? cut->sec + 1 : cut->sec, 0};
  std::string payload;
  JsonWriter w(payload);
  w.beginObject()
      .member("uid", userID)
      .member("usr", username)
      .member("own", isOwner)
      .member("exp", issued.add(ttl_).sec)
      .member("iat", issued.sec)
      .endObject();
  // The signature covers the encoded text, not the JSON, so Validate can check the received
  // characters without encoding anything again.
  std::string signing =
      Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(payload);
  auto sig = hmac(EVP_sha256(), secret_, signing);
  if (!sig) return Error{"signing failed"};
  return signing + "." + Base64URLEncode(*sig);
}

// If the clock has stepped back behind a stored cutoff, the stored one stays and is what the
// caller gets.
Time JWTService::EndTokens(const std::string& userID) {
  return cutoffs_->raise(userID, now_());
}

void JWTService::RestoreCutoff(const std::string& userID, Time notBefore) {
  (void)cutoffs_->raise(userID, notBefore);
}

bool JWTService::afterCutoff(const Claims& claims) const {
  auto cut = cutoffs_->of(claims.UserID);
  if (!cut) return true;
  // Once the user has a cutoff, a token without "iat" is refused, since its age cannot be shown. A
  // token dated exactly at the cutoff passes.
  return claims.IssuedAt && Time{*claims.IssuedAt, 0} >= *cut;
}

// The key is the full token text, so an altered signature misses and goes through full
// verification. Entries are added only after the signature and cutoff checks have passed.
struct JWTService::Verified {
  // 1,024 tokens at most, in shards so that requests on different network
  // threads seldom meet on a lock; a full shard starts again empty.
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 64;
  struct Entry {
    Claims claims;
    uint64_t cutoffEpoch = 0;  // the cutoffs' epoch it was last checked at
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> tokens;
  };
  std::array<Shard, kShards> shards;
  Shard& of(std::string_view token) {
    return shards[std::hash<std::string_view>{}(token) % kShards];
  }
};

Result<Claims> JWTService::current(Claims claims) const {
  // The clock is read once, so both limits are judged at the same instant.
  const Time now = now_();
  // A token without an expiry would be good for ever.
  if (!claims.ExpiresAt) return Error{"token has no expiry"};
  // The expiry second itself is already too late: with "exp" 100, the token is refused from 100.0
  // on. "nbf" is inclusive instead.
  if (now >= Time{*claims.ExpiresAt, 0}) return Error{"token is expired"};
  if (claims.NotBefore && now < Time{*claims.NotBefore, 0}) return Error{"token is not valid yet"};
  return claims;
}

Result<Claims> JWTService::Validate(std::string_view token) const {
  Verified::Shard& shard = verified_->of(token);
  {
    std::unique_lock lk(shard.mu);
    if (auto it = shard.tokens.find(token); it != shard.tokens.end()) {
      // A copy is needed because another thread may clear the shard once the lock is released.
      // Releasing it also avoids holding the shard while the cutoffs' lock is taken.
      Verified::Entry known = it->second;
      lk.unlock();
      // The epoch is read before the cutoffs, so a cutoff raised after this
      // check leaves the entry marked as checked at an older epoch.
      const uint64_t epoch = cutoffs_->epoch.load(std::memory_order_acquire);
      if (known.cutoffEpoch != epoch) {
        // A refused entry keeps its old epoch, so the next request with it is compared and refused
        // again.
        if (!afterCutoff(known.claims)) return Error{"token was ended"};
        lk.lock();
        // The token is looked up anew because the earlier iterator may be invalid after the
        // unlock. If the entry has gone, there is nothing to mark.
        if (auto again = shard.tokens.find(token); again != shard.tokens.end())
          again->second.cutoffEpoch = epoch;
      }
      return current(std::move(known.claims));
    }
  }

  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return malformed();
  const size_t dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are required. Empty parts get past this point and fail at a later step.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return malformed();
  const std::string_view headerPart = token.substr(0, dot1);
  const std::string_view payloadPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sigPart = token.substr(dot2 + 1);

  auto header = Base64URLDecode(headerPart);
  if (!header) return malformed();
  boost::system::error_code ec;
  boost::json::value h = boost::json::parse(*header, ec);
  if (ec || !h.is_object()) return malformed();
  const auto* alg = h.get_object().if_contains("alg");
  const EVP_MD* md =
      alg && alg->is_string() ? hmacDigest(std::string_view(alg->get_string())) : nullptr;
  if (!md) return Error{"unexpected signing method"};

  auto sig = Base64URLDecode(sigPart);
  if (!sig) return malformed();
  // The MAC is computed over the received characters up to the second dot, with the digest the
  // header named.
  auto want = hmac(md, secret_, token.substr(0, dot2));
  // The sizes must agree first, because CRYPTO_memcmp reads the same number of bytes from both.
  // Its running time does not depend on where they differ.
  if (!want || want->size() != sig->size() ||
      CRYPTO_memcmp(want->data(), sig->data(), sig->size()) != 0)
    return Error{"signature is invalid"};

  auto payload = Base64URLDecode(payloadPart);
  if (!payload) return malformed();
  auto claims = decodeClaims(*payload);
  if (!claims) return claims;
  // Read before the cutoff check, as on the remembered path: a cutoff raised in between leaves the
  // new entry with an older epoch, which forces another check.
  const uint64_t epoch = cutoffs_->epoch.load(std::memory_order_acquire);
  if (!afterCutoff(*claims)) return Error{"token was ended"};
  {
    std::lock_guard lk(shard.mu);
    if (shard.tokens.size() >= Verified::kPerShard) shard.tokens.clear();
    // If another thread stored the same token meanwhile, emplace keeps that entry. Expired tokens
    // can be stored as well, which does no harm because a hit also ends in current.
    shard.tokens.emplace(std::string(token), Verified::Entry{*claims, epoch});
  }
  return current(std::move(*claims));
}

}  // namespace zerv::auth
