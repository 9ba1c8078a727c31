// Relay-assisted connect between real nodes in network namespaces: R forwards between A's and
// B's segments, but B's firewall refuses every connection A opens. A asks R, R passes A's
// address on to B, and B dials A: the link comes up from B's side.
#include <regex>

#include "relay_netns_fixture.hpp"
#include "relays/requests.hpp"
#include "support/real_peer.hpp"

namespace vovere::relays::netns_test {
namespace {

// The packet count of the rule carrying `comment` in namespace `ns`.
std::uint64_t counter_of(vovere::testing::NetnsLab& lab, const std::string& ns,
                         const std::string& comment) {
  std::string out;
  if (lab.run(ns, "nft list table inet gate", &out) != 0) return 0;
  const std::regex rule("counter packets ([0-9]+) bytes [0-9]+[^\\n]*comment \"" + comment + "\"");
  std::smatch m;
  if (!std::regex_search(out, m, rule)) return 0;
  return std::stoull(m[1].str());
}

void relay_assisted_connect() {
  RelayTriangle t;
  ASSERT_TRUE(t.build({.real_dials = true}, false));
  auto& a = *t.a;
  auto& b = *t.b;
  auto& lab = t.lab;
  lab.run_must(t.ns_r, "sysctl -qw net.ipv4.ip_forward=1");
  lab.run_must(t.ns_a, "ip route add 10.91.2.0/24 via 10.91.1.1");
  lab.run_must(t.ns_b, "ip route add 10.91.1.0/24 via 10.91.2.1");
  // B may reach A; A may not reach B (TCP and QUIC alike).
  lab.nft(t.ns_b,
          "table inet gate {\n"
          "  chain input { type filter hook input priority 0; policy accept;\n"
          "    ip saddr 10.91.1.0/24 ct state new counter reject comment \"from-a\"\n  }\n"
          "  chain output { type filter hook output priority 0; policy accept;\n"
          "    ip daddr 10.91.1.0/24 ct state new counter comment \"to-a\"\n  }\n"
          "}");

  // A cannot open a link to B itself.
  std::optional<net::NetResult<net::EstablishedLink>> probe;
  const auto b_addr = b.reach();
  asio::co_spawn(
      a.node.io,
      [&]() -> asio::awaitable<void> {
        probe.emplace(co_await net::tcp_connect_tls(a.node.supervisor->tcp_configs(), b_addr));
      },
      asio::detached);
  ASSERT_TRUE(pump(t.all, [&] { return probe.has_value(); }));
  EXPECT_FALSE(*probe) << "A reached B past the firewall";
  probe.reset();
  EXPECT_GE(counter_of(lab, t.ns_b, "from-a"), 1u);
  EXPECT_EQ(counter_of(lab, t.ns_b, "to-a"), 0u);

  // A asks R; B hears A's advertised address and dials it.
  ASSERT_TRUE(
      a.shared([&](SupervisorShared& s) { return s.relay.capable_peers.contains(t.r->id()); }));
  ASSERT_TRUE(relays::request_relay_assisted_connect(
      *a.node.supervisor->shared(), b.id(), std::nullopt, a.node.supervisor->advertised_addr(),
      a.node.supervisor->settings().clock()));
  ASSERT_TRUE(pump(
      t.all, [&] { return a.linked_to(b) && b.linked_to(a); }, 20s));
  EXPECT_GE(counter_of(lab, t.ns_b, "to-a"), 1u) << "B opened the link";
  // A relay-assisted connect opens no circuit, and the record at A is settled.
  EXPECT_EQ(t.circuits_at_relay(), 0u);
  ASSERT_TRUE(pump(t.all, [&] {
    return a.shared([&](SupervisorShared& s) { return s.relay.connect_attempts.empty(); });
  }));
  // The link carries traffic both ways.
  ASSERT_TRUE(a.send(b,
                     Msg{Msg::PresenceUpdate{net::PresenceStatus::Idle, "over the direct link",
                                             a.node.supervisor->settings().clock()}},
                     std::nullopt));
  std::optional<NodeEvent::PresenceChanged> presence;
  ASSERT_TRUE(pump(t.all, [&] {
    b.drain([&](NodeEvent& e) {
      if (const auto* p = e.get_if<NodeEvent::PresenceChanged>()) presence = *p;
    });
    return presence.has_value();
  }));
  EXPECT_EQ(presence->peer, a.id());
  EXPECT_EQ(presence->status_text, std::optional<std::string>("over the direct link"));
}

TEST(RelayNetnsConnect, WhenOnlyBCanReachAARelayAssistedConnectBringsTheLinkUpFromB) {
  VOVERE_REQUIRE_NETNS();
  VOVERE_REQUIRE_REAL_PEER(vovere::testing::run_shell("command -v nft") == 0,
                           "needs nft (nftables)");
  run_on_worker(relay_assisted_connect);
}

}  // namespace
}  // namespace vovere::relays::netns_test
