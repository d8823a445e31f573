#include "database/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace zerv {

namespace {

void randomBytes(uint8_t* out, int n) {
  if (RAND_bytes(out, n) == 1) return;
  // The OpenSSL generator only fails when it cannot seed; ids must still be made.
  std::random_device rd;
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rd());
}

std::mutex gMu;
uint64_t gLastMs = 0;
uint16_t gCounter = 0;  // the 12-bit rand_a field

}  // namespace

std::string newUUID() {
  std::array<uint8_t, 16> b{};
  // Bytes 8..15 become rand_b; bytes 6..7 seed the counter on a new millisecond.
  randomBytes(b.data() + 6, 10);

  const uint64_t now =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  uint64_t ms;
  uint16_t counter;
  {
    std::lock_guard lk(gMu);
    if (now > gLastMs) {
      gLastMs = now;
      // Top bit clear leaves at least 2048 steps before the counter overflows.
      gCounter = static_cast<uint16_t>(((b[6] << 8) | b[7]) & 0x7FF);
    } else if (++gCounter > 0xFFF) {
      // Counter exhausted (or the clock went back): borrow the next millisecond.
      ++gLastMs;
      gCounter = 0;
    }
    ms = gLastMs;
    counter = gCounter;
  }

  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<uint8_t>(0x70 | (counter >> 8));
  b[7] = static_cast<uint8_t>(counter & 0xFF);
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace zerv
