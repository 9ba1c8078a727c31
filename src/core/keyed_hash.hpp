#pragma once
// Keyed hashing for tables keyed by values that peers choose (ids, keys): SipHash-1-3 under
// a 128-bit key that is fresh and unpredictable for every hasher built by default.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "core/bytes.hpp"

namespace vovere::core {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// A new random key; each call gives a different one.
SipKey fresh_sip_key();

std::uint64_t siphash13(const SipKey& key, ByteView data);

template <std::size_t N>
inline ByteView hash_bytes(const ByteArray<N>& bytes) {
  return ByteView(bytes.data(), bytes.size());
}

// Hashes anything that exposes its bytes through `hash_bytes(value)` (raw byte arrays here,
// other types next to their own declaration).
template <typename T>
struct KeyedHash {
  SipKey key = fresh_sip_key();
  std::size_t operator()(const T& value) const {
    return static_cast<std::size_t>(siphash13(key, hash_bytes(value)));
  }
};

template <typename T>
using KeyedSet = std::unordered_set<T, KeyedHash<T>>;
template <typename K, typename V>
using KeyedMap = std::unordered_map<K, V, KeyedHash<K>>;

// A copy of the set under a new random key.
template <typename T>
KeyedSet<T> rekeyed_copy(const KeyedSet<T>& set) {
  KeyedSet<T> out(set.size());
  for (const auto& value : set) out.insert(value);
  return out;
}

}  // namespace vovere::core
