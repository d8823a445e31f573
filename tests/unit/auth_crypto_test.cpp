/*
 * Checks the login primitives: Ed25519 signature verification, hex coding, and the making and
 * hashing of random tokens. A small key pair built directly on OpenSSL signs test messages, and
 * the verifier under test has to accept them and refuse altered variants. Published test values
 * back this up where a round trip alone could hide an error shared by both sides. The tests share
 * no state, and fresh keys are generated on each run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "auth/challenge.h"
#include "auth/refresh.h"

using namespace zerv;
using namespace zerv::auth;

namespace {

// Bad hex is reported as a test failure and yields an empty string, so the calling test continues.
std::string unhex(std::string_view h) {
  auto b = DecodeHex(h);
  EXPECT_TRUE(b) << h;
  return b.value_or("");
}

struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::string pub;  // 32 raw bytes

  KeyPair() {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    size_t len = 32;
    // OpenSSL takes len as the room available and writes into the buffer, so the string needs its
    // full size beforehand.
    pub.resize(len);
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
  }
  std::string sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; the message must then be signed in
    // one call, without separate updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return sig;
  }
};

TEST(Ed25519, VerifiesOnlyTheSignedBytesUnderTheRightKey) {
  KeyPair kp, other;
  ASSERT_TRUE(kp.key && other.key);
  const std::string nonce =
      unhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  const std::string sig = kp.sign(nonce);
  EXPECT_TRUE(VerifySignature(kp.pub, nonce, sig));

  std::string flipped = sig;
  flipped[10] ^= 0x01;
  std::string otherMsg = nonce;
  otherMsg[0] ^= 0x80;
  EXPECT_FALSE(VerifySignature(kp.pub, nonce, flipped));
  EXPECT_FALSE(VerifySignature(kp.pub, otherMsg, sig));
  EXPECT_FALSE(VerifySignature(other.pub, nonce, sig));
  // The signature is valid for the raw 32 bytes, so checking it against their 64 hex characters
  // has to fail.
  EXPECT_FALSE(VerifySignature(kp.pub, EncodeHex(nonce), kp.sign(nonce)))
      << "the hex text is not the signed message";
  // Keys must be exactly 32 bytes and signatures exactly 64; one byte less or more is refused, as
  // is an empty value.
  EXPECT_FALSE(VerifySignature(kp.pub.substr(0, 31), nonce, sig));
  EXPECT_FALSE(VerifySignature(kp.pub + std::string(1, '\0'), nonce, sig));
  EXPECT_FALSE(VerifySignature("", nonce, sig));
  EXPECT_FALSE(VerifySignature(kp.pub, nonce, sig.substr(0, 63)));
  EXPECT_FALSE(VerifySignature(kp.pub, nonce, sig + "x"));
  EXPECT_FALSE(VerifySignature(kp.pub, nonce, ""));
}

// RFC 8032, section 7.1, test 1 (empty message).
TEST(Ed25519, AcceptsTheRFC8032Vector) {
  const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(VerifySignature(pub, "", sig));
  EXPECT_FALSE(VerifySignature(pub, "x", sig));
}

// Empty input is valid and decodes to an empty string, which differs from nullopt. Odd lengths,
// blanks, signs and an 0x prefix are refused.
TEST(Hex, DecodesEitherCaseAndRefusesTheRest) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"00ff7f", std::string("\x00\xff\x7f", 3)},
      {"ABcdEf", std::string("\xab\xcd\xef")},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"zz", std::nullopt},
      {" 00", std::nullopt},
      {"00 ", std::nullopt},
      {"0x00", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHex(c.in), c.want) << '"' << c.in << '"';
  EXPECT_EQ(EncodeHex(std::string("\x00\xab\xff", 3)), "00abff");
}

// An empty string passes, so the callers check the length separately.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Random, NoncesAndRefreshTokensAreFreshLowerHex) {
  auto a = GenerateNonce(), b = GenerateNonce();
  ASSERT_TRUE(a.ok() && b.ok());
  // 64 hex characters stand for 32 random bytes.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(isLowerHex(*a));
  EXPECT_NE(*a, *b);

  auto t = GenerateRefreshToken();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->token.size(), 64u);
  EXPECT_TRUE(isLowerHex(t->token));
  // The hash is taken over the token's hex text, not over the bytes it encodes.
  EXPECT_EQ(t->hash, HashToken(t->token));
  EXPECT_NE(t->hash, t->token);
}

TEST(HashToken, IsSHA256OfTheTextInLowerHex) {
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
