// Sealed boxes against bare libsodium XChaCha20-Poly1305, BLAKE3 against b3sum on one
// thread, the Argon2id cost of unlocking the seed, and the chain steps of the ratchets.
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "crypto/blake3.hpp"
#include "crypto/channel_ratchet.hpp"
#include "crypto/identity.hpp"
#include "crypto/peer_session.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed_box.hpp"

namespace vovere::crypto {
namespace {

// Times the cryptographic calls of this library, several of them next to a reference that does the
// same work. Keys, plaintext and the boxes to be opened are made before the timed loops, so that
// only the operation counts. Raw and wrapped encryption use this same label as associated data and
// both count plaintext bytes, which keeps their rates comparable. The BLAKE3 runs share one random
// input and switch a shared code path, which they put back after their loops. The ratchet and
// session runs carry state from one pass into the next.
const std::string kLabel = "vovere-event-journal-v1";

void BM_RawXChaCha20Poly1305(benchmark::State& state) {
  // The calls below go straight to libsodium, which must be initialised before use.
  ensure_sodium();
  auto key = random_array<32>();
  auto nonce = random_array<24>();
  core::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  // Poly1305 adds a 16-byte tag to the ciphertext, so a 64-byte message needs 80 bytes here.
  core::Bytes out(plain.size() + 16);
  for (auto _ : state) {
    // One nonce and one output buffer serve all passes, so this figure holds neither nonce
    // generation nor allocation.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data(), plain.size(),
                                               reinterpret_cast<const std::uint8_t*>(kLabel.data()),
                                               kLabel.size(), nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawXChaCha20Poly1305)->Arg(64)->Arg(16 << 10)->Arg(256 << 10);

void BM_RawXChaCha20Poly1305Decrypt(benchmark::State& state) {
  ensure_sodium();
  auto key = random_array<32>();
  auto nonce = random_array<24>();
  core::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  core::Bytes sealed(plain.size() + 16);
  auto aad = reinterpret_cast<const std::uint8_t*>(kLabel.data());
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(),
                                             aad, kLabel.size(), nullptr, nonce.data(), key.data());
  for (auto _ : state) {
    // Decryption writes back the same plaintext that was sealed, so the buffer holds equal content
    // in every pass.
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr,
                                                        sealed.data(), sealed.size(), aad,
                                                        kLabel.size(), nonce.data(), key.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawXChaCha20Poly1305Decrypt)->Arg(64)->Arg(16 << 10)->Arg(256 << 10);

void BM_SealWithLabel(benchmark::State& state) {
  auto key = random_array<32>();
  core::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    // The box is a new object in each pass, so making and freeing it is part of the time, unlike
    // in the raw run with its single buffer.
    auto sealed = seal_with_label(key, plain, kLabel);
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealWithLabel)->Arg(64)->Arg(16 << 10)->Arg(256 << 10);

void BM_OpenWithLabel(benchmark::State& state) {
  auto key = random_array<32>();
  core::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  auto sealed = seal_with_label(key, plain, kLabel).value();
  for (auto _ : state) {
    auto opened = open_with_label(key, sealed, kLabel);
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenWithLabel)->Arg(64)->Arg(16 << 10)->Arg(256 << 10);

// Raw encryption and seal_with_label (then raw decryption and open_with_label) in turns in
// one loop, so that both see the same machine load; the counters are our throughput over
// the raw one. Each result is freed (and timed) before the next is made.
void BM_SealOpenOverRawRatio(benchmark::State& state) {
  ensure_sodium();
  auto key = random_array<32>();
  auto nonce = random_array<24>();
  auto aad = reinterpret_cast<const std::uint8_t*>(kLabel.data());
  core::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  core::Bytes out(plain.size() + 16);
  auto sealed = seal_with_label(key, plain, kLabel).value();
  using Clock = std::chrono::steady_clock;
  // The braces matter: a default-initialised duration has no defined value, and these are summed
  // with += from zero.
  Clock::duration raw_seal{}, ours_seal{}, raw_open{}, ours_open{};
  for (auto _ : state) {
    // Five time stamps bound four adjacent spans: the end of one step is the start of the next, so
    // freeing a result falls in the span that made it.
    auto t0 = Clock::now();
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data(), plain.size(), aad,
                                               kLabel.size(), nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
    auto t1 = Clock::now();
    {
      auto box = seal_with_label(key, plain, kLabel);
      benchmark::DoNotOptimize(box->data());
    }
    auto t2 = Clock::now();
    // A box is laid out as a 24-byte nonce, then ciphertext and tag. For 64 bytes of plaintext it
    // has 24 + 64 + 16 = 104 bytes, of which the last 80 go in as ciphertext. A change to that
    // layout must be followed here.
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr,
                                                        sealed.data() + 24, sealed.size() - 24, aad,
                                                        kLabel.size(), sealed.data(), key.data());
    benchmark::DoNotOptimize(rc);
    auto t3 = Clock::now();
    {
      auto opened = open_with_label(key, sealed, kLabel);
      benchmark::DoNotOptimize(opened->data());
    }
    auto t4 = Clock::now();
    raw_seal += t1 - t0;
    ours_seal += t2 - t1;
    raw_open += t3 - t2;
    ours_open += t4 - t3;
  }
  // Throughput is the inverse of time, so raw time goes on top: 9 ms raw against 10 ms for ours
  // gives 0.9, or 90% of the raw speed.
  state.counters["seal_over_raw"] =
      static_cast<double>(raw_seal.count()) / static_cast<double>(ours_seal.count());
  state.counters["open_over_raw"] =
      static_cast<double>(raw_open.count()) / static_cast<double>(ours_open.count());
}
BENCHMARK(BM_SealOpenOverRawRatio)->Arg(64)->Arg(16 << 10)->Arg(256 << 10);

constexpr std::size_t kBlake3FileBytes = 64 << 20;

const core::Bytes& blake3_input() {
  // The static is filled once, on the first call, and then shared. Callers fetch it before their
  // loop, which keeps the 64 MiB random fill out of the measured time.
  static const core::Bytes input = [] {
    core::Bytes bytes(kBlake3FileBytes);
    random_bytes(bytes);
    return bytes;
  }();
  return input;
}

// Argument: the code path (0 portable, 1 AVX2, 2 AVX-512).
bool force_blake3_path(benchmark::State& state) {
  // The cast ties the benchmark argument to the enumerator values, so renumbering Blake3Path would
  // change which path a run reports.
  const auto path = static_cast<Blake3Path>(state.range(0));
  if (set_blake3_path(path)) return true;
  state.SkipWithError("processor lacks this path");
  return false;
}

void BM_Blake3_64MiB(benchmark::State& state) {
  const auto& input = blake3_input();
  // The path must be read before it is forced, or the restore after the loop would put back the
  // forced one and later benchmarks would run on it.
  const Blake3Path saved = blake3_path();
  if (!force_blake3_path(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(blake3(input));
  set_blake3_path(saved);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlake3FileBytes));
}
BENCHMARK(BM_Blake3_64MiB)->ArgName("path")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// This implementation and `b3sum --num-threads 1` over the same 64 MiB (written to a file), in
// turns within each iteration; ours_over_b3sum is b3sum's time over ours (above 1: ours is
// faster). b3sum's time is without its process start: each turn also runs it over an empty
// file, and that time is taken off. The iteration time is ours.
void BM_Blake3AgainstB3sum_64MiB(benchmark::State& state) {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("b3sum not installed");
    return;
  }
  const Blake3Path saved = blake3_path();
  if (!force_blake3_path(state)) return;
  const auto& input = blake3_input();
  // The process id keeps two benchmark processes running at once from writing to the same file.
  std::string path = "/tmp/vovere_b3sum_bench_" + std::to_string(::getpid());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()),
             static_cast<std::streamsize>(input.size()));
  const std::string empty = path + "_empty";
  // Opening the stream is what creates the empty file; nothing is written to it.
  std::ofstream(empty, std::ios::binary).flush();
  std::string command = "b3sum --num-threads 1 --no-mmap '" + path + "' >/dev/null";
  const std::string start_only = "b3sum --num-threads 1 --no-mmap '" + empty + "' >/dev/null";
  std::system(command.c_str());  // warm the page cache
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double> ours{0}, theirs{0}, starts{0};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(blake3(input));
    const auto t1 = Clock::now();
    if (std::system(start_only.c_str()) != 0) state.SkipWithError("b3sum failed");
    const auto t2 = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("b3sum failed");
    const auto t3 = Clock::now();
    ours += t1 - t0;
    starts += t2 - t1;
    // If the run on the empty file takes 3 ms and the full one 43 ms, 40 ms are counted for
    // hashing.
    theirs += (t3 - t2) - (t2 - t1);
    // Only our hash is reported as the iteration time; this value is used because the benchmark is
    // registered with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  std::remove(path.c_str());
  std::remove(empty.c_str());
  set_blake3_path(saved);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlake3FileBytes));
  // A run skipped before its first pass has no iterations, and the averages would divide by zero.
  if (state.iterations() > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = 1e3 * ours.count() / n;
    state.counters["b3sum_ms"] = 1e3 * theirs.count() / n;
    state.counters["b3sum_start_ms"] = 1e3 * starts.count() / n;
    // This is a ratio of totals, not a mean of per-pass ratios: 800 ms against 400 ms over all
    // passes gives 2.
    state.counters["ours_over_b3sum"] = theirs.count() / ours.count();
  }
}
// Each pass starts b3sum twice, so 20 fixed passes mean 40 timed process starts for each path.
BENCHMARK(BM_Blake3AgainstB3sum_64MiB)
    ->ArgName("path")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_Argon2idSeedUnlock(benchmark::State& state) {
  auto salt = random_array<32>();
  // Argon2id is slow by design, so a handful of passes is enough for a steady figure.
  for (auto _ : state) benchmark::DoNotOptimize(seed_encryption_key("a password", salt));
}
BENCHMARK(BM_Argon2idSeedUnlock)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RatchetChainStep(benchmark::State& state) {
  SecretKey chain(random_array<32>());
  // Each step takes the key made by the previous one, so the steps form a true chain and cannot be
  // computed apart from each other.
  for (auto _ : state) chain = ratchet_chain_step(chain).next_chain_key;
  benchmark::DoNotOptimize(chain.data());
}
BENCHMARK(BM_RatchetChainStep);

void BM_PeerSessionSealOpen(benchmark::State& state) {
  core::PeerId a = random_array<32>(), b = random_array<32>();
  auto rekey = random_array<32>();
  PeerSessions left(a), right(b);
  // Each side names the other's id and both pass the same rekey bytes, so that what one seals the
  // other can open. The pointers are not freed here, and left and right stay alive through the
  // loop.
  auto* sender = left.ensure(b, rekey, 0).value();
  auto* receiver = right.ensure(a, rekey, 0).value();
  core::Bytes text(200, 'x');
  for (auto _ : state) {
    // Each message is opened right after it is sealed, so the two sides advance in step and late
    // or reordered messages are not measured. Generation, counter and nonce travel with the
    // ciphertext because open needs them.
    auto m = sender->seal(text).value();
    benchmark::DoNotOptimize(receiver->open(m.generation, m.counter, m.nonce, m.ciphertext));
  }
}
BENCHMARK(BM_PeerSessionSealOpen);

}  // namespace
}  // namespace vovere::crypto
