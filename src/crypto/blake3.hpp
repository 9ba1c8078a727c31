#pragma once
// BLAKE3: plain hash, keyed hash and key derivation, with extendable output.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.hpp"

namespace vovere::crypto {

using Blake3Digest = core::ByteArray<32>;

class Blake3 {
 public:
  // Plain hashing.
  Blake3();
  static Blake3 keyed(std::span<const std::uint8_t, 32> key);
  // Key derivation: the context string selects the key; the material is fed with update().
  static Blake3 derive_key(std::string_view context);

  Blake3& update(core::ByteView data);
  Blake3& update(std::string_view text) { return update(core::as_bytes(text)); }

  // Any number of output bytes; the hasher is unchanged and may be updated further.
  void finalize(std::span<std::uint8_t> out) const;
  Blake3Digest finalize() const;

  ~Blake3();

 private:
  using Words = std::array<std::uint32_t, 8>;

  struct ChunkState {
    Words cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_done = 0;
    std::uint32_t flags = 0;

    std::size_t length() const { return 64 * std::size_t{blocks_done} + block_len; }
  };

  Blake3(const Words& key, std::uint32_t flags);
  void reset_chunk(std::uint64_t counter);
  void chunk_update(const std::uint8_t* data, std::size_t len);
  void push_cv(Words cv, int level, std::uint64_t total_chunks);

  Words key_;
  std::uint32_t flags_;
  ChunkState chunk_;
  std::array<Words, 54> stack_{};
  std::uint8_t stack_len_ = 0;
};

// The code path that hashes many chunks at once, chosen at start from what the processor
// supports (the widest). Tests and benchmarks may force another supported one; false leaves
// the path unchanged when the processor lacks it.
enum class Blake3Path : std::uint8_t { Portable, Avx2, Avx512 };
Blake3Path blake3_path();
bool blake3_path_supported(Blake3Path path);
bool set_blake3_path(Blake3Path path);

Blake3Digest blake3(core::ByteView data);
Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key, core::ByteView data);
Blake3Digest blake3_derive_key(std::string_view context, core::ByteView material);

}  // namespace vovere::crypto
