// The command arms under load, each beside its floor in the same run:
// - a new channel message from SendChannelMessage to 1, 8 and 32 peers over loopback TCP+TLS
//   links (the peers, members of the hub, reading on a thread of their own, the node running
//   the program's connection handler), until the last peer read it, beside the same
//   message handed to the same links' queues, whose writers write it with
//   tcp_send_message_split (floor 1), and beside
//   one committed archive write on a kept connection followed by that write (floor 2: the arm
//   stores its own copy before the first copy leaves; arm_done_us: until the arm ended). With
//   idle_us, every post or first write comes that long after the previous one, so both start
//   from a node idle for as long (without it, the arm's node has idled through its archive
//   write, the floor's not at all);
// - the caller's cost of queuing a step on the archive's queue, and the own copy's open;
// - SendVoiceFrame (80 bytes) to 1, 4 and 16 participants, beside the per-participant key
//   derivation and seal alone;
// - the latency of a command posted behind a JoinHub whose direct race takes 4 s, beside the
//   same command on an idle loop.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/node.hpp"
#include "core/log.hpp"
#include "crypto/media_keys.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed_box.hpp"
#include "net/framing.hpp"
#include "net/runtime.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/tls_stream.hpp"
#include "peer/connection.hpp"
#include "running_node.hpp"
#include "storage/archive_updates.hpp"
#include "storage/db.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/kept_database.hpp"
#include "supervisor/supervisor.hpp"
#include "support/channel_message.hpp"
#include "support/minimal_handler.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vovere;
using namespace vovere::supervisor;
using Steady = std::chrono::steady_clock;

// False when `done` did not come within `limit`: a benchmark that waits in vain fails
// instead of hanging.
bool spin_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

// One io_context on a thread of its own.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  ~IoThread() { stop(); }
};

using vovere::bench::RunningNode;

// Threads of the node's io_context in the channel benchmark.
constexpr unsigned kProgramThreads = 1;

// Rows of the channel archive, read over a connection of its own.
std::int64_t archived_rows(const std::filesystem::path& db_path) {
  auto db = storage::open_database(db_path);
  if (!db) return -1;
  auto count = db->prepare("SELECT COUNT(*) FROM channel_archive_messages");
  if (!count || !count->step().value_or(false)) return -1;
  return count->column_i64(0).value_or(-1);
}

// ---- a channel message to n peers ----

// A TCP+TLS dial from `source` (port chosen by the system): the node keeps at most 16
// identified links from one address, so many peers dial from loopback addresses of their own.
asio::awaitable<std::optional<net::EstablishedLink>> dial_from(const net::TcpTlsConfigs& tls,
                                                               asio::ip::address_v4 source,
                                                               core::SocketAddr node) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec) socket.bind(asio::ip::tcp::endpoint(source, 0), ec);
  if (ec) co_return std::nullopt;
  auto [connected] = co_await socket.async_connect(net::to_tcp_endpoint(node), net::use_tuple);
  if (connected) co_return std::nullopt;
  net::tls_detail::set_tcp_no_delay(socket);
  auto session = co_await net::tls_connect_stream(std::move(socket), *tls.client);
  if (!session) co_return std::nullopt;
  co_return net::EstablishedLink{net::PeerLink::tls(std::move(session->stream), node),
                                 session->peer_certificate_hash};
}

// A dialer with `keys` that declares the hub and counts the channel messages it reads.
asio::awaitable<void> run_peer(net::TcpTlsConfigs tls, asio::ip::address_v4 source,
                               core::SocketAddr node, core::Id32 hub, crypto::IdentityKeys keys,
                               std::shared_ptr<std::atomic<std::uint64_t>> received,
                               std::shared_ptr<std::atomic<int>> linked) {
  auto link = co_await dial_from(tls, source, node);
  if (!link) co_return;
  auto start = crypto::handshake_initiate(keys.signing_key, keys.encryption_secret,
                                          keys.encryption_public, tls.certificate_hash);
  net::PeerMessage hello =
      net::PeerMessage::Hello{vovere::testing::hello_payload(start.binding, keys.peer_id(), {hub})};
  if (!co_await net::tcp_send_message(link->link, hello)) co_return;
  auto halves = net::split_tls_stream(std::move(link->link));
  if (!co_await net::recv_message(halves.first)) co_return;
  linked->fetch_add(1);
  for (;;) {
    auto message = co_await net::recv_message(halves.first);
    if (!message) co_return;
    if (message->is<net::PeerMessage::ChannelMessage>())
      received->fetch_add(1, std::memory_order_release);
  }
}

void BM_ChannelMessageToPeers(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const bool through_arm = state.range(1) == 0;
  const bool stored_first = state.range(1) == 2;
  // Floor 2's archive, a database of its own written as the arm's own copy is.
  vovere::testing::TempDir floor_dir;
  KeptDatabase floor_archive(floor_dir.path / "vovere.db");
  const storage::StorageKey floor_key = crypto::random_array<32>();
  const auto idle = std::chrono::microseconds(state.range(2));
  SupervisorSeams seams;
  peer::HandlerSettings settings;
  settings.idle = std::chrono::minutes(10);  // the peers only read
  seams.handle_connection = peer::make_connection_handler(settings);
  // A marker command served after the channel message's arm has finished (archive row and all).
  auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
  RunningNode node(
      std::move(seams),
      [served](Supervisor& s) {
        const SupervisorCommand marker = SupervisorCommand::LoadDirectMessages{};
        s.install_arm(marker.tag(),
                      [served](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
                        served->fetch_add(1, std::memory_order_release);
                        co_return;
                      });
      },
      {}, kProgramThreads);
  auto& node_ref = *node.supervisor->node();
  const auto hub = node_ref.create_hub("Bench").value();
  const auto channel =
      node_ref.create_channel(hub, "general", hub_rules::ChannelType::Text).value().first;
  // The peers are members: the handler counts a peer as the hub's only then.
  std::vector<crypto::IdentityKeys> peer_keys;
  for (int i = 0; i < peers; ++i) {
    peer_keys.push_back(crypto::derive_identity_keys(crypto::random_array<32>()));
    core::Id32 invite{};
    invite[0] = 0x5e;
    invite[1] = static_cast<std::uint8_t>(i);
    (void)node_ref.create_invite(hub, invite, std::nullopt, std::nullopt);
    (void)node_ref.accept_invite(hub, invite, peer_keys.back().peer_id());
  }
  // Admission far out of reach: the benchmark measures the work, not the limits.
  node.supervisor->shared()->with([](SupervisorShared& s) {
    RateLimiterSettings wide;
    wide.general_rate = wide.media_rate = 1e9;
    wide.general_burst = wide.media_burst = 1u << 30;
    s.admission.limiters = PeerRateLimiters(wide);
  });
  // A new message every iteration, as the window posts them: each is opened, archived and
  // cached as a first send is (a re-sent id skips the archive row).
  const std::string text(200, 'm');
  const auto count = static_cast<std::size_t>(state.max_iterations);
  std::vector<net::PeerMessage::ChannelMessage> messages;
  messages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    core::Id32 message_id = crypto::random_array<32>();
    const auto fields =
        node_ref
            .seal_channel_message(
                hub, channel, message_id,
                core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            .value();
    messages.push_back(vovere::testing::channel_message_of(fields));
  }

  auto tls = net::tcp_tls_setup().value();
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto linked = std::make_shared<std::atomic<int>>(0);
  // The peers read on a thread of their own, as a real peer would.
  IoThread peer_thread;
  // Eight dials at a time: the node refuses a source's handshakes beyond 16 in flight.
  constexpr int kDialsAtOnce = 8;
  for (int i = 0; i < peers; ++i) {
    if (i >= kDialsAtOnce && !spin_until([&] { return linked->load() > i - kDialsAtOnce; })) break;
    // Sixteen peers to a source address, as the node allows.
    const asio::ip::address_v4 source(
        asio::ip::address_v4::bytes_type{127, 0, 0, static_cast<unsigned char>(2 + i / 16)});
    asio::co_spawn(peer_thread.io,
                   run_peer(tls, source, node.supervisor->bind_addr(), hub,
                            peer_keys[static_cast<std::size_t>(i)], received, linked),
                   asio::detached);
  }
  const bool all_linked = spin_until([&] {
    return linked->load() == peers && node.supervisor->shared()->with([&](SupervisorShared& s) {
      return s.hub_peers.peers(events::PeerScope::hub(hub)).size() >=
                 static_cast<std::size_t>(peers) &&
             s.connections.size() == static_cast<std::size_t>(peers);
    });
  });
  if (!all_linked) {
    const auto hub_peers = node.supervisor->shared()->with(
        [&](SupervisorShared& s) { return s.hub_peers.peers(events::PeerScope::hub(hub)).size(); });
    const auto connections =
        node.supervisor->shared()->with([](SupervisorShared& s) { return s.connections.size(); });
    const auto why =
        fmt::format("the peers did not all link ({} answered, {} connections, {} hub peers)",
                    linked->load(), connections, hub_peers);
    state.SkipWithError(why.c_str());
    return;
  }

  // The links' queues, which their writers drain.
  std::vector<ChannelSender<net::PeerMessage>> queues;
  node.supervisor->shared()->with([&](SupervisorShared& s) {
    for (const auto& [peer, entry] : s.connections) queues.push_back(entry.sender);
  });

  // Timed: from the post (or the first write) until the last peer has read the message. The
  // node is idle at every post: after the peers read it, the bench waits for the arm's end.
  std::uint64_t expected = 0;
  std::uint64_t markers = 0;
  std::size_t next = 0;
  double arm_seconds = 0;
  auto previous = Steady::now();
  for (auto _ : state) {
    const auto due = previous + idle;
    spin_until([&] { return Steady::now() >= due; });
    expected += static_cast<std::uint64_t>(peers);
    auto& message = messages[next++];
    const auto start = Steady::now();
    previous = start;
    if (through_arm) {
      node.post(SupervisorCommand::SendChannelMessage{std::move(message)});
    } else {
      if (stored_first) {
        const auto& m = message;
        auto stored = floor_archive.run([&](storage::Database& db) -> std::string {
          auto added = storage::archive_insert_if_absent(db, floor_key, m.message_id, m.hub_id,
                                                         m.channel_id, m.sender, "me", 1, text);
          return added ? std::string() : added.error().full_text();
        });
        if (!stored || !stored->empty()) state.SkipWithError("floor archive write failed");
      }
      // Through each link's queue: its writer is the link's one writer (a second coroutine
      // writing beside it could interleave its frame with the node's own messages).
      const net::PeerMessage encoded(std::move(message));
      for (const auto& queue : queues)
        if (queue.try_send(encoded) != PostResult::Posted)
          state.SkipWithError("a link's queue refused the message");
    }
    if (!spin_until([&] { return received->load(std::memory_order_acquire) >= expected; })) {
      state.SkipWithError("a peer did not read the message");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
    if (through_arm) {
      node.post(SupervisorCommand::LoadDirectMessages{});
      ++markers;
      if (!spin_until([&] { return served->load(std::memory_order_acquire) >= markers; })) {
        state.SkipWithError("the arm did not end");
        break;
      }
      arm_seconds += std::chrono::duration<double>(Steady::now() - start).count();
    }
  }
  if (through_arm && !state.error_occurred()) {
    // Until the arm's end, its own archive row written.
    state.counters["arm_done_us"] = arm_seconds * 1e6 / static_cast<double>(state.iterations());
    // Every message was a new one: the node archived each.
    if (archived_rows(node.supervisor->database().path()) !=
        static_cast<std::int64_t>(state.iterations()))
      state.SkipWithError("messages were not archived");
  }
  queues.clear();
  // Seconds per recipient.
  state.counters["per_recipient"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * peers,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChannelMessageToPeers)
    ->ArgNames({"peers", "floor", "idle_us"})
    ->ArgsProduct({{1, 8, 32}, {0, 1, 2}, {0, 3000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- the steps of one channel message, apart ----

// The caller's side of queuing a step on the archive's queue: an empty step, the worker idle
// for `idle_us` since its last one (the step itself is awaited outside the timing). This is
// what the arm spends on the queue before its first send.
void BM_KeptDatabaseQueueCall(benchmark::State& state) {
  const auto idle = std::chrono::microseconds(state.range(0));
  log::set_filter("off");
  vovere::testing::TempDir dir;
  KeptDatabase kept(dir.path / "vovere.db");
  auto empty = [](storage::Database&) { return std::string(); };
  (void)kept.run(empty);  // the connection opened
  asio::io_context io;
  // The result arrives from the worker: the context waits for it instead of running out of work.
  auto work = asio::make_work_guard(io);
  for (auto _ : state) {
    const auto due = Steady::now() + idle;
    spin_until([&] { return Steady::now() >= due; });
    const auto start = Steady::now();
    auto queued = kept.queue(io.get_executor(), empty);
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await queued.result();
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
  }
}
BENCHMARK(BM_KeptDatabaseQueueCall)
    ->ArgName("idle_us")
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The own copy's open in the arm's archive step (the signature check, then the channel
// ratchet's open), beside the signature check alone: work every new message costs the
// archive's worker, beside the sends.
void BM_OwnChannelMessageOpen(benchmark::State& state) {
  const bool verify_only = state.range(0) == 1;
  RunningNode node;
  auto& node_ref = *node.supervisor->node();
  const auto hub = node_ref.create_hub("Bench").value();
  const auto channel =
      node_ref.create_channel(hub, "general", hub_rules::ChannelType::Text).value().first;
  const std::string text(200, 'm');
  const auto text_view =
      core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) {
    // Each message a new one, sealed in order, as the window posts them.
    const auto fields =
        node_ref.seal_channel_message(hub, channel, crypto::random_array<32>(), text_view).value();
    const auto start = Steady::now();
    bool opened = false;
    if (verify_only)
      opened = app::Node::verify_channel_message(fields).has_value();
    else
      opened = node_ref.open_channel_message(fields).has_value();
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
    if (!opened) {
      state.SkipWithError("the own message did not open");
      break;
    }
  }
}
BENCHMARK(BM_OwnChannelMessageOpen)
    ->ArgName("verify_only")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- a voice frame to n participants ----

crypto::SecretKey random_key() {
  return crypto::SecretKey(crypto::random_array<32>());
}

void BM_SendVoiceFrame(benchmark::State& state) {
  const int participants = static_cast<int>(state.range(0));
  asio::io_context io;
  vovere::testing::TempDir dir;
  log::set_filter("off");
  SupervisorConfig config;
  config.data_dir = dir.path;
  config.identity_password = "bench";
  config.listen_addr = core::SocketAddr::v4({127, 0, 0, 1}, 0);
  config.settings.lan_port = 0;
  config.settings.env = [](std::string_view) { return std::optional<std::string>(); };
  std::unique_ptr<Supervisor> supervisor;
  bool made = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto created = co_await Supervisor::create(io.get_executor(), std::move(config));
        if (created) supervisor = std::move(*created);
        made = true;
      },
      asio::detached);
  while (!made) io.run_one();
  core::Id32 hub{}, channel{};
  hub.fill(1);
  channel.fill(2);
  const auto target = crypto::VoiceTarget::hub_channel(hub, channel);
  // Each participant is linked directly, with its link's media root and a queue the bench
  // empties after every frame.
  std::vector<ChannelReceiver<net::PeerMessage>> queues;
  for (int i = 0; i < participants; ++i) {
    PeerId peer{};
    peer.fill(static_cast<std::uint8_t>(0x10 + i));
    auto [tx, rx] = make_channel<net::PeerMessage>(io.get_executor(), 64);
    queues.push_back(std::move(rx));
    supervisor->shared()->with([&](SupervisorShared& s) {
      const std::uint64_t link = 100 + i;
      s.register_connection(peer, link, tx);
      s.direct.peer_links[peer] = link;
      s.media_roots.link_media_roots.emplace(link, random_key());
      s.hub_peers.insert(peer, events::PeerScope::hub(hub));
      (void)s.calls.record_call_join(target, peer);
    });
  }
  crypto::StreamId stream{};
  stream.fill(3);
  const core::Bytes payload(80, 0x5a);
  std::uint32_t sequence = 0;
  std::size_t delivered = 0;
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io,
                   supervisor->handle_command(SupervisorCommand::SendVoiceFrame{
                       payload, stream, ++sequence, 960, target, 0}),
                   [&](std::exception_ptr) { done = true; });
    while (!done) io.run_one();
    for (auto& q : queues)
      while (q.try_receive()) ++delivered;
  }
  if (delivered != state.iterations() * static_cast<std::size_t>(participants))
    state.SkipWithError("frames were lost");
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["x_call_rate"] = benchmark::Counter(static_cast<double>(state.iterations()) / 50.0,
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendVoiceFrame)->ArgName("participants")->Arg(1)->Arg(4)->Arg(16);

// The crypto a frame needs alone: one key derivation and one seal per participant.
void BM_VoiceFrameCryptoOnly(benchmark::State& state) {
  const int participants = static_cast<int>(state.range(0));
  core::Id32 hub{}, channel{}, local{};
  hub.fill(1);
  channel.fill(2);
  local.fill(9);
  const auto target = crypto::VoiceTarget::hub_channel(hub, channel);
  std::vector<crypto::SecretKey> roots;
  for (int i = 0; i < participants; ++i) roots.push_back(random_key());
  crypto::StreamId stream{};
  stream.fill(3);
  const core::Bytes payload(80, 0x5a);
  std::uint32_t sequence = 0;
  for (auto _ : state) {
    ++sequence;
    for (const auto& root : roots) {
      auto key =
          crypto::media_packet_key(crypto::kVoiceStreamLabel, target, local, stream, root.view());
      auto sealed = crypto::seal_with_counter_nonce(key.view(), payload, sequence, 0);
      benchmark::DoNotOptimize(sealed);
    }
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoiceFrameCryptoOnly)->ArgName("participants")->Arg(1)->Arg(4)->Arg(16);

// ---- a command behind a slow join ----

void BM_CommandBehindSlowJoin(benchmark::State& state) {
  const bool behind_join = state.range(0) != 0;
  auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
  SupervisorSeams seams;
  seams.arms.race_direct_paths =
      [](SupervisorHandle, std::vector<core::SocketAddr>,
         bool) -> asio::awaitable<std::expected<std::shared_ptr<AcceptedConnection>, std::string>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(4));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::unexpected(std::string("refused"));
  };
  RunningNode node(std::move(seams), [served](Supervisor& s) {
    const SupervisorCommand marker = SupervisorCommand::LoadDirectMessages{};
    s.install_arm(marker.tag(), [served](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
      served->fetch_add(1, std::memory_order_release);
      co_return;
    });
  });
  core::Id32 hub{};
  hub.fill(0x61);
  std::uint64_t expected = 0;
  for (auto _ : state) {
    if (behind_join)
      node.post(SupervisorCommand::JoinHub{{},
                                           core::Bytes(64, 1),
                                           core::SocketAddr::v4({198, 51, 100, 7}, 4100),
                                           hub,
                                           std::nullopt});
    node.post(SupervisorCommand::LoadDirectMessages{});
    ++expected;
    if (!spin_until([&] { return served->load(std::memory_order_acquire) >= expected; })) {
      state.SkipWithError("the command was not served");
      break;
    }
  }
}
BENCHMARK(BM_CommandBehindSlowJoin)
    ->ArgName("behind_join")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
