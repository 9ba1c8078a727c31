/*
 * Starts libsodium once, on first use by whichever thread, and ends the process if that fails.
 */
#include "crypto/random.hpp"

#include <cstdlib>

#include <sodium.h>

namespace vovere::crypto {

void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace vovere::crypto
