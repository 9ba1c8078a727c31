// Profile capsule: sealing and opening profiles of 1, 64 and 256 MiB against the sum of their
// raw primitives (Argon2id with the capsule parameters, BLAKE3 and XChaCha20-Poly1305 over the
// same bytes), the peak memory of sealing, the trailer-only identity check, and the launch up
// to "supervisor running" against the unlock cost.
#include <sys/mman.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <spdlog/sinks/base_sink.h>

#include "app/capsule.hpp"
#include "core/log.hpp"
#include "crypto/blake3.hpp"
#include "crypto/identity.hpp"
#include "crypto/primitives.hpp"
#include "crypto/random.hpp"
#include "startup/launch.hpp"
#include "startup/supervisor_launcher.hpp"
#include "support/temp_dir.hpp"

namespace vovere::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One large database-like file and 256 small files, `mib` MiB in all.
void make_profile(const fs::path& dir, std::size_t mib) {
  fs::create_directories(dir / "blobs");
  const std::size_t total = mib << 20;
  const std::size_t small = 4096;
  const std::size_t small_count = 256;
  core::Bytes bytes(total - small * small_count);
  crypto::random_bytes(bytes);
  std::ofstream(dir / "vovere.db", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  core::Bytes piece(small);
  for (std::size_t i = 0; i < small_count; ++i) {
    crypto::random_bytes(piece);
    std::ofstream(dir / "blobs" / std::to_string(i), std::ios::binary)
        .write(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
}

void make_exe(const fs::path& exe) {
  core::Bytes image(8 << 20, 0x90);
  std::ofstream(exe, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), image.size());
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

// Peak resident memory is reset so that it measures the sealing alone.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The primitives alone over bytes in memory (room for the tag made before the clock starts).
double reference_seconds(std::size_t bytes) {
  core::Bytes data(bytes + 16);
  crypto::random_bytes(data);
  const auto start = Clock::now();
  crypto::SecretKey key;
  const auto salt = crypto::random_array<32>();
  crypto::argon2id(core::as_bytes(std::string_view("password")), salt, kCapsuleArgon2Params,
                   key.span());
  benchmark::DoNotOptimize(crypto::blake3(core::ByteView(data.data(), bytes)));
  const auto nonce = crypto::random_array<24>();
  crypto::xchacha20poly1305_encrypt(key, nonce, core::ByteView(data.data(), bytes), {},
                                    data.data());
  benchmark::DoNotOptimize(data.data());
  return seconds_since(start);
}

// Reading the capsule's payload back from the executable, as the opening must (from the
// page cache: the file was just written and read).
double read_back_seconds(const fs::path& exe, std::size_t bytes) {
  const auto start = Clock::now();
  std::FILE* file = std::fopen(exe.c_str(), "rbe");
  if (!file) return 0;
  std::setvbuf(file, nullptr, _IONBF, 0);
  const auto size = static_cast<off_t>(fs::file_size(exe));
  const off_t from = size - static_cast<off_t>(bytes + kCapsuleTrailerBytes);
  // Large pages, as the opening asks for.
  auto data = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  const auto page = (reinterpret_cast<std::uintptr_t>(data.get()) + 4095) & ~std::uintptr_t{4095};
  if (bytes > (4u << 20))
    ::madvise(reinterpret_cast<void*>(page),
              reinterpret_cast<std::uintptr_t>(data.get()) + bytes - page, MADV_HUGEPAGE);
  const bool read =
      ::fseeko(file, from, SEEK_SET) == 0 && std::fread(data.get(), 1, bytes, file) == bytes;
  std::fclose(file);
  benchmark::DoNotOptimize(data.get());
  return read ? seconds_since(start) : 0;
}

void BM_CapsuleSealOpen(benchmark::State& state) {
  log::set_filter("off");
  const auto mib = static_cast<std::size_t>(state.range(0));
  testing::TempDir dir;
  const fs::path profile = dir.path / "profile";
  const fs::path exe = dir.path / "vovere";
  make_profile(profile, mib);
  make_exe(exe);
  double seal = 0, open = 0, reference = 0, read_back = 0, peak_ratio = 0;
  for (auto _ : state) {
    const long rss_before = status_kib("VmRSS:");
    reset_peak_rss();
    auto start = Clock::now();
    auto next = seal_profile_to_exe(profile, "password", exe);
    (void)swap_in_sealed_exe(*next, exe);
    seal += seconds_since(start);
    peak_ratio = std::max(peak_ratio, static_cast<double>(status_kib("VmHWM:") - rss_before) /
                                          static_cast<double>(mib << 10));

    start = Clock::now();
    auto opened = open_capsule_in(exe, "password");
    benchmark::DoNotOptimize((*opened)->entries.size());
    open += seconds_since(start);
    reference += reference_seconds(mib << 20);
    if (auto located = locate_capsule(exe); located && *located)
      read_back += read_back_seconds(exe, (*located)->trailer.payload_len);
  }
  const auto turns = static_cast<double>(state.iterations());
  state.counters["seal_s"] = seal / turns;
  state.counters["open_s"] = open / turns;
  state.counters["raw_sum_s"] = reference / turns;
  state.counters["seal_ratio"] = seal / reference;
  state.counters["open_ratio"] = open / reference;
  // The same floor with the payload read back from the page cache, as the opening reads it.
  state.counters["read_back_s"] = read_back / turns;
  state.counters["open_ratio_read"] = open / (reference + read_back);
  state.counters["seal_peak_mem_ratio"] = peak_ratio;
}
// Several turns of each side: the machine's speed drifts between single runs.
// The smoke run seals and opens 1, 4 and 16 MiB.
BENCHMARK(BM_CapsuleSealOpen)
    ->Arg(1)
    ->Arg(bench::smoke_or(64, 4))
    ->Arg(bench::smoke_or(256, 16))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// has_identity on an executable carrying a 256 MiB capsule, against a plain one.
void BM_HasIdentity(benchmark::State& state) {
  log::set_filter("off");
  const bool sealed = state.range(0) != 0;
  testing::TempDir dir;
  const fs::path exe = dir.path / "vovere";
  make_exe(exe);
  if (sealed) {
    core::Bytes payload(256u << 20);
    CapsuleTrailer trailer;
    trailer.payload_len = payload.size();
    auto next = write_sealed_exe(exe, payload, trailer);
    (void)swap_in_sealed_exe(*next, exe);
  }
  startup::ProfileLayout layout;
  layout.exe = exe;
  layout.profile_dir = dir.path / "profile";
  for (auto _ : state) benchmark::DoNotOptimize(layout.has_identity());
  state.SetLabel(sealed ? "256 MiB capsule" : "plain");
}
BENCHMARK(BM_HasIdentity)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Notes when the supervisor's loop logs "supervisor running".
class RunningSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::optional<Clock::time_point> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.reset();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()) == "supervisor running" && !seen_)
      seen_ = Clock::now();
  }
  void flush_() override {}

 private:
  std::optional<Clock::time_point> seen_;
};

// The profile of a real node (its identity seed and database) with `mib` MiB of files beside
// it: one large file and 256 small ones.
void make_node_profile(const fs::path& dir, std::size_t mib) {
  fs::create_directories(dir);
  const std::size_t total = mib << 20;
  const std::size_t small = 4096;
  const std::size_t small_count = 256;
  core::Bytes bytes(total - small * small_count);
  crypto::random_bytes(bytes);
  std::ofstream(dir / "bulk.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  fs::create_directories(dir / "bulk");
  core::Bytes piece(small);
  for (std::size_t i = 0; i < small_count; ++i) {
    crypto::random_bytes(piece);
    std::ofstream(dir / "bulk" / std::to_string(i), std::ios::binary)
        .write(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
}

// Starts the program's own supervisor on `profile` (loopback) and stops it again; false when
// it did not start or stop.
bool run_real_supervisor_once(const std::shared_ptr<startup::ProfileLayout>& layout,
                              startup::SupervisorLauncher& launcher) {
  startup::LaunchDeps deps;
  deps.launcher = &launcher;
  deps.env = [](std::string_view) { return std::optional<std::string>(); };
  deps.runtime_threads = 2;
  auto launched = startup::launch_node(
      layout, layout->profile_dir, *core::SocketAddr::parse("127.0.0.1:0"), std::nullopt,
      startup::IdentitySettings{platform::SecretText("password"), {}}, deps);
  if (!launched) return false;
  launched->state.shutdown();
  return launched->done.wait_until(Clock::now() + std::chrono::seconds(30)) !=
         startup::DoneWait::Deadline;
}

// Launch with an existing profile and capsule up to the real supervisor's "supervisor running"
// on loopback (the program's launcher: connection handler and all seams), against the unlock
// cost: the capsule's and the seed's Argon2id plus BLAKE3 and AEAD over the payload, timed in
// turns with the launches.
void BM_LaunchToNodeReady(benchmark::State& state) {
  log::set_filter("off");
  auto sink = std::make_shared<RunningSink>();
  // Only the marker sink hears the supervisor's logger during the run.
  auto supervisor_log = log::get("vovere::supervisor");
  const auto kept_sinks = supervisor_log->sinks();
  supervisor_log->sinks() = {sink};
  supervisor_log->set_level(spdlog::level::info);
  const auto restore_log = [&] {
    supervisor_log->sinks() = kept_sinks;
    supervisor_log->set_level(spdlog::level::off);
  };
  const auto mib = static_cast<std::size_t>(state.range(0));
  testing::TempDir dir;
  auto layout = std::make_shared<startup::ProfileLayout>();
  layout->exe = dir.path / "vovere";
  layout->profile_dir = dir.path / "profile";
  make_exe(layout->exe);
  make_node_profile(layout->profile_dir, mib);
  const auto launcher = startup::make_supervisor_launcher();
  // A first run creates the node's identity and database, which go into the capsule.
  if (!run_real_supervisor_once(layout, *launcher)) {
    state.SkipWithError("the supervisor did not start on the plain profile");
    restore_log();
    return;
  }
  auto archive = pack_profile(layout->profile_dir);
  auto sealed = seal_profile_capsule("password", std::move(*archive));
  auto next = write_sealed_exe(layout->exe, sealed->payload, sealed->trailer);
  (void)swap_in_sealed_exe(*next, layout->exe);
  const std::size_t payload = sealed->payload.size();
  sealed->payload = core::Bytes();
  const auto unlock_seconds = [payload] {
    const auto start = Clock::now();
    crypto::SecretKey key;
    crypto::argon2id(core::as_bytes(std::string_view("password")), crypto::random_array<32>(),
                     crypto::kSeedArgon2Params, key.span());
    return seconds_since(start) + reference_seconds(payload);
  };
  double launch = 0, unlock = 0;
  for (auto _ : state) {
    fs::remove_all(layout->profile_dir);  // restored from the capsule
    startup::LaunchDeps deps;
    deps.launcher = launcher.get();
    deps.env = [](std::string_view) { return std::optional<std::string>(); };
    deps.runtime_threads = 2;
    sink->clear();
    const auto start = Clock::now();
    auto launched = startup::launch_node(
        layout, layout->profile_dir, *core::SocketAddr::parse("127.0.0.1:0"), std::nullopt,
        startup::IdentitySettings{platform::SecretText("password"), {}}, deps);
    if (!launched) {
      state.SkipWithError(launched.error().display().c_str());
      break;
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    std::optional<Clock::time_point> running;
    while (!(running = sink->seen()) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    launched->state.shutdown();
    const bool stopped = launched->done.wait_until(Clock::now() + std::chrono::seconds(30)) !=
                         startup::DoneWait::Deadline;
    if (!running || !stopped) {
      state.SkipWithError(running ? "the supervisor did not stop" : "no \"supervisor running\"");
      break;
    }
    launch += std::chrono::duration<double>(*running - start).count();
    unlock += unlock_seconds();
  }
  restore_log();
  const auto turns = static_cast<double>(state.iterations());
  state.counters["launch_s"] = launch / turns;
  state.counters["unlock_cost_s"] = unlock / turns;
  state.counters["ratio"] = launch / unlock;
}
BENCHMARK(BM_LaunchToNodeReady)
    ->Arg(1)
    ->Arg(bench::smoke_or(256, 16))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vovere::app
