#pragma once
// Byte containers and lowercase hex forms shared by every layer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vovere::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// 32 raw bytes: peer, hub, channel, role, event, message, blob ids and hashes.
using Id32 = ByteArray<32>;

// An identity's Ed25519 public key, raw, and a hub's id.
using PeerId = Id32;
using HubId = Id32;

// Lowercase hexadecimal of the bytes.
std::string to_hex(ByteView bytes);
template <std::size_t N>
std::string to_hex(const ByteArray<N>& bytes) {
  return to_hex(ByteView(bytes.data(), bytes.size()));
}

// Parses hex of either case; nullopt on odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

// Parses exactly N bytes of hex.
template <std::size_t N>
std::optional<ByteArray<N>> array_from_hex(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  ByteArray<N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

inline ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void append(Bytes& out, std::string_view text) { append(out, as_bytes(text)); }

}  // namespace vovere::core
