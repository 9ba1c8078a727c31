#pragma once
// Key material that is overwritten with zeros when it goes away.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.hpp"

namespace vovere::crypto {

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes);

template <std::size_t N>
void wipe(core::ByteArray<N>& bytes) {
  wipe(std::span<std::uint8_t>(bytes.data(), N));
}

// Constant-time equality of two byte strings of the same length.
bool equal_constant_time(core::ByteView a, core::ByteView b);

// A 32-byte key as the primitives take it.
using KeyView = std::span<const std::uint8_t, 32>;

// N secret bytes, wiped on destruction and before being overwritten.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(const core::ByteArray<N>& bytes) : bytes_(bytes) {}
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  // Moving copies and wipes the source.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  void clear() { wipe(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> view() const { return std::span<const std::uint8_t, N>(bytes_); }
  operator std::span<const std::uint8_t, N>() const { return view(); }
  operator core::ByteView() const { return core::ByteView(bytes_.data(), N); }
  // A plain copy for callers that store the bytes themselves.
  core::ByteArray<N> copy() const { return bytes_; }

  bool operator==(const SecretBytes& other) const {
    return equal_constant_time(core::ByteView(bytes_), core::ByteView(other.bytes_));
  }

 private:
  core::ByteArray<N> bytes_;
};

using SecretKey = SecretBytes<32>;

}  // namespace vovere::crypto
