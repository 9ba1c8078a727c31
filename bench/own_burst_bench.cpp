// A burst of own channel messages: `burst` SendChannelMessage commands posted back to back to
// a node linked to 1 or 8 peers over loopback TCP+TLS (the node running the test fixture's
// minimal handler, the peers reading on a thread of their own), until the last peer read the
// last message; beside its floor in turns in the same run: for each message one archive row
// committed on a kept connection, then the message handed to every link's queue (the own copy
// stored before its copies leave, as the arm does). Counters: the ratio of each round's times
// (median, min, max), and both sides per message. Goal: at most 1.5x.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/node.hpp"
#include "crypto/random.hpp"
#include "net/framing.hpp"
#include "net/tcp_dialer.hpp"
#include "running_node.hpp"
#include "storage/archive_updates.hpp"
#include "supervisor/kept_database.hpp"
#include "supervisor/supervisor.hpp"
#include "support/channel_message.hpp"
#include "support/minimal_handler.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vovere;
using namespace vovere::supervisor;
using Steady = std::chrono::steady_clock;

bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct PeerThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~PeerThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// A peer that declares the hub, then counts the channel messages it reads.
asio::awaitable<void> reading_peer(net::TcpTlsConfigs tls, core::SocketAddr node, core::Id32 hub,
                                   std::shared_ptr<std::atomic<std::uint64_t>> read,
                                   std::shared_ptr<std::atomic<int>> greeted) {
  auto keys = crypto::derive_identity_keys(crypto::random_array<32>());
  auto link = co_await net::tcp_connect_tls(tls, node);
  if (!link) co_return;
  // Named before the co_await: g++ 12 cannot keep an initializer list's array in the frame.
  std::vector<core::Id32> hubs;
  hubs.push_back(hub);
  auto halves = co_await vovere::testing::dial_minimal_hello(std::move(*link), keys, tls.certificate_hash,
                                                                std::move(hubs));
  if (!halves) co_return;
  greeted->fetch_add(1);
  for (;;) {
    auto message = co_await net::recv_message(halves->first);
    if (!message) co_return;
    if (message->is<net::PeerMessage::ChannelMessage>()) read->fetch_add(1, std::memory_order_release);
  }
}

void BM_OwnChannelMessageBurst(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const auto burst = static_cast<std::size_t>(state.range(1));
  constexpr int kRounds = 30;
  auto record = std::make_shared<vovere::testing::HandlerRecord>();
  SupervisorSeams seams;
  seams.handle_connection = vovere::testing::minimal_handler(record);
  vovere::bench::RunningNode node(std::move(seams));
  auto& app = *node.supervisor->node();
  const auto hub = app.create_hub("Bench").value();
  const auto channel = app.create_channel(hub, "general", hub_rules::ChannelType::Text).value().first;
  const std::string text(200, 'm');
  std::vector<net::PeerMessage::ChannelMessage> messages;
  for (std::size_t i = 0; i < (kRounds + 1) * burst; ++i) {
    const auto fields =
        app.seal_channel_message(hub, channel, crypto::random_array<32>(),
                                 core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            .value();
    messages.push_back(vovere::testing::channel_message_of(fields));
  }
  // The floor's archive: a database of its own, written as the arm writes its own copy.
  vovere::testing::TempDir floor_dir;
  KeptDatabase floor_archive(floor_dir.path / "vovere.db");
  const storage::StorageKey floor_key = crypto::random_array<32>();

  const auto tls = net::tcp_tls_setup().value();
  auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto greeted = std::make_shared<std::atomic<int>>(0);
  PeerThread peer_thread;
  for (int i = 0; i < peers; ++i)
    asio::co_spawn(peer_thread.io, reading_peer(tls, node.supervisor->bind_addr(), hub, read, greeted),
                   asio::detached);
  const auto hub_peers = [&] {
    return node.supervisor->shared()->with(
        [&](SupervisorShared& s) { return s.hub_peers.peers(events::PeerScope::hub(hub)).size(); });
  };
  if (!spin_until([&] { return hub_peers() == static_cast<std::size_t>(peers); })) {
    state.SkipWithError("the peers did not link");
    return;
  }
  std::vector<ChannelSender<net::PeerMessage>> queues;
  node.supervisor->shared()->with([&](SupervisorShared& s) {
    for (const auto& [peer, entry] : s.connections) queues.push_back(entry.sender);
  });

  std::uint64_t expected = 0;
  std::size_t next = 0;
  const auto wait_read = [&] {
    return spin_until([&] { return read->load(std::memory_order_acquire) >= expected; });
  };
  // The arm's burst: every post back to back.
  const auto arm_burst = [&]() -> double {
    expected += burst * static_cast<std::uint64_t>(peers);
    const auto t0 = Steady::now();
    for (std::size_t i = 0; i < burst; ++i)
      node.post(SupervisorCommand::SendChannelMessage{std::move(messages[next++])});
    if (!wait_read()) return -1;
    return std::chrono::duration<double>(Steady::now() - t0).count();
  };
  // The floor's: each message's own row committed, then the message on every link's queue.
  std::uint64_t floor_id = 0;
  const auto floor_burst = [&]() -> double {
    expected += burst * static_cast<std::uint64_t>(peers);
    const auto t0 = Steady::now();
    for (std::size_t i = 0; i < burst; ++i) {
      const auto& m = messages[(kRounds * burst + (floor_id++ % burst))];
      core::Id32 row{};
      for (int b = 0; b < 8; ++b) row[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(floor_id >> (8 * b));
      auto stored = floor_archive.run([&](storage::Database& db) -> std::string {
        auto added = storage::archive_insert_if_absent(db, floor_key, row, m.hub_id, m.channel_id, m.sender, "me", 1,
                                                       text);
        return added ? std::string() : added.error().full_text();
      });
      if (!stored || !stored->empty()) return -1;
      const net::PeerMessage copy(m);
      for (const auto& queue : queues)
        while (queue.try_send(copy) == PostResult::Full) std::this_thread::yield();
    }
    if (!wait_read()) return -1;
    return std::chrono::duration<double>(Steady::now() - t0).count();
  };

  std::vector<double> ratios;
  double arm_total = 0, floor_total = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const double a = arm_burst();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const double f = floor_burst();
      if (a < 0 || f < 0) {
        state.SkipWithError("a burst was not read");
        break;
      }
      arm_total += a;
      floor_total += f;
      ratios.push_back(a / f);
    }
    state.SetIterationTime(arm_total);
  }
  queues.clear();
  {
    std::lock_guard lock(record->mutex);
    record->writers.clear();
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const double per = static_cast<double>(ratios.size() * burst);
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  state.counters["arm_us_per_message"] = arm_total * 1e6 / per;
  state.counters["floor_us_per_message"] = floor_total * 1e6 / per;
}
BENCHMARK(BM_OwnChannelMessageBurst)
    ->ArgNames({"peers", "burst"})
    ->ArgsProduct({{1, 8}, {16, 64}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
