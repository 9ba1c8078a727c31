/*
 * Checks the BLAKE3 hasher in its plain, keyed and key-derivation modes. The official vectors fix
 * the expected output, and further tests compare input fed in pieces, each processor path against
 * the portable one, and random files against the b3sum tool. The path tests change a setting that
 * outlives a single test, so they save it first and put it back afterwards.
 */
#include "crypto/blake3.hpp"

#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "blake3_vectors.hpp"
#include "support/real_peer.hpp"

namespace vovere::crypto {
namespace {

// The official vectors use this input: bytes count from 0 to 250 and start again, so byte 251 is
// 0. The period does not line up with 64-byte blocks or 1024-byte chunks, so a mixed-up block
// changes the hash.
core::Bytes vector_input(std::size_t len) {
  core::Bytes input(len);
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

// A view of the constant, not a copy, which must be at least 32 bytes long.
std::span<const std::uint8_t, 32> vector_key() {
  return std::span<const std::uint8_t, 32>(
      reinterpret_cast<const std::uint8_t*>(testing::kBlake3VectorKey), 32);
}

// 131 bytes is two 64-byte output blocks and three bytes more, so this also covers output past the
// first block and a cut-off last one.
std::string extended(const Blake3& hasher) {
  core::Bytes out(131);
  hasher.finalize(out);
  return core::to_hex(out);
}

TEST(Blake3, OfficialVectorsExtendedOutput) {
  for (const auto& v : testing::kBlake3Vectors) {
    auto input = vector_input(v.input_len);
    EXPECT_EQ(extended(Blake3().update(input)), v.hash) << v.input_len;
    EXPECT_EQ(extended(Blake3::keyed(vector_key()).update(input)), v.keyed_hash) << v.input_len;
    EXPECT_EQ(extended(Blake3::derive_key(testing::kBlake3VectorContext).update(input)),
              v.derive_key)
        << v.input_len;
  }
}

// Longer output begins with the shorter one, so the 32-byte hash is the first 64 hex digits of
// each vector.
TEST(Blake3, OneShotFormsGiveTheFirst32Bytes) {
  for (const auto& v : testing::kBlake3Vectors) {
    auto input = vector_input(v.input_len);
    EXPECT_EQ(core::to_hex(blake3(input)), std::string(v.hash, 64)) << v.input_len;
    EXPECT_EQ(core::to_hex(blake3_keyed(vector_key(), input)), std::string(v.keyed_hash, 64));
    EXPECT_EQ(core::to_hex(blake3_derive_key(testing::kBlake3VectorContext, input)),
              std::string(v.derive_key, 64));
  }
}

TEST(Blake3, UpdatesInUnevenPiecesMatchOneShot) {
  // Sizes on and around the 64-byte block and the 1024-byte chunk, where buffered input is handed
  // on.
  const std::size_t pieces[] = {1, 7, 63, 64, 65, 1000, 1024, 1025, 4096};
  auto input = vector_input(31744);
  for (std::size_t piece : pieces) {
    Blake3 h;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      // The last piece may be shorter: in steps of 1000, 31744 bytes end with a piece of 744.
      h.update(core::ByteView(input).subspan(at, std::min(piece, input.size() - at)));
    }
    EXPECT_EQ(h.finalize(), blake3(input)) << piece;
  }
}

// finalize() must not change the hasher's state: a second call gives the same hash, and an update
// afterwards continues from "abc" as if no hash had been taken.
TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  Blake3 h;
  h.update("abc");
  auto first = h.finalize();
  EXPECT_EQ(h.finalize(), first);
  h.update("def");
  EXPECT_EQ(h.finalize(), blake3(core::as_bytes("abcdef")));
}

// Every code path the processor has, forced in turn, against the official vectors and against
// the portable path on inputs of many subtrees with uneven updates.
class Blake3PathTest : public ::testing::TestWithParam<Blake3Path> {
 protected:
  // The current path is read before it is changed, so TearDown can restore it. A skip here keeps
  // the test body from running on a processor that lacks the path.
  void SetUp() override {
    if (!blake3_path_supported(GetParam())) GTEST_SKIP() << "processor lacks this path";
    saved_ = blake3_path();
    ASSERT_TRUE(set_blake3_path(GetParam()));
  }
  void TearDown() override { set_blake3_path(saved_); }
  Blake3Path saved_ = Blake3Path::Portable;
};

TEST_P(Blake3PathTest, OfficialVectors) {
  // Without this check, a setting that did not take effect would let the vectors pass on some
  // other path.
  EXPECT_EQ(blake3_path(), GetParam());
  for (const auto& v : testing::kBlake3Vectors) {
    auto input = vector_input(v.input_len);
    EXPECT_EQ(extended(Blake3().update(input)), v.hash) << v.input_len;
    EXPECT_EQ(extended(Blake3::keyed(vector_key()).update(input)), v.keyed_hash) << v.input_len;
    EXPECT_EQ(extended(Blake3::derive_key(testing::kBlake3VectorContext).update(input)),
              v.derive_key)
        << v.input_len;
  }
}

TEST_P(Blake3PathTest, LargeInputsMatchThePortablePath) {
  std::mt19937_64 rng(7);
  // 3 MiB and 5 bytes, so the full length ends in a partial block.
  core::Bytes input((3 << 20) + 5);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  const std::size_t lengths[] = {(1 << 20), (1 << 20) + 4097, input.size()};
  // The whole input at once, then 5000 and 17411 bytes. The smaller two do not divide into whole
  // chunks, so updates begin at shifting places within a chunk.
  const std::size_t pieces[] = {input.size(), 5000, 1024 * 17 + 3};
  for (std::size_t len : lengths) {
    const core::ByteView data = core::ByteView(input).first(len);
    // The one-shot calls use whichever path is set, so the expected hashes must be made before
    // switching to the path under test.
    ASSERT_TRUE(set_blake3_path(Blake3Path::Portable));
    const auto expected = blake3(data);
    const auto expected_keyed = blake3_keyed(vector_key(), data);
    ASSERT_TRUE(set_blake3_path(GetParam()));
    for (std::size_t piece : pieces) {
      Blake3 plain;
      Blake3 keyed = Blake3::keyed(vector_key());
      for (std::size_t at = 0; at < len; at += piece) {
        const auto part = data.subspan(at, std::min(piece, len - at));
        plain.update(part);
        keyed.update(part);
      }
      EXPECT_EQ(plain.finalize(), expected) << len << " " << piece;
      EXPECT_EQ(keyed.finalize(), expected_keyed) << len << " " << piece;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Blake3PathTest,
                         ::testing::Values(Blake3Path::Portable, Blake3Path::Avx2,
                                           Blake3Path::Avx512),
                         [](const auto& info) {
                           switch (info.param) {
                             case Blake3Path::Portable:
                               return std::string("Portable");
                             case Blake3Path::Avx2:
                               return std::string("Avx2");
                             case Blake3Path::Avx512:
                               return std::string("Avx512");
                           }
                           // Reached only by a value outside the listed cases; the function must
                           // still return a name.
                           return std::string("Unknown");
                         });

// Runs b3sum over a file and returns its hex output, or nothing when the tool is missing.
std::optional<std::string> b3sum(const std::string& args, const std::string& path) {
  // `args` goes to the shell as it is, so it can carry its own quotes and a redirect, as the keyed
  // call does. `path` is put in single quotes and must not contain one.
  std::string command = "b3sum --no-names " + args + " '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::array<char, 512> buffer{};
  std::string out;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  // A nonzero exit gives nothing, which is unequal to any hash, so a failed run fails the
  // comparison instead of passing with partial output.
  if (pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sumOnRandomInputs) {
  VOVERE_REQUIRE_REAL_PEER(std::system("b3sum --version >/dev/null 2>&1") == 0,
                           "b3sum not installed");
  // The process id keeps test runs at the same time from writing each other's files.
  std::string path = ::testing::TempDir() + "blake3_random_" + std::to_string(::getpid());
  std::string key_path = path + ".key";
  // The fixed seed gives the same files and keys on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261219);
  const std::size_t lengths[] = {
      0, 1, 64, 1023, 1024, 1025, 3000, 65536, 65537, 1 << 20, (1 << 20) + 4097};
  for (std::size_t len : lengths) {
    core::Bytes input(len);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    core::ByteArray<32> key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before b3sum opens it. The key file below relies on the same.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(len));
    std::ofstream(key_path, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), 32);

    EXPECT_EQ(b3sum("", path), core::to_hex(blake3(input))) << len;
    // b3sum reads the 32 raw key bytes from standard input, which the redirect supplies, while the
    // data comes from the named file.
    EXPECT_EQ(b3sum("--keyed <'" + key_path + "'", path), core::to_hex(blake3_keyed(key, input)))
        << len;
    EXPECT_EQ(b3sum("--derive-key 'vovere random context'", path),
              core::to_hex(blake3_derive_key("vovere random context", input)))
        << len;
    // 200 bytes is three output blocks and eight bytes more, checked here against another
    // implementation.
    core::Bytes long_out(200);
    Blake3().update(input).finalize(long_out);
    EXPECT_EQ(b3sum("--length 200", path), core::to_hex(long_out)) << len;
  }
  std::remove(path.c_str());
  std::remove(key_path.c_str());
}

}  // namespace
}  // namespace vovere::crypto
