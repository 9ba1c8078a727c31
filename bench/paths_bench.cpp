// Real paths: the join time of two test-node processes in the network situations of real users
// (one LAN segment, both public, cone/cone, cone/symmetric), plain and with every node's access
// link as a real internet link (100 ms +- 30 ms each way, 2 % loss), as the median over 10
// joins with fresh nodes; a 5 MiB attachment between two real nodes over TCP+TLS and over QUIC
// on such a path, against a bare TCP stream of the same bytes on the same path; and, on
// loopback, a node's QUIC connect with the identify step against its TCP+TLS one.
//
// The network situations need root, network namespaces, nftables and coturn; without them a
// case is skipped.

// Before the impairment header's <linux/if.h>, which asio's <net/if.h> cannot follow.
// clang-format off
#include <net/if.h>
// clang-format on
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>

#include "establish_node/paths_lab.hpp"
#include "linked_nodes.hpp"
#include "net/quic/quic_link.hpp"
#include "net/tcp_dialer.hpp"
#include "peer/connection.hpp"
#include "relays/blob.hpp"

namespace {

using namespace vovere;
using namespace std::chrono_literals;
using vovere::testing::Impairment;
using vovere::testing::LabNode;
using vovere::testing::PathsLab;
using vovere::testing::Situation;
using Clock = std::chrono::steady_clock;

std::optional<std::string> lab_missing() {
  if (auto why = vovere::testing::NetnsLab::unavailable()) return why;
  if (vovere::testing::run_shell("command -v nft") != 0) return "needs nft (nftables)";
  if (vovere::testing::run_shell("command -v turnserver") != 0) return "needs turnserver (coturn)";
  return std::nullopt;
}

double median_of(std::vector<double> v) {
  return bench::median(std::move(v));
}

// ---- join times ----

// range(0): the situation; range(1): 1 for internet access links. Each join is made by two
// fresh nodes that have found their public address, timed on the joiner from its start to
// HubJoined.
void BM_JoinTime(benchmark::State& state) {
  if (auto why = lab_missing()) {
    state.SkipWithError(why->c_str());
    return;
  }
  const auto situation = static_cast<Situation>(state.range(0));
  const bool impaired = state.range(1) != 0;
  const int kJoins = vovere::bench::smoke_or(10, 1);  // 1 in the smoke run
  for (auto _ : state) {
    // The program's own signaling schedule.
    PathsLab lab(situation, impaired ? vovere::testing::internet_access() : Impairment{},
                 vovere::testing::PathsLabOptions{std::nullopt});
    lab.start_services();
    if (!lab.services_up()) {
      state.SkipWithError("the services did not start");
      return;
    }
    std::vector<double> joins, address_waits;
    int failed = 0;
    for (int i = 0; i < kJoins; ++i) {
      LabNode inviter(lab.hosts()[0], lab.node_flags(0));
      LabNode joiner(lab.hosts()[1], lab.node_flags(1));
      if (inviter.id().empty() || joiner.id().empty()) {
        state.SkipWithError("a node did not start");
        return;
      }
      // A public host listens on its public address from the start: nothing changes there.
      const auto asked = std::chrono::steady_clock::now();
      if (situation != Situation::Public)
        for (auto* node : {&inviter, &joiner})
          (void)(*node)->wait_event("AdvertisedAddressChanged", 20s);
      address_waits.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
              .count());
      auto run = vovere::testing::invite_and_join(inviter, joiner, 120s);
      if (!run.joined) {
        ++failed;
        continue;
      }
      joins.push_back(static_cast<double>(vovere::testing::ms_between(run.started, run.joined)));
    }
    state.counters["median_ms"] = median_of(joins);
    state.counters["min_ms"] = joins.empty() ? 0 : *std::min_element(joins.begin(), joins.end());
    state.counters["max_ms"] = joins.empty() ? 0 : *std::max_element(joins.begin(), joins.end());
    state.counters["failed"] = failed;
    state.counters["address_wait_ms"] = median_of(address_waits);
  }
}
BENCHMARK(BM_JoinTime)
    ->ArgNames({"situation", "impaired"})
    ->ArgsProduct({{static_cast<int>(Situation::Lan), static_cast<int>(Situation::Public),
                    static_cast<int>(Situation::ConeCone), static_cast<int>(Situation::Symmetric)},
                   {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---- nodes in this process, in a namespace ----

// A supervisor with the connection handler whose sockets and threads live in namespace `ns`
// ("" = this one), listening on `listen`.
struct NsNode {
  asio::io_context io;
  vovere::testing::TempDir dir;
  supervisor::WatchSender<bool> shutdown{false};
  std::unique_ptr<supervisor::Supervisor> supervisor;
  std::atomic<bool> finished{false};
  std::thread runner;
  std::mutex mutex;
  std::set<std::string> downloaded;

  NsNode(const std::string& ns, core::SocketAddr listen) {
    std::optional<vovere::testing::ScopedNetns> in;
    if (!ns.empty()) in.emplace(ns);
    log::set_filter("off");
    supervisor::SupervisorSeams seams;
    seams.handle_connection = peer::make_connection_handler();
    seams.blob_download_tick = [](supervisor::Supervisor& s) {
      return relays::tick_blob_downloads(s);
    };
    supervisor::SupervisorConfig config;
    config.data_dir = dir.path;
    config.identity_password = "bench";
    config.listen_addr = listen;
    config.advertise_addr = listen;
    config.settings.lan_port = 0;
    config.settings.env = [](std::string_view) { return std::optional<std::string>(); };
    config.shutdown = shutdown.subscribe(io.get_executor());
    bool made = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto created = co_await supervisor::Supervisor::create(
              io.get_executor(), std::move(config), std::move(seams));
          if (created) supervisor = std::move(*created);
          made = true;
        },
        asio::detached);
    while (!made) io.run_one();
    if (!supervisor) return;
    auto events = std::make_shared<supervisor::ChannelReceiver<supervisor::NodeEvent>>(
        std::move(*supervisor->event_receiver()));
    asio::co_spawn(
        io,
        [this, events]() -> asio::awaitable<void> {
          while (auto event = co_await events->receive())
            if (const auto* done = event->get_if<supervisor::NodeEvent::AttachmentDownloaded>()) {
              std::lock_guard lock(mutex);
              downloaded.insert(done->file_name);
            }
        },
        asio::detached);
    asio::co_spawn(asio::make_strand(io), supervisor->run(),
                   [this](std::exception_ptr) { finished = true; });
    runner = std::thread([this] { io.run(); });
  }
  ~NsNode() {
    if (!supervisor) return;
    shutdown.send(true);
    while (!finished.load()) std::this_thread::yield();
    io.stop();
    runner.join();
  }
  supervisor::Supervisor& sup() { return *supervisor; }
  core::PeerId id() const { return supervisor->local_id(); }
  bool linked_to(const core::PeerId& peer) {
    return supervisor->shared()->with(
        [&](supervisor::SupervisorShared& s) { return s.connections.contains(peer); });
  }
  bool has_downloaded(const std::string& name) {
    std::lock_guard lock(mutex);
    return downloaded.contains(name);
  }
  template <typename T>
  T on_loop(std::function<asio::awaitable<T>()> task) {
    std::promise<T> done;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { done.set_value(co_await task()); }, asio::detached);
    return done.get_future().get();
  }
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// A dials B over QUIC or TCP+TLS and hands the link to its handler; true once both have
// registered the other.
bool link(NsNode& a, NsNode& b, bool quic) {
  auto& s = a.sup();
  const bool dialed = a.on_loop<bool>([&]() -> asio::awaitable<bool> {
    std::optional<net::EstablishedLink> made;
    auto kind = supervisor::LinkTransport::Tcp;
    auto own_hash = s.tcp_configs().certificate_hash;
    asio::any_io_executor executor = a.io.get_executor();
    core::SocketAddr to = b.sup().bind_addr();
    if (quic) {
      to = b.sup().quic_addr();
      auto connect =
          [](const net::QuicEndpoint* endpoint,
             core::SocketAddr addr) -> asio::awaitable<std::optional<net::EstablishedLink>> {
        auto link = co_await net::quic_connect_link(*endpoint, addr);
        if (!link) co_return std::nullopt;
        co_return std::move(*link);
      };
      // Named, not temporaries inside the co_await: g++ 12 destroys those twice, and the
      // executor is the QUIC strand's.
      const auto quic = s.quic_executor();
      auto spawned = asio::co_spawn(quic, connect(&s.quic_endpoint(), to), asio::use_awaitable);
      made = co_await std::move(spawned);
      kind = supervisor::LinkTransport::Quic;
      own_hash = s.quic_configs().certificate_hash;
      executor = s.quic_executor();
    } else if (auto tls = co_await net::tcp_connect_tls(s.tcp_configs(), to)) {
      made.emplace(std::move(*tls));
    }
    if (!made) co_return false;
    supervisor::AcceptedConnection accepted{
        kind, std::move(made->link), to, made->peer_certificate_hash, own_hash, executor};
    s.spawn_connection_handler(std::move(accepted), b.id(), std::nullopt, true);
    co_return true;
  });
  return dialed && wait_for([&] { return a.linked_to(b.id()) && b.linked_to(a.id()); }, 60s);
}

// ---- loopback connect ----

// range(0): 1 for QUIC, 0 for TCP+TLS. One iteration: A dials B, both handlers greet, until
// each has registered the other; then A disconnects and both forget the link.
void BM_LoopbackConnectAndIdentify(benchmark::State& state) {
  const bool quic = state.range(0) != 0;
  NsNode a("", core::SocketAddr::v4({127, 0, 0, 1}, 0));
  NsNode b("", core::SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!a.supervisor || !b.supervisor) {
    state.SkipWithError("no node");
    return;
  }
  for (const auto& e : a.sup().node()->identity_events())
    (void)b.sup().node()->receive_identity_event(e);
  for (const auto& e : b.sup().node()->identity_events())
    (void)a.sup().node()->receive_identity_event(e);
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!link(a, b, quic)) {
      state.SkipWithError("no link");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    times.push_back(ms);
    state.SetIterationTime(ms / 1000);
    (void)a.sup().command_sender().try_post(supervisor::SupervisorCommand::DisconnectPeer{b.id()});
    (void)b.sup().command_sender().try_post(supervisor::SupervisorCommand::DisconnectPeer{a.id()});
    if (!wait_for([&] { return !a.linked_to(b.id()) && !b.linked_to(a.id()); }, 10s)) {
      state.SkipWithError("the link stayed");
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  state.counters["median_ms"] = median_of(times);
}
BENCHMARK(BM_LoopbackConnectAndIdentify)
    ->ArgName("quic")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the attachment on an internet path ----

// 256 KiB in the smoke run.
const std::size_t kAttachmentBytes = vovere::bench::smoke_or<std::size_t>(5u << 20, 256u << 10);

// Seconds for `bytes` written on a bare TCP socket from host A to a reader in host B.
std::optional<double> bare_tcp_seconds(const std::string& ns_a, const std::string& ns_b,
                                       const std::string& addr_b, std::size_t bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9100);
  ::inet_pton(AF_INET, addr_b.c_str(), &to.sin_addr);
  int listener = -1, client = -1;
  {
    vovere::testing::ScopedNetns in(ns_b);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::listen(listener, 1) != 0) {
      ::close(listener);
      return std::nullopt;
    }
  }
  {
    vovere::testing::ScopedNetns in(ns_a);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  std::size_t got = 0;
  std::thread reader([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<char> buffer(1 << 16);
    for (ssize_t n; got < bytes && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
      got += static_cast<std::size_t>(n);
    ::close(fd);
  });
  const auto start = Clock::now();
  bool ok = ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  const std::vector<char> data(bytes, 'x');
  for (std::size_t sent = 0; ok && sent < bytes;) {
    const ssize_t n = ::send(client, data.data() + sent, bytes - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  if (!ok) ::shutdown(listener, SHUT_RDWR);
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(client);
  ::close(listener);
  if (!ok || got != bytes) return std::nullopt;
  return seconds;
}

// range(0): 0 the bare TCP stream, 1 the attachment over TCP+TLS, 2 over QUIC. Two public hosts,
// each on its own internet access link (the path crosses two).
void BM_AttachmentOnInternetPath(benchmark::State& state) {
  if (auto why = lab_missing()) {
    state.SkipWithError(why->c_str());
    return;
  }
  const int kind = static_cast<int>(state.range(0));
  PathsLab lab(Situation::Public, vovere::testing::internet_access());
  const auto& hosts = lab.hosts();
  const auto& addrs = lab.host_addresses();
  std::uint32_t round = 0;
  for (auto _ : state) {
    if (kind == 0) {
      auto seconds = bare_tcp_seconds(hosts[0], hosts[1], addrs[1], kAttachmentBytes);
      if (!seconds) {
        state.SkipWithError("the stream did not complete");
        return;
      }
      state.SetIterationTime(*seconds);
      state.counters["seconds"] = *seconds;
      continue;
    }
    auto at = [&](std::size_t i) {
      auto parsed = core::SocketAddr::parse(addrs[i] + ":0");
      return parsed ? *parsed : core::SocketAddr{};
    };
    NsNode a(hosts[0], at(0));
    NsNode b(hosts[1], at(1));
    if (!a.supervisor || !b.supervisor) {
      state.SkipWithError("no node");
      return;
    }
    auto hub = bench::share_hub(*a.sup().node(), {b.sup().node().get()});
    if (!hub || !link(a, b, kind == 2)) {
      state.SkipWithError("no link");
      return;
    }
    std::this_thread::sleep_for(2s);  // the greeting's exchanges settle
    const std::string name = "field-" + std::to_string(++round) + ".bin";
    const auto path = a.dir.path / name;
    (void)vovere::testing::write_pattern(path, kAttachmentBytes);
    const auto start = Clock::now();
    (void)a.sup().command_sender().try_post(
        supervisor::SupervisorCommand::SendAttachment{path.string(), hub->hub, hub->channel});
    if (!wait_for([&] { return b.has_downloaded(name); }, 900s)) {
      state.SkipWithError("the download did not complete");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
  }
}
BENCHMARK(BM_AttachmentOnInternetPath)
    ->ArgName("bare0_tcp1_quic2")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
