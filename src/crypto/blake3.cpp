/*
 * Hashes input as 1024-byte chunks, each reduced to a 32-byte chaining value, and folds those
 * values pairwise into a binary tree whose last node yields the output. `update` fills one chunk
 * state, sends long runs through `subtree_cv` and keeps finished subtrees on a stack; `finalize`
 * folds that stack over the pending chunk without changing the hasher. The newest chunk is held
 * back until more input arrives, because the root node needs its own flag. Chunks and parents of a
 * run go through `hash_many`, which picks a kernel from one process-wide atomic. All kernels give
 * equal results, so the path may change between calls.
 */
#include "crypto/blake3.hpp"

#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/secret.hpp"

namespace vovere::crypto {

namespace {

// Each flag is its own bit, so several can be OR-ed into the last state word. A message of at most
// 64 bytes is first block, last block and root at once: 1 | 2 | 8 = 11 in plain mode.
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;
constexpr std::size_t kChunkLen = 1024;

// Used twice: as the key of the unkeyed modes, and as state words 8 to 11 of every compression in
// every mode.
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

// `n` must be 1 to 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Little-endian on any host and at any alignment: bytes 01 02 03 04 give 0x04030201. Each byte is
// widened before its shift, so a high bit in p[3] never lands in the sign bit of an int.
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// The exact inverse of load32, so a chaining value can move between words and bytes without
// changing.
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Mixes two message words into four distinct state words. Each line uses the result of the line
// before, so their order is part of the hash.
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
  // The whole block is copied into `m` first. `out` must not overlap `cv`, because the final loop
  // still reads cv[i] after it has written out[i].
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
  // The first four calls mix the columns of the 4x4 state, the last four its diagonals. Calls
  // within a group touch separate words, but the diagonal group needs the results of the column
  // group.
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
  // The low half is the chaining value. The high half, which folds the input chaining value back
  // in, is used only for the output bytes of `finalize`.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Replaces `cv` in place by way of a temporary, since compress cannot write over its own input
// chaining value.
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
  // The left child takes bytes 0 to 31 and the right child bytes 32 to 63. Swapping them would
  // give another hash.
  std::uint8_t block[64];
  for (int i = 0; i < 8; ++i) {
    store32(block + 4 * i, left[i]);
    store32(block + 32 + 4 * i, right[i]);
  }
  // A parent starts from the key, not from a child, and has counter 0 at every position; the
  // children enter only as message data.
  std::array<std::uint32_t, 8> cv = key;
  compress_cv(cv.data(), block, 64, 0, flags | kParent);
  return cv;
}

std::array<std::uint32_t, 8> words_of(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint32_t, 8> words;
  for (int i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
  return words;
}

// Many inputs at once: `count` inputs of `blocks` whole 64-byte blocks each, `stride` bytes
// apart, each compressed from `key` with the counter `counter` (plus its index when
// `increment`), `flags` on every block, `flags_start` on the first and `flags_end` on the last.
// Writes the 32-byte chaining value of input i at out + 32 * i. Each block is read whole before
// any output is written, and `out` does not overlap the input.
struct ManyJob {
  const std::uint8_t* input;
  // 1024 when the inputs are adjacent chunks, 64 when they are adjacent pairs of chaining values.
  std::size_t stride;
  std::size_t count;
  std::size_t blocks;
  // Borrowed pointer to eight words that must stay valid for the whole call.
  const std::uint32_t* key;
  std::uint64_t counter;
  // True for chunks, which are numbered by their position in the input; false for parents, which
  // share counter 0.
  bool increment;
  std::uint32_t flags;
  std::uint32_t flags_start;
  std::uint32_t flags_end;
  std::uint8_t* out;
};

// Scalar reference for one input, also used for what is left over after the vector batches. `i`
// counts from the start of the job, not of a batch, so that counter, input and output offsets all
// agree.
void hash_one(const ManyJob& job, std::size_t i) {
  std::uint32_t cv[8];
  std::memcpy(cv, job.key, sizeof(cv));
  const std::uint64_t counter = job.counter + (job.increment ? i : 0);
  const std::uint8_t* in = job.input + i * job.stride;
  for (std::size_t b = 0; b < job.blocks; ++b) {
    // Both conditions can hold for the same block. A chunk job has 16 blocks, so block 0 gets the
    // start flag and block 15 the end flag; a parent job passes zero for both.
    std::uint32_t flags =
        job.flags | (b == 0 ? job.flags_start : 0) | (b + 1 == job.blocks ? job.flags_end : 0);
    compress_cv(cv, in + 64 * b, 64, counter, flags);
  }
  for (int w = 0; w < 8; ++w) store32(job.out + 32 * i + 4 * w, cv[w]);
}

void hash_many_portable(const ManyJob& job) {
  for (std::size_t i = 0; i < job.count; ++i) hash_one(job, i);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Set only where the vector kernels below are compiled; the path selection tests it, so that a
// build without them can neither report nor choose them. The target attributes and CPU checks are
// GCC and Clang extensions.
#define VOVERE_BLAKE3_X86 1

// The rounds over vectors of one word per lane; V is the vector type, the operations come from
// the including kernel.
#define VOVERE_G(a, b, c, d, x, y)  \
  v[a] = ADD(ADD(v[a], v[b]), (x)); \
  v[d] = ROT16(XOR(v[d], v[a]));    \
  v[c] = ADD(v[c], v[d]);           \
  v[b] = ROT12(XOR(v[b], v[c]));    \
  v[a] = ADD(ADD(v[a], v[b]), (y)); \
  v[d] = ROT8(XOR(v[d], v[a]));     \
  v[c] = ADD(v[c], v[d]);           \
  v[b] = ROT7(XOR(v[b], v[c]))
// The seven rounds with constant message indices, so that every word stays in a register.
#define VOVERE_ROUND(r)                                             \
  VOVERE_G(0, 4, 8, 12, m[kSchedule[r][0]], m[kSchedule[r][1]]);    \
  VOVERE_G(1, 5, 9, 13, m[kSchedule[r][2]], m[kSchedule[r][3]]);    \
  VOVERE_G(2, 6, 10, 14, m[kSchedule[r][4]], m[kSchedule[r][5]]);   \
  VOVERE_G(3, 7, 11, 15, m[kSchedule[r][6]], m[kSchedule[r][7]]);   \
  VOVERE_G(0, 5, 10, 15, m[kSchedule[r][8]], m[kSchedule[r][9]]);   \
  VOVERE_G(1, 6, 11, 12, m[kSchedule[r][10]], m[kSchedule[r][11]]); \
  VOVERE_G(2, 7, 8, 13, m[kSchedule[r][12]], m[kSchedule[r][13]]);  \
  VOVERE_G(3, 4, 9, 14, m[kSchedule[r][14]], m[kSchedule[r][15]])
// Expands to statements that work on the `v` and `m` of the enclosing function. The last round
// brings its own semicolon, so the use has none.
#define VOVERE_ROUNDS \
  VOVERE_ROUND(0);    \
  VOVERE_ROUND(1);    \
  VOVERE_ROUND(2);    \
  VOVERE_ROUND(3);    \
  VOVERE_ROUND(4);    \
  VOVERE_ROUND(5);    \
  VOVERE_ROUND(6);

// Eight rows of eight words, `stride` bytes apart, transposed: out[w] holds word w of every
// row, one row per lane.
__attribute__((target("avx2"))) inline void load_transposed8(const std::uint8_t* base,
                                                             std::size_t stride, __m256i out[8]) {
  // Unaligned loads, because caller input may start at any address. Each row reads exactly 32
  // bytes, half a block.
  __m256i r[8], t[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i * stride));
  for (int i = 0; i < 4; ++i) {
    // Calling the rows a to h, the low lane of t[0] becomes a0 b0 a1 b1 and that of t[1] a2 b2 a3
    // b3; the high lanes hold words 4 to 7 in the same way.
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // u[4j+q] holds, in 128-bit lane k, word 4k+q of rows 4j..4j+3.
  for (int j = 0; j < 2; ++j) {
    // `r` is reused for the result, which is the u of the comment above: r[0] is now a0 b0 c0 d0
    // in the low lane and a4 b4 c4 d4 in the high lane. Overwriting is possible because all
    // sources are in `t`.
    r[4 * j] = _mm256_unpacklo_epi64(t[4 * j], t[4 * j + 2]);
    r[4 * j + 1] = _mm256_unpackhi_epi64(t[4 * j], t[4 * j + 2]);
    r[4 * j + 2] = _mm256_unpacklo_epi64(t[4 * j + 1], t[4 * j + 3]);
    r[4 * j + 3] = _mm256_unpackhi_epi64(t[4 * j + 1], t[4 * j + 3]);
  }
  for (int q = 0; q < 4; ++q) {
    // 0x20 joins the two low lanes and 0x31 the two high ones, so out[0] is a0 to h0 and out[4] is
    // a4 to h4.
    out[q] = _mm256_permute2x128_si256(r[q], r[4 + q], 0x20);
    out[4 + q] = _mm256_permute2x128_si256(r[q], r[4 + q], 0x31);
  }
}

// Eight inputs at once (AVX2), starting at input `first` of the job.
__attribute__((target("avx2"))) void hash8_avx2(const ManyJob& job, std::size_t first) {
// These macros supply the operations of VOVERE_G and are undefined again after the rounds, so that
// the wider kernel can define its own. AVX2 has no 32-bit rotate: 16 and 8 move whole bytes and
// take one shuffle, while 12 and 7 need two shifts and an OR.
#define ADD(a, b) _mm256_add_epi32(a, b)
#define XOR(a, b) _mm256_xor_si256(a, b)
#define ROT16(x) _mm256_shuffle_epi8(x, rot16)
#define ROT8(x) _mm256_shuffle_epi8(x, rot8)
#define ROT12(x) _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20))
#define ROT7(x) _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25))
  // Each result byte names its source byte: within a word, 2 3 0 1 swaps the halves. The pattern
  // appears twice because the shuffle works inside each 128-bit lane separately.
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                         0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                        3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  alignas(32) std::uint32_t low[8], high[8];
  // The sum is made in 64 bits before it is split, so a carry reaches the high word. With a
  // counter of 0xFFFFFFFE, lanes 0 and 1 have high word 0, while lane 2 has low word 0 and high
  // word 1.
  for (int lane = 0; lane < 8; ++lane) {
    const std::uint64_t c = job.counter + (job.increment ? first + lane : 0);
    low[lane] = static_cast<std::uint32_t>(c);
    high[lane] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i counter_low = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
  const __m256i counter_high = _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
  __m256i cv[8];
  // Every lane starts from the same key; the lanes differ only in message words and counter.
  for (int i = 0; i < 8; ++i) cv[i] = _mm256_set1_epi32(static_cast<int>(job.key[i]));
  const std::uint8_t* base = job.input + first * job.stride;
  for (std::size_t b = 0; b < job.blocks; ++b) {
    __m256i m[16];
    // A 64-byte block is twice the vector width, so words 0 to 7 and words 8 to 15 are transposed
    // separately.
    load_transposed8(base + 64 * b, job.stride, m);
    load_transposed8(base + 64 * b + 32, job.stride, m + 8);
    // One flag word serves all lanes, since every input of a job has the same number of blocks and
    // so reaches its first and last block together.
    const std::uint32_t flags =
        job.flags | (b == 0 ? job.flags_start : 0) | (b + 1 == job.blocks ? job.flags_end : 0);
    __m256i v[16] = {cv[0],
                     cv[1],
                     cv[2],
                     cv[3],
                     cv[4],
                     cv[5],
                     cv[6],
                     cv[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     counter_low,
                     counter_high,
                     _mm256_set1_epi32(64),
                     _mm256_set1_epi32(static_cast<int>(flags))};
    // Only the low half of the compression result is formed, as a chaining value needs no more.
    VOVERE_ROUNDS
    for (int i = 0; i < 8; ++i) cv[i] = XOR(v[i], v[i + 8]);
  }
#undef ADD
#undef XOR
#undef ROT16
#undef ROT8
#undef ROT12
#undef ROT7
  // cv[i] holds word i of all eight inputs, while the output wants all words of one input
  // together, so the values are stored and then read by column.
  alignas(32) std::uint32_t words[8][8];
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), cv[i]);
  for (int lane = 0; lane < 8; ++lane) {
    for (int i = 0; i < 8; ++i) store32(job.out + 32 * (first + lane) + 4 * i, words[i][lane]);
  }
}

// GCC 12's plain forms of these intrinsics start from an undefined vector and warn about it;
// the masked forms with every lane selected are the same instructions.
#define VOVERE_UNPACKLO32(a, b) _mm512_mask_unpacklo_epi32(a, 0xffff, a, b)
#define VOVERE_UNPACKHI32(a, b) _mm512_mask_unpackhi_epi32(a, 0xffff, a, b)
#define VOVERE_UNPACKLO64(a, b) _mm512_mask_unpacklo_epi64(a, 0xff, a, b)
#define VOVERE_UNPACKHI64(a, b) _mm512_mask_unpackhi_epi64(a, 0xff, a, b)
// Takes two 128-bit lanes of `a` for the lower half and two of `b` for the upper. 0x88 selects
// lanes 0 and 2 of each, 0xdd lanes 1 and 3.
#define VOVERE_SHUFFLE128(a, b, imm) _mm512_mask_shuffle_i32x4(a, 0xffff, a, b, imm)

// The current block of sixteen inputs `stride` bytes apart, transposed: m[w] holds word w of every
// input, one input per lane. Sixteen whole-line loads instead of word gathers.
__attribute__((target("avx512f"))) inline void load_transposed16(const std::uint8_t* base,
                                                                 std::size_t stride,
                                                                 __m512i m[16]) {
  // One load covers a whole 64-byte block, so a single transpose yields all sixteen message words.
  __m512i r[16], t[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(base + i * stride);
  // Within each 128-bit lane: pairs of rows interleaved by words, then by word pairs; u[4j+q]
  // then holds, in lane k, word 4k+q of rows 4j..4j+3.
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = VOVERE_UNPACKLO32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = VOVERE_UNPACKHI32(r[2 * i], r[2 * i + 1]);
  }
  for (int j = 0; j < 4; ++j) {
    r[4 * j] = VOVERE_UNPACKLO64(t[4 * j], t[4 * j + 2]);
    r[4 * j + 1] = VOVERE_UNPACKHI64(t[4 * j], t[4 * j + 2]);
    r[4 * j + 2] = VOVERE_UNPACKLO64(t[4 * j + 1], t[4 * j + 3]);
    r[4 * j + 3] = VOVERE_UNPACKHI64(t[4 * j + 1], t[4 * j + 3]);
  }
  // Across lanes: word 4k+q gathers lane k of r[q], r[4+q], r[8+q], r[12+q].
  for (int q = 0; q < 4; ++q) {
    // x0 holds lanes 0 and 2 of r[q] and r[4+q], y0 those of r[8+q] and r[12+q]. Taking lanes 0
    // and 2 of that pair leaves the four source lanes 0, which is word q of all sixteen inputs;
    // 0xdd leaves the source lanes 2, word 8+q. x1 and y1 give words 4+q and 12+q likewise.
    const __m512i x0 = VOVERE_SHUFFLE128(r[q], r[4 + q], 0x88);
    const __m512i x1 = VOVERE_SHUFFLE128(r[q], r[4 + q], 0xdd);
    const __m512i y0 = VOVERE_SHUFFLE128(r[8 + q], r[12 + q], 0x88);
    const __m512i y1 = VOVERE_SHUFFLE128(r[8 + q], r[12 + q], 0xdd);
    m[q] = VOVERE_SHUFFLE128(x0, y0, 0x88);
    m[4 + q] = VOVERE_SHUFFLE128(x1, y1, 0x88);
    m[8 + q] = VOVERE_SHUFFLE128(x0, y0, 0xdd);
    m[12 + q] = VOVERE_SHUFFLE128(x1, y1, 0xdd);
  }
}

// Sixteen inputs at once (AVX-512), starting at input `first` of the job.
__attribute__((target("avx512f"))) void hash16_avx512(const ManyJob& job, std::size_t first) {
// AVX-512F has a 32-bit rotate, so all four rotations use it and no shuffle constants are needed.
// A 512-bit byte shuffle would require AVX-512BW, which `supported` does not test for.
#define ADD(a, b) _mm512_add_epi32(a, b)
#define XOR(a, b) _mm512_xor_si512(a, b)
#define ROT16(x) _mm512_mask_ror_epi32(x, 0xffff, x, 16)
#define ROT12(x) _mm512_mask_ror_epi32(x, 0xffff, x, 12)
#define ROT8(x) _mm512_mask_ror_epi32(x, 0xffff, x, 8)
#define ROT7(x) _mm512_mask_ror_epi32(x, 0xffff, x, 7)
  alignas(64) std::uint32_t low[16], high[16];
  // Full 64-bit counters per lane, split after the addition for the same carry reason as in the
  // eight-lane kernel.
  for (int lane = 0; lane < 16; ++lane) {
    const std::uint64_t c = job.counter + (job.increment ? first + lane : 0);
    low[lane] = static_cast<std::uint32_t>(c);
    high[lane] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m512i counter_low = _mm512_load_si512(low);
  const __m512i counter_high = _mm512_load_si512(high);
  __m512i cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = _mm512_set1_epi32(static_cast<int>(job.key[i]));
  const std::uint8_t* base = job.input + first * job.stride;
  for (std::size_t b = 0; b < job.blocks; ++b) {
    __m512i m[16];
    load_transposed16(base + 64 * b, job.stride, m);
    const std::uint32_t flags =
        job.flags | (b == 0 ? job.flags_start : 0) | (b + 1 == job.blocks ? job.flags_end : 0);
    __m512i v[16] = {cv[0],
                     cv[1],
                     cv[2],
                     cv[3],
                     cv[4],
                     cv[5],
                     cv[6],
                     cv[7],
                     _mm512_set1_epi32(static_cast<int>(kIv[0])),
                     _mm512_set1_epi32(static_cast<int>(kIv[1])),
                     _mm512_set1_epi32(static_cast<int>(kIv[2])),
                     _mm512_set1_epi32(static_cast<int>(kIv[3])),
                     counter_low,
                     counter_high,
                     _mm512_set1_epi32(64),
                     _mm512_set1_epi32(static_cast<int>(flags))};
    VOVERE_ROUNDS
    for (int i = 0; i < 8; ++i) cv[i] = XOR(v[i], v[i + 8]);
  }
#undef ADD
#undef XOR
#undef ROT16
#undef ROT8
#undef ROT12
#undef ROT7
  // Holds word i of all inputs in row i; the loop below reads it by column to write each input's
  // 32 bytes in order.
  alignas(64) std::uint32_t words[8][16];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], cv[i]);
  for (int lane = 0; lane < 16; ++lane) {
    for (int i = 0; i < 8; ++i) store32(job.out + 32 * (first + lane) + 4 * i, words[i][lane]);
  }
}
#undef VOVERE_G
#undef VOVERE_ROUNDS
#undef VOVERE_ROUND
#undef VOVERE_UNPACKLO32
#undef VOVERE_UNPACKHI32
#undef VOVERE_UNPACKLO64
#undef VOVERE_UNPACKHI64
#undef VOVERE_SHUFFLE128

// Full batches of eight, then single inputs: a count of 13 is one batch and five scalar calls. The
// upper levels of a subtree, with 4, 2 and 1 parents, therefore run scalar.
void hash_many_avx2(const ManyJob& job) {
  std::size_t i = 0;
  for (; i + 8 <= job.count; i += 8) hash8_avx2(job, i);
  for (; i < job.count; ++i) hash_one(job, i);
}

// Steps down in width: a count of 28 is one batch of sixteen, one of eight and four single inputs.
// As it calls the AVX2 kernel too, this path needs both instruction sets.
void hash_many_avx512(const ManyJob& job) {
  std::size_t i = 0;
  for (; i + 16 <= job.count; i += 16) hash16_avx512(job, i);
  for (; i + 8 <= job.count; i += 8) hash8_avx2(job, i);
  for (; i < job.count; ++i) hash_one(job, i);
}
#endif

// Without the vector kernels, the Avx2 and Avx512 values reach the default and count as
// unsupported.
bool supported(Blake3Path path) {
  switch (path) {
    case Blake3Path::Portable:
      return true;
#ifdef VOVERE_BLAKE3_X86
    case Blake3Path::Avx2:
      // Makes the processor data ready even if this runs from a static initializer, before the
      // runtime's own setup.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
    case Blake3Path::Avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0;
#endif
    default:
      return false;
  }
}

// Tried from widest to narrowest, so the first supported path wins; Portable needs no check.
Blake3Path best_path() {
  for (Blake3Path path : {Blake3Path::Avx512, Blake3Path::Avx2}) {
    if (supported(path)) return path;
  }
  return Blake3Path::Portable;
}

// The processor is probed once, on first use. A function-local static has thread-safe
// initialization and also works when another static initializer hashes something.
std::atomic<Blake3Path>& current_path() {
  static std::atomic<Blake3Path> path{best_path()};
  return path;
}

// Read once per job, so a change of path takes effect from the next job on. Relaxed order is
// enough because the value guards no other data.
void hash_many(const ManyJob& job) {
  switch (current_path().load(std::memory_order_relaxed)) {
#ifdef VOVERE_BLAKE3_X86
    case Blake3Path::Avx512:
      return hash_many_avx512(job);
    case Blake3Path::Avx2:
      return hash_many_avx2(job);
#endif
    default:
      return hash_many_portable(job);
  }
}

// Largest subtree hashed in one piece, in chunks (a power of two): its chaining values stay
// on the stack.
constexpr std::size_t kMaxSubtreeChunks = 512;

// The chaining value of the complete subtree over `chunks` whole chunks (a power of two, at
// least 2) that start at chunk number `counter`: the chunks many at a time, then each level
// of parents many at a time.
std::array<std::uint32_t, 8> subtree_cv(const std::uint8_t* input, std::size_t chunks,
                                        const std::array<std::uint32_t, 8>& key,
                                        std::uint64_t counter, std::uint32_t flags) {
  // `a` has room for one 32-byte value per chunk, 16 KiB at 512 chunks. `b` needs half of that,
  // since the first level written to it has half as many nodes.
  alignas(64) std::uint8_t a[kMaxSubtreeChunks * 32];
  alignas(64) std::uint8_t b[kMaxSubtreeChunks * 16];
  // Sixteen blocks per chunk, with the counter rising by one from chunk to chunk.
  hash_many({input, kChunkLen, chunks, kChunkLen / 64, key.data(), counter, true, flags,
             kChunkStart, kChunkEnd, a});
  std::uint8_t* from = a;
  std::uint8_t* to = b;
  // `n` is the number of parents on the level. A stride of 64 makes parent i read values 2i and
  // 2i+1 of the level below. For 8 chunks the levels are 4 parents from a to b, 2 from b to a and
  // 1 from a to b. Switching buffers keeps input and output apart, as ManyJob requires.
  for (std::size_t n = chunks / 2; n >= 1; n /= 2) {
    hash_many({from, 64, n, 1, key.data(), 0, false, flags | kParent, 0, 0, to});
    std::swap(from, to);
  }
  std::array<std::uint32_t, 8> cv;
  // The swap after the last level has made `from` point at the buffer just written, whichever of
  // the two it is.
  for (int i = 0; i < 8; ++i) cv[i] = load32(from + 4 * i);
  // Intermediate values depend on the key in keyed use, so the part of each buffer that was filled
  // is wiped.
  wipe(std::span<std::uint8_t>(a, chunks * 32));
  wipe(std::span<std::uint8_t>(b, chunks * 16));
  return cv;
}
}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

// A mode is nothing more than a key and a flag set; everything after construction is the same for
// all modes.
Blake3::Blake3(const Words& key, std::uint32_t flags) : key_(key), flags_(flags) {
  reset_chunk(0);
}

// Covers the key, the buffered input and the whole stack array, because entries popped by a merge
// are still stored beyond stack_len_.
Blake3::~Blake3() {
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(key_.data()), sizeof(key_)));
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&chunk_), sizeof(chunk_)));
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(stack_.data()), sizeof(stack_)));
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, 32> key) {
  return Blake3(words_of(key), kKeyedHash);
}

// Works in two stages: the context is hashed under its own flag, and the 32-byte result becomes
// the key under which the material is hashed. Separate flags keep the stages distinct from each
// other and from keyed hashing.
Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  core::ByteArray<32> context_key;
  context_hasher.finalize(context_key);
  Blake3 out(words_of(context_key), kDeriveKeyMaterial);
  // `out` has its own copy of the words by now; context_hasher is wiped by its destructor.
  wipe(context_key);
  return out;
}

// Every chunk starts from the key, not from the chunk before, which is what lets chunks be hashed
// in parallel. The block is zeroed because a short last block is compressed with zero padding.
// Only the mode flags are stored; start and end are added at compression.
void Blake3::reset_chunk(std::uint64_t counter) {
  chunk_.cv = key_;
  chunk_.counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_done = 0;
  chunk_.flags = flags_;
}

// The caller must not pass more than the chunk has room for; `update` limits each call. Exactly 64
// bytes into an empty chunk are only buffered, and the 65th triggers the compression.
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

// The stack holds one entry per set bit of the number of chunks pushed, largest subtree at the
// bottom. `total_chunks` must not be zero, or the loop would never meet a set bit.
void Blake3::push_cv(Words cv, int level, std::uint64_t total_chunks) {
  // `cv` covers 2^level chunks ending at chunk total_chunks; merge completed subtrees: one
  // merge per zero bit of the chunk count above that level.
  total_chunks >>= level;
  // Pushing the fourth single chunk gives 4, binary 100: two merges leave one entry for all four.
  // A subtree of 8 chunks ending at 16 gives 16 >> 3 = 2, so it merges once with the 8 chunks
  // before it.
  while ((total_chunks & 1) == 0) {
    // The popped value covers earlier input, so it is the left child. No root flag is needed,
    // since values are pushed only while more input follows.
    cv = parent_cv(stack_[--stack_len_], cv, key_, flags_);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

// How the data is split across calls does not affect the hash, and empty data changes nothing.
Blake3& Blake3::update(core::ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    // A full chunk, 15 blocks done and 64 bytes buffered, is closed only here, when there is at
    // least one more byte. Until then it could be the last chunk.
    if (chunk_.length() == kChunkLen) {
      std::uint32_t flags = chunk_.flags | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
      Words cv = chunk_.cv;
      compress_cv(cv.data(), chunk_.block.data(), chunk_.block_len, chunk_.counter, flags);
      std::uint64_t total = chunk_.counter + 1;
      push_cv(cv, 0, total);
      reset_chunk(total);
    }
    // Whole chunks with more input after them go as the largest complete subtree that starts
    // here; the last chunk always stays in the chunk state, as it may be the root.
    if (chunk_.length() == 0 && len > 2 * kChunkLen) {
      // Dividing len - 1 leaves at least one byte over. The size is then halved until it divides
      // the chunk number, as a subtree must begin at a multiple of its own size. At chunk 4 with
      // 10000 bytes, 9999 / 1024 = 9 rounds down to 8, and since 4 is no multiple of 8, 4 chunks
      // are taken.
      const std::uint64_t counter = chunk_.counter;
      std::size_t chunks = std::bit_floor(std::min((len - 1) / kChunkLen, kMaxSubtreeChunks));
      while (chunks > 1 && (counter & (chunks - 1)) != 0) chunks /= 2;
      // An odd chunk number always ends at 1 and falls through to the chunk state; after that
      // chunk the number is even and larger runs become possible.
      if (chunks > 1) {
        const Words cv = subtree_cv(p, chunks, key_, counter, flags_);
        // For a power of two the trailing zero count is its logarithm, so 8 chunks are pushed at
        // level 3.
        push_cv(cv, std::countr_zero(chunks), counter + chunks);
        reset_chunk(counter + chunks);
        p += chunks * kChunkLen;
        len -= chunks * kChunkLen;
        continue;
      }
    }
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
  // Works on copies, so the hasher can go on taking input afterwards. Empty input yields one zero
  // block of length 0 that has both start and end flag.
  std::array<std::uint8_t, 64> block = chunk_.block;
  std::uint32_t block_len = chunk_.block_len;
  std::uint64_t counter = chunk_.counter;
  std::uint32_t flags = chunk_.flags | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
  // From the top of the stack down, so from the smallest and latest subtree to the largest. Each
  // pass compresses the pending node as an ordinary one and makes it the right child of the next.
  // The last node stays uncompressed, to receive the root flag below; with an empty stack that
  // node is the chunk itself.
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
  // The root uses the counter for output blocks. Nothing is lost by that: a root chunk is chunk 0,
  // and parents have counter 0.
  std::uint64_t output_counter = 0;
  std::size_t done = 0;
  // Each pass gives 64 bytes from the same node, so 100 bytes take one full block and 36 bytes of
  // the second. A shorter output is a prefix of a longer one, and an empty span writes nothing.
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

Blake3Path blake3_path() {
  return current_path().load(std::memory_order_relaxed);
}

bool blake3_path_supported(Blake3Path path) {
  return supported(path);
}

// Applies to the whole process, including hashers already in use, which is harmless to their
// results because every path computes the same values.
bool set_blake3_path(Blake3Path path) {
  if (!supported(path)) return false;
  current_path().store(path, std::memory_order_relaxed);
  return true;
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
