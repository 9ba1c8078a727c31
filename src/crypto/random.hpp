#pragma once
// The operating system's cryptographic random source.

#include <span>

#include "core/bytes.hpp"

namespace vovere::crypto {

// Makes sure libsodium is initialised; every entry point that uses it calls this.
void ensure_sodium();

void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
core::ByteArray<N> random_array() {
  core::ByteArray<N> out;
  random_bytes(out);
  return out;
}

}  // namespace vovere::crypto
