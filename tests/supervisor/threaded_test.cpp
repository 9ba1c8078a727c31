// A node on a runtime with several worker threads: commands from other threads, links on
// their own strands, and an orderly shutdown.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/random.hpp"
#include "fixture.hpp"
#include "net/tcp_dialer.hpp"
#include "support/minimal_handler.hpp"

namespace vovere::supervisor::test {
namespace {

using testing::TempDir;

// The test's own thread acts as the event consumer while four workers run the io_context, two
// producers post commands and five dialers connect. Counters shared between threads are atomic.
TEST(ThreadedRuntime, CommandsAndLinksOnWorkerThreadsThenShutdown) {
  TempDir dir;
  asio::io_context io;
  // Keeps io.run() from returning in the workers whenever there is briefly nothing to do.
  auto work = asio::make_work_guard(io);
  WatchSender<bool> shutdown(false);
  auto config = loopback_config(dir.path);
  config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);
  config.shutdown = shutdown.subscribe(io.get_executor());
  SupervisorSeams seams;
  seams.handle_connection = testing::minimal_handler();
  auto made =
      run_task(io, Supervisor::create(io.get_executor(), std::move(config), std::move(seams)));
  ASSERT_TRUE(made) << made.error();
  std::unique_ptr<Supervisor> supervisor = std::move(*made);
  auto events = std::move(*supervisor->event_receiver());
  std::atomic<int> handled{0};
  // Replaces the handler with a counter, so 29 has to be the arm that LoadDirectMessages reaches.
  // It is installed before run() starts and before the workers exist, so nothing can read the arms
  // at the same time.
  supervisor->install_arm(29, [&](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
    ++handled;
    co_return;
  });
  std::atomic<bool> finished{false};
  asio::co_spawn(asio::make_strand(io), supervisor->run(),
                 [&](std::exception_ptr) { finished = true; });
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });

  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // A full queue is retried, not skipped, because the final count must be exactly 2 * 2000 =
        // 4000.
        while (supervisor->command_sender().try_post(SupervisorCommand::LoadDirectMessages{}) ==
               PostResult::Full)
          std::this_thread::yield();
      }
    });
  }

  // Five dialers, each on a strand of its own, run the Hello and stay connected.
  auto tcp = net::tcp_tls_setup();
  ASSERT_TRUE(tcp);
  constexpr int kLinks = 5;
  std::atomic<int> linked{0};
  std::vector<std::shared_ptr<net::LinkReadHalf>> keep;
  std::mutex keep_mutex;
  for (int i = 0; i < kLinks; ++i) {
    // The coroutines hold references to this function's locals, so those must outlive the workers,
    // which are joined at the end.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          auto keys = crypto::derive_identity_keys(crypto::random_array<32>());
          auto link = co_await net::tcp_connect_tls(*tcp, supervisor->bind_addr());
          if (!link) co_return;
          auto start = crypto::handshake_initiate(keys.signing_key, keys.encryption_secret,
                                                  keys.encryption_public, tcp->certificate_hash);
          net::PeerMessage hello =
              net::PeerMessage::Hello{testing::hello_payload(start.binding, keys.peer_id())};
          if (!co_await net::tcp_send_message(link->link, hello)) co_return;
          auto halves = net::split_tls_stream(std::move(link->link));
          auto ack = co_await net::recv_message(halves.first);
          if (!ack) co_return;
          {
            std::lock_guard lock(keep_mutex);
            // Without this the read half would be destroyed when the coroutine ends. The lock is
            // needed because the dialers' strands can run on different workers.
            keep.push_back(std::make_shared<net::LinkReadHalf>(std::move(halves.first)));
          }
          ++linked;
        },
        asio::detached);
  }

  int connected = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Waits for both goals at once, with a 30 second limit so that a lost command or link fails the
  // checks below instead of hanging here.
  while ((connected < kLinks || handled.load() < 2 * kPerThread) &&
         std::chrono::steady_clock::now() < end) {
    while (auto event = events.try_receive()) {
      if (event->is<NodeEvent::PeerConnected>()) ++connected;
    }
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(connected, kLinks);
  EXPECT_EQ(linked.load(), kLinks);
  EXPECT_EQ(handled.load(), 2 * kPerThread);
  EXPECT_EQ(supervisor->shared()->with([](SupervisorShared& s) { return s.connections.size(); }),
            static_cast<std::size_t>(kLinks));

  shutdown.send(true);
  const auto stop_end = std::chrono::steady_clock::now() + 3s;
  while (!finished.load() && std::chrono::steady_clock::now() < stop_end)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished.load());
  // The work guard is still alive, so the workers would not return without this.
  io.stop();
  for (auto& t : workers) t.join();
  {
    std::lock_guard lock(keep_mutex);
    // Links and supervisor are released only after the workers are joined, when no handler can
    // still be using them, and while the io_context still exists.
    keep.clear();
  }
  supervisor.reset();
}

}  // namespace
}  // namespace vovere::supervisor::test
