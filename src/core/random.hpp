#pragma once
// The operating system's random source, for keys of in-memory tables.

#include <cstdint>
#include <span>

namespace vovere::core {

// Fills out from getrandom(2); aborts when the system cannot provide randomness.
void os_random_bytes(std::span<std::uint8_t> out);

}  // namespace vovere::core
