/*
 * Computes SipHash-1-3 and makes keys for it by hashing a counter under a secret seed, so one
 * function serves both uses. The seed is drawn on first use and then stays fixed; only the atomic
 * counter changes, so threads can draw keys without a lock.
 */
#include "core/keyed_hash.hpp"

#include <atomic>
#include <bit>

#include "core/random.hpp"

namespace vovere::core {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  explicit SipState(const SipKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575ULL),
        v1(key.k1 ^ 0x646f72616e646f6dULL),
        v2(key.k0 ^ 0x6c7967656e657261ULL),
        v3(key.k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Puts p[0] in the lowest byte on every machine; p must have eight readable bytes.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Keys come from a secret seed drawn once from the OS and a counter: unpredictable to
// peers, distinct per call, and without a system call per table.
struct KeySource {
  SipKey seed;
  std::atomic<std::uint64_t> counter{0};

  KeySource() {
    ByteArray<16> bytes;
    os_random_bytes(bytes);
    seed.k0 = load_le64(bytes.data());
    seed.k1 = load_le64(bytes.data() + 8);
  }
};

KeySource& key_source() {
  static KeySource source;
  return source;
}

}  // namespace

std::uint64_t siphash13(const SipKey& key, ByteView data) {
  SipState s(key);
  const std::size_t n = data.size();
  const std::uint8_t* p = data.data();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i));
  // The length modulo 256 fills the top byte and up to seven leftover bytes sit below. For n = 11,
  // bytes 8 to 10 go to shifts 0, 8 and 16, and 11 to shift 56.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i)
    last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey fresh_sip_key() {
  KeySource& source = key_source();
  const std::uint64_t n = source.counter.fetch_add(1, std::memory_order_relaxed);
  std::uint8_t block[9];
  for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(n >> (8 * i));
  // The ninth byte tells the two halves apart, so k0 and k1 hash different inputs for the same
  // counter value.
  block[8] = 0;
  SipKey out;
  out.k0 = siphash13(source.seed, ByteView(block, 9));
  block[8] = 1;
  out.k1 = siphash13(source.seed, ByteView(block, 9));
  return out;
}

}  // namespace vovere::core
