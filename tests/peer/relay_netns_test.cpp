// Three real nodes in network namespaces the test makes: A and B each linked to the relay R,
// with no route between them. A payload from A opens a route through R; a channel message and
// a presence update of A reach B through it; B's hole-punch offer crosses R and becomes a dial
// at A; once the two can reach each other the direct link replaces the route at both ends and
// at R.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/node.hpp"
#include "net/tcp_dialer.hpp"
#include "peer/connection.hpp"
#include "startup/wire_relays.hpp"
#include "supervisor/fixture.hpp"
#include "supervisor/relay_send.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using supervisor::NodeEvent;
using supervisor::SupervisorShared;
using supervisor::test::NodeUnderTest;
using Msg = net::PeerMessage;

// Moves the calling thread into namespace `ns`; sockets made afterwards live there.
void enter(const std::string& ns) {
  const std::string path = "/var/run/netns/" + ns;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("setns failed");
}

struct NetNode {
  vovere::testing::TempDir dir;
  NodeUnderTest node;
  core::SocketAddr addr;
  std::vector<supervisor::DialRequest> dials;

  NetNode(core::SocketAddr address, bool volunteer) : addr(address) {
    supervisor::SupervisorSeams seams;
    seams.handle_connection = make_connection_handler();
    startup::install_relay_seams(seams);
    // Dials are recorded; the test makes them from the right namespace.
    seams.arms.dial = [this](supervisor::Supervisor&,
                             supervisor::DialRequest request) -> asio::awaitable<void> {
      dials.push_back(std::move(request));
      co_return;
    };
    // The thread moves between namespaces: the node's own addresses are fixed here.
    seams.arms.interface_addrs = [address](std::uint16_t port) {
      auto own = address;
      own.port = port;
      return std::vector<core::SocketAddr>{own};
    };
    auto config = supervisor::test::loopback_config(dir.path);
    config.listen_addr = address;
    config.advertise_addr = address;
    if (volunteer)
      config.settings.env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "VOVERE_VOLUNTEER_RELAY") return std::string("1");
        return std::nullopt;
      };
    auto started = node.start(std::move(config), std::move(seams));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) node.spawn_run();
  }
  ~NetNode() {
    if (node.supervisor) node.stop();
  }

  PeerId id() const { return node.supervisor->local_id(); }
  core::SocketAddr listen() const { return node.supervisor->bind_addr(); }
  template <typename F>
  decltype(auto) shared(F&& step) {
    return node.supervisor->shared()->with(std::forward<F>(step));
  }
};

// A and B share a hub that R is no member of.
struct SharedHub {
  supervisor::HubId hub{};
  supervisor::ChannelId channel{};
};

SharedHub share_hub(app::Node& a, app::Node& b) {
  SharedHub out;
  out.hub = *a.create_hub("Garden");
  out.channel = a.create_channel(out.hub, "general", hub_rules::ChannelType::Text)->first;
  core::Id32 invite;
  invite.fill(0x11);
  EXPECT_TRUE(a.create_invite(out.hub, invite, std::nullopt, std::nullopt));
  EXPECT_TRUE(a.accept_invite(out.hub, invite, b.identity_id()));
  b.ensure_placeholder_hub(out.hub, a.identity_id());
  auto events = a.with_hub_ledger(out.hub, [](sync::HubLedger& ledger) {
    std::vector<events::EventEnvelope> all;
    for (const auto& e : ledger.dag.topological_order()) all.push_back(e);
    return all;
  });
  EXPECT_TRUE(events);
  if (events) (void)b.ingest_events(*events);
  EXPECT_TRUE(b.set_hub_secret(out.hub, *a.hub_secret(out.hub)));
  EXPECT_TRUE(b.is_active_member(out.hub, a.identity_id()));
  // Each knows the other's keys, as after a hub sync.
  for (auto& e : a.identity_events()) (void)b.receive_identity_event(e);
  for (auto& e : b.identity_events()) (void)a.receive_identity_event(e);
  EXPECT_TRUE(a.peer_encryption_public_key(b.identity_id()));
  return out;
}

Msg channel_message(app::Node& author, const SharedHub& hub, std::uint8_t id_byte, std::string_view text) {
  core::Id32 message_id;
  message_id.fill(id_byte);
  auto fields =
      author.seal_channel_message(hub.hub, hub.channel, message_id, core::Bytes(text.begin(), text.end()));
  EXPECT_TRUE(fields);
  Msg::ChannelMessage m;
  m.sender = fields->sender;
  m.message_id = fields->message_id;
  m.hub_id = fields->hub_id;
  m.channel_id = fields->channel_id;
  m.counter = fields->index;
  m.ciphertext = fields->sealed_content;
  m.signature = fields->signature;
  return Msg{std::move(m)};
}

// Runs every node's loop until `done` holds or the limit passes.
bool pump(std::initializer_list<NetNode*> nodes, const std::function<bool()>& done,
          std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (auto* n : nodes) {
      n->node.io.restart();
      n->node.io.poll();
    }
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Dials `to` from `from` over TCP+TLS (the calling thread must be in `from`'s namespace) and
// runs the link with `from`'s connection handler.
void dial(std::initializer_list<NetNode*> all, NetNode& from, NetNode& to, core::SocketAddr at) {
  std::optional<net::NetResult<net::EstablishedLink>> link;
  asio::co_spawn(
      from.node.io,
      [&]() -> asio::awaitable<void> {
        link.emplace(co_await net::tcp_connect_tls(from.node.supervisor->tcp_configs(), at));
      },
      asio::detached);
  ASSERT_TRUE(pump(all, [&] { return link.has_value(); }));
  ASSERT_TRUE(*link) << link->error().display();
  supervisor::AcceptedConnection accepted{supervisor::LinkTransport::Tcp,
                                          std::move((*link)->link),
                                          at,
                                          (*link)->peer_certificate_hash,
                                          from.node.supervisor->tcp_configs().certificate_hash,
                                          from.node.io.get_executor()};
  from.node.supervisor->spawn_connection_handler(std::move(accepted), to.id(), std::nullopt, true);
  const auto a = from.id();
  const auto b = to.id();
  ASSERT_TRUE(pump(all, [&] {
    return from.shared([&](SupervisorShared& s) { return s.connections.contains(b); }) &&
           to.shared([&](SupervisorShared& s) { return s.connections.contains(a); });
  }));
}

void three_nodes_over_a_relay() {
  vovere::testing::NetnsLab lab;
  const auto ns_a = lab.add_namespace("a");
  const auto ns_r = lab.add_namespace("r");
  const auto ns_b = lab.add_namespace("b");
  lab.add_veth(lab.name("ar"), ns_a, lab.name("ra"), ns_r);
  lab.add_veth(lab.name("br"), ns_b, lab.name("rb"), ns_r);
  lab.run_must(ns_a, "ip addr add 10.91.1.2/24 dev " + lab.name("ar"));
  lab.run_must(ns_r, "ip addr add 10.91.1.1/24 dev " + lab.name("ra"));
  lab.run_must(ns_r, "ip addr add 10.91.2.1/24 dev " + lab.name("rb"));
  lab.run_must(ns_b, "ip addr add 10.91.2.2/24 dev " + lab.name("br"));
  lab.run_must(ns_r, "sysctl -qw net.ipv4.ip_forward=0");

  enter(ns_r);
  NetNode r(core::SocketAddr::v4({0, 0, 0, 0}, 0), true);
  enter(ns_a);
  NetNode a(core::SocketAddr::v4({10, 91, 1, 2}, 0), false);
  enter(ns_b);
  NetNode b(core::SocketAddr::v4({10, 91, 2, 2}, 0), false);
  ASSERT_TRUE(r.node.supervisor && a.node.supervisor && b.node.supervisor);
  ASSERT_TRUE(r.node.supervisor->relay());
  const auto all = {&a, &r, &b};
  const auto hub = share_hub(*a.node.supervisor->node(), *b.node.supervisor->node());
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::uint16_t relay_port = r.listen().port;

  enter(ns_a);
  dial(all, a, r, core::SocketAddr::v4({10, 91, 1, 1}, relay_port));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  enter(ns_b);
  dial(all, b, r, core::SocketAddr::v4({10, 91, 2, 1}, relay_port));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The rest runs in B's namespace, so that the interfaces B lists as its hole-punch
  // candidates are its own (A's and R's own addresses are fixed by their seams).
  enter(ns_b);
  ASSERT_TRUE(
      a.shared([&](SupervisorShared& s) { return s.relay.capable_peers.contains(r.id()); }));

  // A payload for B, which A has no link to: a route is asked of R and the payload waits for it.
  const auto b_id = b.id();
  const auto a_id = a.id();
  ASSERT_TRUE(supervisor::send_to_peer(*a.node.supervisor->node(), *a.node.supervisor->shared(),
                                       b_id, Msg::EventBatch{{}}, std::nullopt,
                                       a.node.supervisor->settings().clock()));
  ASSERT_TRUE(pump(all, [&] {
    return a.shared([&](SupervisorShared& s) {
      return s.relay.routes.contains(b_id) && s.relay.queued.empty();
    }) && b.shared([&](SupervisorShared& s) { return s.relay.routes.contains(a_id); });
  }));
  std::uint64_t circuit = 0;
  a.shared([&](SupervisorShared& s) {
    circuit = s.relay.routes.at(b_id);
    EXPECT_EQ(s.relay.route_relays.at(circuit), r.id());
  });
  b.shared([&](SupervisorShared& s) {
    EXPECT_EQ(s.relay.routes.at(a_id), circuit);
    EXPECT_EQ(s.relay.route_relays.at(circuit), r.id());
  });
  EXPECT_EQ(r.shared([&](SupervisorShared& s) { return s.relay.circuits.size(); }), 1u);

  // A channel message (hub-sealed) and a presence update (peer-sealed) of A reach B over R and
  // come out at B as A's.
  auto send_a_to_b = [&](Msg message, std::optional<supervisor::HubId> in_hub) {
    return supervisor::send_to_peer(*a.node.supervisor->node(), *a.node.supervisor->shared(), b_id,
                                    std::move(message), in_hub, a.node.supervisor->settings().clock());
  };
  ASSERT_TRUE(send_a_to_b(channel_message(*a.node.supervisor->node(), hub, 0x01, "hello B"), hub.hub));
  ASSERT_TRUE(send_a_to_b(Msg{Msg::PresenceUpdate{net::PresenceStatus::DoNotDisturb, "away",
                                                  a.node.supervisor->settings().clock()}},
                          std::nullopt));
  std::optional<NodeEvent::ChannelMessage> message_at_b;
  std::optional<NodeEvent::PresenceChanged> presence_at_b;
  ASSERT_TRUE(pump(all, [&] {
    while (auto e = b.node.events->try_receive()) {
      if (const auto* m = e->get_if<NodeEvent::ChannelMessage>()) message_at_b = *m;
      if (const auto* p = e->get_if<NodeEvent::PresenceChanged>()) presence_at_b = *p;
    }
    return message_at_b && presence_at_b;
  }));
  EXPECT_EQ(message_at_b->hub, hub.hub);
  EXPECT_EQ(message_at_b->channel, hub.channel);
  EXPECT_EQ(message_at_b->content, "hello B");
  EXPECT_EQ(presence_at_b->peer, a_id);
  EXPECT_EQ(presence_at_b->status, net::PresenceStatus::DoNotDisturb);
  EXPECT_EQ(presence_at_b->status_text, std::optional<std::string>("away"));
  // Still one circuit: both went over the route the first payload opened.
  EXPECT_EQ(r.shared([&](SupervisorShared& s) { return s.relay.circuits.size(); }), 1u);

  // B's hole-punch offer crossed R, opened at A and became a dial of B's address.
  const auto b_addr = core::SocketAddr::v4({10, 91, 2, 2}, b.listen().port);
  auto dialled_b = [&] {
    return std::any_of(a.dials.begin(), a.dials.end(), [&](const supervisor::DialRequest& d) {
      return d.peer == b_id &&
             std::find(d.addresses.begin(), d.addresses.end(), b_addr) != d.addresses.end();
    });
  };
  ASSERT_TRUE(pump(all, dialled_b));

  // Now A and B can reach each other: the dial A asked for succeeds, and the direct link takes
  // over from the route at both ends and at R.
  lab.run_must(ns_r, "sysctl -qw net.ipv4.ip_forward=1");
  lab.run_must(ns_a, "ip route add 10.91.2.0/24 via 10.91.1.1");
  lab.run_must(ns_b, "ip route add 10.91.1.0/24 via 10.91.2.1");
  while (r.node.events->try_receive()) {
  }
  enter(ns_a);
  dial(all, a, b, b_addr);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  enter(ns_b);
  std::optional<NodeEvent::RelayStats> stats;
  ASSERT_TRUE(pump(all, [&] {
    while (auto e = r.node.events->try_receive())
      if (const auto* hit = e->get_if<NodeEvent::RelayStats>()) stats = *hit;
    return r.shared([&](SupervisorShared& s) { return s.relay.circuits.size() == 0; }) && stats &&
           stats->relay_circuits == 0;
  }));
  EXPECT_FALSE(a.shared([&](SupervisorShared& s) { return s.relay.routes.contains(b_id); }));
  EXPECT_FALSE(b.shared([&](SupervisorShared& s) { return s.relay.routes.contains(a_id); }));
}

TEST(RelayNetns, APayloadCrossesTheRelayAndADirectLinkReplacesTheRoute) {
  VOVERE_REQUIRE_NETNS();
  // The thread that moves between namespaces is not the test's own.
  std::thread worker([] {
    try {
      three_nodes_over_a_relay();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  worker.join();
}

}  // namespace
}  // namespace vovere::peer
