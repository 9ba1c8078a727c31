/*
 * Takes the place of the real node behind the launcher interface, so tests can start, count and
 * stop it without a network. FakeLauncher::start_supervisor hands the caller a FakeHandles to own
 * and a shutdown closure that reports completion through the DoneSender. The handles write into
 * the launcher's counters by reference, so the launcher has to outlive them. The closure refers to
 * the runtime's context, which must still exist when it is called.
 */
#pragma once
// A stand-in supervisor for start-up tests: it opens the identity seed like the real one,
// writes a database file, posts node events and stops when the shutdown watch is raised
// (or never, when asked).

#include <atomic>
#include <deque>
#include <mutex>

#include "core/log.hpp"
#include "crypto/blake3.hpp"
#include "crypto/identity.hpp"
#include "startup/launch.hpp"
#include "storage/file_io.hpp"

namespace vovere::testing {

struct FakeSupervisorOptions {
  bool never_stops = false;
  std::size_t events = 0;       // node events waiting at the start
  bool fail_start = false;
  bool skip_seed = false;       // no identity seed (saves the key derivation)
};

struct FakeCounters {
  std::atomic<int> starts{0};
  std::atomic<int> connects{0};
  std::atomic<int> loads{0};
  // Guards connected; the atomics above are changed without it.
  std::mutex mutex;
  std::vector<core::SocketAddr> connected;
};

class FakeHandles : public startup::SupervisorHandles {
 public:
  FakeHandles(FakeCounters& counters, core::SocketAddr bind, std::size_t events)
      : counters_(counters), bind_(bind), events_(events) {}
  core::SocketAddr bind_addr() const override { return bind_; }
  std::optional<core::SocketAddr> advertised_addr() const override { return bind_; }
  std::shared_ptr<app::Node> node() const override { return nullptr; }
  void post_connect_to_address(const core::SocketAddr& addr) override {
    ++counters_.connects;
    std::lock_guard lock(counters_.mutex);
    counters_.connected.push_back(addr);
  }
  // One call counts as four loads, so a test that expects a single call compares loads with 4.
  void post_load_commands() override { counters_.loads += 4; }
  std::optional<std::string> try_receive_event() override {
    // A shell drains events on one thread while a test polls events_left on another, so both take
    // the lock.
    std::lock_guard lock(mutex_);
    if (events_ == 0) return std::nullopt;
    --events_;
    return std::string("PeerConnected");
  }
  std::size_t events_left() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  FakeCounters& counters_;
  core::SocketAddr bind_;
  std::mutex mutex_;
  std::size_t events_;
};

class FakeLauncher : public startup::SupervisorLauncher {
 public:
  explicit FakeLauncher(FakeSupervisorOptions options = {}) : options_(options) {}

  std::expected<startup::StartedSupervisor, app::ErrorChain> start_supervisor(startup::SupervisorConfig config,
                                                                              startup::Runtime& runtime,
                                                                              startup::DoneSender done) override {
    // Counted before the failure check, so a refused start counts too, and zero means the launcher
    // was not reached.
    ++counters.starts;
    if (options_.fail_start) return std::unexpected(app::ErrorChain("failed to initialize supervisor", "fake"));
    std::optional<crypto::RecoveryImport> import;
    if (config.identity.import) {
      import = crypto::RecoveryImport{std::string(config.identity.import->user_name.view()),
                                      std::string(config.identity.import->password.view())};
    }
    crypto::Blake3Digest peer{};
    if (!options_.skip_seed) {
      auto seed =
          crypto::unlock_identity_seed(config.data_dir / "identity.seed", config.identity.password.view(), import);
      // A seed that cannot be opened ends the start before the database file is written or any
      // handles exist.
      if (!seed) return std::unexpected(app::ErrorChain("failed to initialize supervisor", seed.error()));
      peer = crypto::blake3(seed->seed);
    }
    log::get("vovere::supervisor")->info("local peer {}", log::kv("peer", core::to_hex(peer)));
    const std::string db = "database of " + core::to_hex(peer);
    (void)storage::write_file_atomically(config.data_dir / "vovere.db", core::as_bytes(db));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Copies of the closure share one flag and one sender, so done is sent at most once.
    auto done_ptr = std::make_shared<startup::DoneSender>(std::move(done));
    const bool never = options_.never_stops;
    asio::io_context& ctx = runtime.context();
    startup::ShutdownSender shutdown = [stop, done_ptr, never, &ctx] {
      // The exchange lets only the first call through. With never set, that call returns as well
      // and nothing is sent, so whoever waits runs into the timeout.
      if (stop->exchange(true) || never) return;
      // Posted so that the message comes from the runtime's context and not from inside the
      // shutdown call.
      asio::post(ctx, [done_ptr] {
        log::get("vovere::supervisor")->info("supervisor shutting down");
        done_ptr->send();
      });
    };
    auto handles = std::make_unique<FakeHandles>(counters, config.listen, options_.events);
    // Not owned: it points at the handles moved out below and is replaced by the next start.
    last_handles = handles.get();
    return startup::StartedSupervisor{std::move(handles), std::move(shutdown)};
  }

  FakeCounters counters;
  FakeHandles* last_handles = nullptr;

 private:
  FakeSupervisorOptions options_;
};

}  // namespace vovere::testing
