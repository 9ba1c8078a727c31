/*
 * Wipes buffers and compares byte strings through libsodium; comparison time depends on the
 * lengths, not on where the contents differ.
 */
#include "crypto/secret.hpp"

#include <sodium.h>

#include "crypto/random.hpp"

namespace vovere::crypto {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool equal_constant_time(core::ByteView a, core::ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vovere::crypto
