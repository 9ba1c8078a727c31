#pragma once
// Real nodes in network namespaces the test makes, all run by one thread. Each node's loop is
// polled from inside its own namespace, so every socket a node opens (listeners, dials of its
// command arms, accepted links) lives there. The thread is not the test's own: run the body
// through run_on_worker.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/node.hpp"
#include "establish/seams.hpp"
#include "net/tcp_dialer.hpp"
#include "peer/connection.hpp"
#include "peer/hub_steps.hpp"
#include "relays/send.hpp"
#include "startup/wire_relays.hpp"
#include "storage/file_io.hpp"
#include "supervisor/fixture.hpp"
#include "support/channel_message.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vovere::relays::netns_test {

using namespace std::chrono_literals;
using supervisor::NodeEvent;
using supervisor::SupervisorCommand;
using supervisor::SupervisorShared;
using supervisor::test::NodeUnderTest;
using Msg = net::PeerMessage;

// Moves the calling thread into namespace `ns`; sockets made afterwards live there.
inline void enter(const std::string& ns) {
  const std::string path = "/var/run/netns/" + ns;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("setns failed");
}

// Runs `body` on a thread of its own (which then moves between namespaces); an exception
// becomes a test failure.
inline void run_on_worker(const std::function<void()>& body) {
  std::thread worker([&] {
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  worker.join();
}

struct NodeOptions {
  bool volunteer = false;
  // Dials of the command arms: recorded only, or made for real by the program's dial task
  // (and its join ladder) with every rendezvous edge refusing.
  bool real_dials = false;
};

struct NetNode {
  std::string ns;
  vovere::testing::TempDir dir;
  NodeUnderTest node;
  core::SocketAddr addr;
  std::vector<supervisor::DialRequest> dials;

  NetNode(std::string in_ns, core::SocketAddr address, NodeOptions options = {})
      : ns(std::move(in_ns)), addr(address) {
    enter(ns);
    supervisor::SupervisorSeams seams;
    seams.handle_connection = peer::make_connection_handler();
    startup::install_relay_seams(seams);
    if (!options.real_dials) {
      seams.arms.dial = [this](supervisor::Supervisor&,
                               supervisor::DialRequest request) -> asio::awaitable<void> {
        dials.push_back(std::move(request));
        co_return;
      };
    }
    // The node's own addresses are fixed: the polling thread moves between namespaces.
    seams.arms.interface_addrs = [address](std::uint16_t port) {
      auto own = address;
      own.port = port;
      return std::vector<core::SocketAddr>{own};
    };
    if (options.real_dials) (void)establish::install_establish_seams(seams, refusing_edges());
    auto config = supervisor::test::loopback_config(dir.path);
    config.listen_addr = address;
    config.advertise_addr = address;
    if (options.volunteer)
      config.settings.env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "VOVERE_VOLUNTEER_RELAY") return std::string("1");
        return std::nullopt;
      };
    auto started = node.start(std::move(config), std::move(seams));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) node.spawn_run();
  }
  ~NetNode() {
    if (!node.supervisor) return;
    try {
      enter(ns);
    } catch (const std::exception&) {
      // Stopping needs no sockets of the namespace.
    }
    node.stop();
  }

  PeerId id() const { return node.supervisor->local_id(); }
  app::Node& app() { return *node.supervisor->node(); }
  core::SocketAddr listen() const { return node.supervisor->bind_addr(); }
  // The listening address with the bound port.
  core::SocketAddr reach() const {
    auto out = addr;
    out.port = listen().port;
    return out;
  }
  template <typename F>
  decltype(auto) shared(F&& step) {
    return node.supervisor->shared()->with(std::forward<F>(step));
  }
  bool linked_to(const NetNode& other) {
    const auto peer = other.id();
    return shared([&](SupervisorShared& s) { return s.connections.contains(peer); });
  }
  void post(SupervisorCommand command) {
    EXPECT_EQ(node.supervisor->command_sender().try_post(std::move(command)),
              supervisor::PostResult::Posted);
  }
  // Sends through the program's one send step (a link, or a route through a relay).
  bool send(const NetNode& to, Msg message, std::optional<supervisor::HubId> hub) {
    return relays::send_to_peer(app(), *node.supervisor->shared(), to.id(), std::move(message), hub,
                                node.supervisor->settings().clock());
  }
  // Takes every pending event; `seen` gets each one.
  void drain(const std::function<void(NodeEvent&)>& seen) {
    while (auto e = node.events->try_receive()) seen(*e);
  }

  static establish::EstablishEdges refusing_edges() {
    establish::EstablishEdges edges;
    edges.dial_pipe = [](net::TcpTlsConfigs, std::string, std::string,
                         bool) -> asio::awaitable<std::expected<supervisor::LinkPtr, std::string>> {
      co_return std::unexpected(std::string("no pipe in this test"));
    };
    edges.publish = [](std::string, std::string,
                       std::string) -> asio::awaitable<std::expected<void, std::string>> {
      co_return std::unexpected(std::string("no rendezvous in this test"));
    };
    edges.fetch_notes =
        [](std::string,
           std::string) -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
      co_return std::unexpected(std::string("no rendezvous in this test"));
    };
    edges.poll =
        [](std::string, std::string,
           std::uint64_t) -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
      co_return std::unexpected(std::string("no rendezvous in this test"));
    };
    edges.follow =
        [](std::string,
           std::string) -> asio::awaitable<std::expected<establish::FollowLines, std::string>> {
      co_return std::unexpected(std::string("no rendezvous in this test"));
    };
    return edges;
  }
};

// Runs every node's loop, each inside its namespace, until `done` holds or the limit passes.
inline bool pump(const std::vector<NetNode*>& nodes, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (auto* n : nodes) {
      enter(n->ns);
      n->node.io.restart();
      n->node.io.poll();
    }
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Dials `to` at `at` from `from` over TCP+TLS and runs the link with `from`'s connection
// handler; returns once both ends have registered it.
inline void dial(const std::vector<NetNode*>& all, NetNode& from, NetNode& to,
                 core::SocketAddr at) {
  std::optional<net::NetResult<net::EstablishedLink>> link;
  asio::co_spawn(
      from.node.io,
      [&]() -> asio::awaitable<void> {
        link.emplace(co_await net::tcp_connect_tls(from.node.supervisor->tcp_configs(), at));
      },
      asio::detached);
  ASSERT_TRUE(pump(all, [&] { return link.has_value(); }));
  ASSERT_TRUE(*link) << link->error().display();
  enter(from.ns);
  supervisor::AcceptedConnection accepted{supervisor::LinkTransport::Tcp,
                                          std::move((*link)->link),
                                          at,
                                          (*link)->peer_certificate_hash,
                                          from.node.supervisor->tcp_configs().certificate_hash,
                                          from.node.io.get_executor()};
  from.node.supervisor->spawn_connection_handler(std::move(accepted), to.id(), std::nullopt, true);
  ASSERT_TRUE(pump(all, [&] { return from.linked_to(to) && to.linked_to(from); }));
}

// A and B share a hub that the relay is no member of.
struct SharedHub {
  supervisor::HubId hub{};
  supervisor::ChannelId channel{};
  supervisor::ChannelId voice{};
};

// Everything of `owner`'s hub, for `into` to ingest.
inline std::vector<events::EventEnvelope> hub_events(app::Node& owner,
                                                     const supervisor::HubId& hub) {
  auto events = owner.with_hub_ledger(hub, [](sync::HubLedger& ledger) {
    std::vector<events::EventEnvelope> all;
    for (const auto& e : ledger.dag.topological_order()) all.push_back(e);
    return all;
  });
  EXPECT_TRUE(events);
  return events ? *events : std::vector<events::EventEnvelope>{};
}

inline core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// `a` creates the hub (a text and a voice channel) and admits `b`, which holds a copy and the
// secret; each knows the other's keys, as after a hub sync.
inline SharedHub share_hub(app::Node& a, app::Node& b) {
  SharedHub out;
  out.hub = *a.create_hub("Garden");
  out.channel = a.create_channel(out.hub, "general", hub_rules::ChannelType::Text)->first;
  out.voice = a.create_channel(out.hub, "talk", hub_rules::ChannelType::Voice)->first;
  EXPECT_TRUE(a.create_invite(out.hub, filled(0x11), std::nullopt, std::nullopt));
  EXPECT_TRUE(a.accept_invite(out.hub, filled(0x11), b.identity_id()));
  b.ensure_placeholder_hub(out.hub, a.identity_id());
  (void)b.ingest_events(hub_events(a, out.hub));
  EXPECT_TRUE(b.set_hub_secret(out.hub, *a.hub_secret(out.hub)));
  EXPECT_TRUE(b.is_active_member(out.hub, a.identity_id()));
  for (auto& e : a.identity_events()) (void)b.receive_identity_event(e);
  for (auto& e : b.identity_events()) (void)a.receive_identity_event(e);
  EXPECT_TRUE(a.peer_encryption_public_key(b.identity_id()));
  return out;
}

inline Msg::ChannelMessage channel_message(app::Node& author, const supervisor::HubId& hub,
                                           const supervisor::ChannelId& channel,
                                           std::uint8_t id_byte, std::string_view text) {
  auto fields = author.seal_channel_message(hub, channel, filled(id_byte),
                                            core::Bytes(text.begin(), text.end()));
  EXPECT_TRUE(fields);
  if (!fields) return {};
  return vovere::testing::channel_message_of(*fields);
}

// Records each end as a subscriber of the hub at the other, as a join through a relay does.
inline void record_subscribers(NetNode& a, NetNode& b, const supervisor::HubId& hub) {
  const auto a_id = a.id();
  const auto b_id = b.id();
  a.shared([&](SupervisorShared& s) { peer::record_hub_peer(s, hub, b_id); });
  b.shared([&](SupervisorShared& s) { peer::record_hub_peer(s, hub, a_id); });
}

// A and B, each linked to the relay R over its own segment, with no route between them (R does
// not forward); A's hub is shared with B (R is no member) and each is the other's subscriber
// there.
struct RelayTriangle {
  vovere::testing::NetnsLab lab;
  std::string ns_a, ns_r, ns_b;
  std::unique_ptr<NetNode> r, a, b;
  std::vector<NetNode*> all;
  SharedHub hub;

  // False (with the failure recorded) when the set-up did not complete.
  bool build(NodeOptions end_options = {}, bool with_hub = true) {
    ns_a = lab.add_namespace("a");
    ns_r = lab.add_namespace("r");
    ns_b = lab.add_namespace("b");
    lab.add_veth(lab.name("ar"), ns_a, lab.name("ra"), ns_r);
    lab.add_veth(lab.name("br"), ns_b, lab.name("rb"), ns_r);
    lab.run_must(ns_a, "ip addr add 10.91.1.2/24 dev " + lab.name("ar"));
    lab.run_must(ns_r, "ip addr add 10.91.1.1/24 dev " + lab.name("ra"));
    lab.run_must(ns_r, "ip addr add 10.91.2.1/24 dev " + lab.name("rb"));
    lab.run_must(ns_b, "ip addr add 10.91.2.2/24 dev " + lab.name("br"));
    lab.run_must(ns_r, "sysctl -qw net.ipv4.ip_forward=0");
    r = std::make_unique<NetNode>(ns_r, core::SocketAddr::v4({0, 0, 0, 0}, 0),
                                  NodeOptions{.volunteer = true});
    a = std::make_unique<NetNode>(ns_a, core::SocketAddr::v4({10, 91, 1, 2}, 0), end_options);
    b = std::make_unique<NetNode>(ns_b, core::SocketAddr::v4({10, 91, 2, 2}, 0), end_options);
    if (!r->node.supervisor || !a->node.supervisor || !b->node.supervisor) return false;
    all = {a.get(), r.get(), b.get()};
    if (with_hub) {
      hub = share_hub(a->app(), b->app());
      record_subscribers(*a, *b, hub.hub);
    }
    const std::uint16_t relay_port = r->listen().port;
    dial(all, *a, *r, core::SocketAddr::v4({10, 91, 1, 1}, relay_port));
    if (::testing::Test::HasFailure()) return false;
    dial(all, *b, *r, core::SocketAddr::v4({10, 91, 2, 1}, relay_port));
    return !::testing::Test::HasFailure();
  }
  ~RelayTriangle() {
    b.reset();
    a.reset();
    r.reset();
  }

  std::size_t circuits_at_relay() {
    return r->shared([](SupervisorShared& s) { return s.relay.circuits.size(); });
  }
  std::size_t abusive_at_relay() {
    return r->shared([&](SupervisorShared& s) {
      return s.admission.relay.abusive_count(r->node.supervisor->settings().clock());
    });
  }
};

// A file of `size` bytes in a pattern no two chunks share.
inline core::Bytes write_pattern_file(const std::filesystem::path& file, std::size_t size) {
  core::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 4093 + (i >> 18));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline core::Bytes read_file(const std::filesystem::path& file) {
  auto bytes = storage::read_whole_file(file);
  return bytes ? std::move(*bytes) : core::Bytes();
}

// Where a downloaded attachment is saved.
inline std::filesystem::path download_path(NetNode& n,
                                           const NodeEvent::AttachmentDownloaded& done) {
  return n.dir.path / "downloads" / (done.blob_id.substr(0, 8) + "_" + done.file_name);
}

}  // namespace vovere::relays::netns_test
