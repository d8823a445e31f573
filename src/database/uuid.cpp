#include "database/uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "database/uuid_batch.h"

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

namespace {

constexpr size_t kRandomBytes = 10;

// The text form of an id from its 10 random bytes (rand_b and the seed of
// the counter), its millisecond and its counter.
std::string format(const uint8_t* rnd, uint64_t ms, uint16_t counter) {
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data() + 6, rnd, kRandomBytes);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<uint8_t>(0x70 | (counter >> 8));
  b[7] = static_cast<uint8_t>(counter & 0xFF);
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t o = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;  // the dash already there
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 0x0F];
  }
  return out;
}

// Gives `n` ids their millisecond and counter under one lock, so that they
// are strictly increasing and ordered with every other id of the process.
// `rnd` holds 10 random bytes per id; bytes 0..1 of each seed the counter
// on a new millisecond.
void stamp(const uint8_t* rnd, size_t n, uint64_t* ms, uint16_t* counter) {
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  std::lock_guard lk(gMu);
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* r = rnd + k * kRandomBytes;
    if (now > gLastMs) {
      gLastMs = now;
      // Top bit clear leaves at least 2048 steps before the counter overflows.
      gCounter = static_cast<uint16_t>(((r[0] << 8) | r[1]) & 0x7FF);
    } else if (++gCounter > 0xFFF) {
      // Counter exhausted (or the clock went back): borrow the next millisecond.
      ++gLastMs;
      gCounter = 0;
    }
    ms[k] = gLastMs;
    counter[k] = gCounter;
  }
}

}  // namespace

std::string newUUID() {
  uint8_t rnd[kRandomBytes];
  randomBytes(rnd, kRandomBytes);
  uint64_t ms;
  uint16_t counter;
  stamp(rnd, 1, &ms, &counter);
  return format(rnd, ms, counter);
}

std::vector<std::string> newUUIDs(size_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // One call to the generator for the whole batch: per id it costs more
  // than everything else together.
  std::vector<uint8_t> rnd(n * kRandomBytes);
  for (size_t done = 0; done < rnd.size();) {
    const size_t step = std::min<size_t>(rnd.size() - done, 1u << 20);
    randomBytes(rnd.data() + done, static_cast<int>(step));
    done += step;
  }
  std::vector<uint64_t> ms(n);
  std::vector<uint16_t> counter(n);
  stamp(rnd.data(), n, ms.data(), counter.data());
  out.reserve(n);
  for (size_t k = 0; k < n; ++k)
    out.push_back(format(rnd.data() + k * kRandomBytes, ms[k], counter[k]));
  return out;
}

}  // namespace zerv
