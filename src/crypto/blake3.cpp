#include "crypto/blake3.hpp"

#include <cstring>

#include "crypto/secret.hpp"

namespace vovere::crypto {

namespace {

constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;
constexpr std::size_t kChunkLen = 1024;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds (the permutation applied repeatedly).
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The compression function; all 16 state words out.
void compress(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint32_t block_len,
              std::uint64_t counter, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  for (const auto& r : kSchedule) {
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void compress_cv(std::uint32_t cv[8], const std::uint8_t block[64], std::uint32_t block_len,
                 std::uint64_t counter, std::uint32_t flags) {
  std::uint32_t out[16];
  compress(cv, block, block_len, counter, flags, out);
  std::memcpy(cv, out, 32);
}

// The chaining value of a parent node over two child chaining values.
std::array<std::uint32_t, 8> parent_cv(const std::array<std::uint32_t, 8>& left,
                                       const std::array<std::uint32_t, 8>& right,
                                       const std::array<std::uint32_t, 8>& key,
                                       std::uint32_t flags) {
  std::uint8_t block[64];
  for (int i = 0; i < 8; ++i) {
    store32(block + 4 * i, left[i]);
    store32(block + 32 + 4 * i, right[i]);
  }
  std::array<std::uint32_t, 8> cv = key;
  compress_cv(cv.data(), block, 64, 0, flags | kParent);
  return cv;
}

std::array<std::uint32_t, 8> words_of(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint32_t, 8> words;
  for (int i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
  return words;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VOVERE_BLAKE3_WIDE 1

// Eight whole chunks at once, one per vector lane (AVX2).
typedef std::uint32_t U32x8 __attribute__((vector_size(32)));

constexpr std::size_t kWideChunks = 8;

bool wide_available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}

// Helpers carry the same target so that vectors pass between them in AVX registers.
__attribute__((target("avx2"))) inline U32x8 splat(std::uint32_t x) {
  U32x8 v = {x, x, x, x, x, x, x, x};
  return v;
}

__attribute__((target("avx2"))) inline U32x8 rot(U32x8 x, int n) {
  return (x >> n) | (x << (32 - n));
}

__attribute__((target("avx2"))) void hash_chunks_wide(const std::uint8_t* input,
                                                      const std::uint32_t key[8],
                                                      std::uint64_t counter, std::uint32_t flags,
                                                      std::uint32_t out[kWideChunks][8]) {
  U32x8 cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = splat(key[i]);
  U32x8 counter_low, counter_high;
  for (int lane = 0; lane < 8; ++lane) {
    std::uint64_t c = counter + static_cast<std::uint64_t>(lane);
    counter_low[lane] = static_cast<std::uint32_t>(c);
    counter_high[lane] = static_cast<std::uint32_t>(c >> 32);
  }
  for (std::size_t block = 0; block < kChunkLen / 64; ++block) {
    U32x8 m[16];
    for (int w = 0; w < 16; ++w) {
      for (int lane = 0; lane < 8; ++lane) {
        m[w][lane] = load32(input + lane * kChunkLen + block * 64 + 4 * w);
      }
    }
    std::uint32_t block_flags =
        flags | (block == 0 ? kChunkStart : 0) | (block == kChunkLen / 64 - 1 ? kChunkEnd : 0);
    U32x8 v[16] = {cv[0],         cv[1],         cv[2],         cv[3],
                   cv[4],         cv[5],         cv[6],         cv[7],
                   splat(kIv[0]), splat(kIv[1]), splat(kIv[2]), splat(kIv[3]),
                   counter_low,   counter_high,  splat(64),     splat(block_flags)};
#define VOVERE_G(a, b, c, d, x, y) \
  v[a] = v[a] + v[b] + (x);        \
  v[d] = rot(v[d] ^ v[a], 16);     \
  v[c] = v[c] + v[d];              \
  v[b] = rot(v[b] ^ v[c], 12);     \
  v[a] = v[a] + v[b] + (y);        \
  v[d] = rot(v[d] ^ v[a], 8);      \
  v[c] = v[c] + v[d];              \
  v[b] = rot(v[b] ^ v[c], 7)
    for (const auto& r : kSchedule) {
      VOVERE_G(0, 4, 8, 12, m[r[0]], m[r[1]]);
      VOVERE_G(1, 5, 9, 13, m[r[2]], m[r[3]]);
      VOVERE_G(2, 6, 10, 14, m[r[4]], m[r[5]]);
      VOVERE_G(3, 7, 11, 15, m[r[6]], m[r[7]]);
      VOVERE_G(0, 5, 10, 15, m[r[8]], m[r[9]]);
      VOVERE_G(1, 6, 11, 12, m[r[10]], m[r[11]]);
      VOVERE_G(2, 7, 8, 13, m[r[12]], m[r[13]]);
      VOVERE_G(3, 4, 9, 14, m[r[14]], m[r[15]]);
    }
#undef VOVERE_G
    for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
  }
  for (std::size_t lane = 0; lane < kWideChunks; ++lane) {
    for (int i = 0; i < 8; ++i) out[lane][i] = cv[i][lane];
  }
}
#endif

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const Words& key, std::uint32_t flags) : key_(key), flags_(flags) {
  reset_chunk(0);
}

Blake3::~Blake3() {
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(key_.data()), sizeof(key_)));
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&chunk_), sizeof(chunk_)));
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(stack_.data()), sizeof(stack_)));
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, 32> key) {
  return Blake3(words_of(key), kKeyedHash);
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  core::ByteArray<32> context_key;
  context_hasher.finalize(context_key);
  Blake3 out(words_of(context_key), kDeriveKeyMaterial);
  wipe(context_key);
  return out;
}

void Blake3::reset_chunk(std::uint64_t counter) {
  chunk_.cv = key_;
  chunk_.counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_done = 0;
  chunk_.flags = flags_;
}

void Blake3::chunk_update(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    // A full buffered block is compressed only once more input shows it is not the last.
    if (chunk_.block_len == 64) {
      std::uint32_t flags = chunk_.flags | (chunk_.blocks_done == 0 ? kChunkStart : 0);
      compress_cv(chunk_.cv.data(), chunk_.block.data(), 64, chunk_.counter, flags);
      ++chunk_.blocks_done;
      chunk_.block_len = 0;
      chunk_.block.fill(0);
    }
    std::size_t take = std::min<std::size_t>(64 - chunk_.block_len, len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, data, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data += take;
    len -= take;
  }
}

void Blake3::push_chunk_cv(Words cv, std::uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    cv = parent_cv(stack_[--stack_len_], cv, key_, flags_);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

Blake3& Blake3::update(core::ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    if (chunk_.length() == kChunkLen) {
      std::uint32_t flags = chunk_.flags | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
      Words cv = chunk_.cv;
      compress_cv(cv.data(), chunk_.block.data(), chunk_.block_len, chunk_.counter, flags);
      std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      reset_chunk(total);
    }
#ifdef VOVERE_BLAKE3_WIDE
    // Whole chunks with more input after them go eight at a time; the last chunk always
    // stays in the chunk state, as it may be the root.
    if (chunk_.length() == 0 && len > kWideChunks * kChunkLen && wide_available()) {
      std::uint32_t cvs[kWideChunks][8];
      std::uint64_t counter = chunk_.counter;
      hash_chunks_wide(p, key_.data(), counter, flags_, cvs);
      for (std::size_t i = 0; i < kWideChunks; ++i) {
        Words cv;
        std::memcpy(cv.data(), cvs[i], sizeof(cv));
        push_chunk_cv(cv, counter + i + 1);
      }
      reset_chunk(counter + kWideChunks);
      p += kWideChunks * kChunkLen;
      len -= kWideChunks * kChunkLen;
      continue;
    }
#endif
    std::size_t take = std::min(kChunkLen - chunk_.length(), len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
  return *this;
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  // The output node: the current chunk's last block, then the parents up the stack.
  Words input_cv = chunk_.cv;
  std::array<std::uint8_t, 64> block = chunk_.block;
  std::uint32_t block_len = chunk_.block_len;
  std::uint64_t counter = chunk_.counter;
  std::uint32_t flags = chunk_.flags | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
  for (std::size_t i = stack_len_; i > 0; --i) {
    Words cv = input_cv;
    compress_cv(cv.data(), block.data(), block_len, counter, flags);
    for (int w = 0; w < 8; ++w) {
      store32(block.data() + 4 * w, stack_[i - 1][w]);
      store32(block.data() + 32 + 4 * w, cv[w]);
    }
    input_cv = key_;
    block_len = 64;
    counter = 0;
    flags = flags_ | kParent;
  }
  std::uint64_t output_counter = 0;
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint32_t words[16];
    compress(input_cv.data(), block.data(), block_len, output_counter, flags | kRoot, words);
    std::uint8_t bytes[64];
    for (int w = 0; w < 16; ++w) store32(bytes + 4 * w, words[w]);
    std::size_t take = std::min<std::size_t>(64, out.size() - done);
    std::memcpy(out.data() + done, bytes, take);
    done += take;
    ++output_counter;
  }
}

Blake3Digest Blake3::finalize() const {
  Blake3Digest out;
  finalize(out);
  return out;
}

Blake3Digest blake3(core::ByteView data) {
  return Blake3().update(data).finalize();
}

Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key, core::ByteView data) {
  return Blake3::keyed(key).update(data).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, core::ByteView material) {
  return Blake3::derive_key(context).update(material).finalize();
}

}  // namespace vovere::crypto
