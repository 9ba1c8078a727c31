/*
 * Pins down how reconnect_targets turns the hub contacts of a secrets store into an ordered list
 * of peers with their addresses, and how contact_rank scores a contact. Contacts are dropped by
 * expiry, by peer and by missing hub secret; what remains is grouped per peer and ordered by rank.
 * The helpers build both the input store and the expected targets from one-byte ids, so a peer
 * number in a case means the same on both sides.
 */
#include "supervisor/reconnect_targets.hpp"

#include <gtest/gtest.h>

namespace vovere::supervisor {
namespace {

using storage::PeerPathKind;
using storage::TransportKind;
using events::PeerId;

// A fixed time in milliseconds passed in as "now", so expiry is tested to the exact millisecond
// without a real clock.
constexpr std::uint64_t kNow = 1'700'000'000'000;

core::Id32 filled(std::uint8_t b) {
  core::Id32 out;
  out.fill(b);
  return out;
}

// The parse result is dereferenced unchecked, so the text must be a valid address with a port.
core::SocketAddr addr(std::string_view text) { return *core::SocketAddr::parse(text); }

// Tests choose the expiry; seen_at is worked back from it by one contact lifetime, which keeps the
// two fields consistent.
storage::HubContact contact(std::uint8_t peer, std::vector<std::string_view> addresses,
                            PeerPathKind path, TransportKind transport, std::uint64_t expires_at) {
  storage::HubContact c;
  c.peer_id = filled(peer);
  for (auto a : addresses) c.addresses.push_back(addr(a));
  c.path_kind = path;
  c.transport = transport;
  c.seen_at = expires_at - storage::kContactLifetimeMs;
  c.expires_at = expires_at;
  return c;
}

// Gives each hub a secret as well as its contacts, since contacts of a hub without a secret are
// not read. The list is taken by value so that the contacts can be moved out of it.
storage::LocalSecretsStore store_with(std::vector<std::pair<std::uint8_t, std::vector<storage::HubContact>>> hubs) {
  storage::LocalSecretsStore store;
  for (auto& [hub, contacts] : hubs) {
    store.hub_secrets[filled(hub)] = filled(0x99);
    store.hub_contacts[filled(hub)] = std::move(contacts);
  }
  return store;
}

// Addresses are kept in the order given, because the comparison with the result depends on that
// order.
ReconnectTarget target(std::uint8_t peer, std::vector<std::string_view> addresses) {
  ReconnectTarget t{filled(peer), {}};
  for (auto a : addresses) t.addresses.push_back(addr(a));
  return t;
}

TEST(ReconnectTargets, Table) {
  const PeerId own = filled(1);
  const auto later = kNow + 1;
  struct Case {
    const char* name;
    storage::LocalSecretsStore store;
    std::vector<PeerId> connected;
    std::vector<ReconnectTarget> expected;
  };
  // A contact must expire strictly after now: kNow is dropped, kNow + 1 stays. In the rank case,
  // direct TCP scores 1, hole punch QUIC 4 and relay TCP 9, so the peers come out as 2, 3, 4
  // although the store lists them as 4, 3, 2. Repeated addresses of one peer are merged, within a
  // contact and across hubs, but the scope id is part of an address: %3, %4, %3 leaves %3 and %4.
  const Case cases[] = {
      {"empty store", {}, {}, {}},
      {"expires now is dropped, 1 ms later stays",
       store_with({{0xA0,
                    {contact(2, {"10.0.0.2:1"}, PeerPathKind::Direct, TransportKind::Quic, kNow),
                     contact(3, {"10.0.0.3:1"}, PeerPathKind::Direct, TransportKind::Quic, later)}}}),
       {},
       {target(3, {"10.0.0.3:1"})}},
      {"only expired", store_with({{0xA0, {contact(2, {"10.0.0.2:1"}, PeerPathKind::Direct, TransportKind::Tcp, 5)}}}),
       {},
       {}},
      {"QUIC before TCP for one member",
       store_with({{0xA0,
                    {contact(2, {"10.0.0.2:2"}, PeerPathKind::Direct, TransportKind::Tcp, later),
                     contact(2, {"10.0.0.2:1"}, PeerPathKind::Direct, TransportKind::Quic, later)}}}),
       {},
       {target(2, {"10.0.0.2:1", "10.0.0.2:2"})}},
      {"ranks order the targets: pipe after hole punch after direct",
       store_with({{0xA0,
                    {contact(4, {"10.0.0.4:1"}, PeerPathKind::Relay, TransportKind::Tcp, later),
                     contact(3, {"10.0.0.3:1"}, PeerPathKind::HolePunch, TransportKind::Quic, later),
                     contact(2, {"10.0.0.2:1"}, PeerPathKind::Direct, TransportKind::Tcp, later)}}}),
       {},
       {target(2, {"10.0.0.2:1"}), target(3, {"10.0.0.3:1"}), target(4, {"10.0.0.4:1"})}},
      {"one address in two hubs",
       store_with({{0xA0, {contact(2, {"10.0.0.2:1"}, PeerPathKind::Direct, TransportKind::Quic, later)}},
                   {0xA1,
                    {contact(2, {"10.0.0.2:1", "[fe80::2%3]:1"}, PeerPathKind::Direct,
                             TransportKind::Quic, later)}}}),
       {},
       {target(2, {"10.0.0.2:1", "[fe80::2%3]:1"})}},
      {"IPv6 scope ids differ",
       store_with({{0xA0,
                    {contact(2, {"[fe80::2%3]:1", "[fe80::2%4]:1", "[fe80::2%3]:1"},
                             PeerPathKind::Direct, TransportKind::Quic, later)}}}),
       {},
       {target(2, {"[fe80::2%3]:1", "[fe80::2%4]:1"})}},
      {"connected peer and own id left out",
       store_with({{0xA0,
                    {contact(1, {"10.0.0.1:1"}, PeerPathKind::Direct, TransportKind::Quic, later),
                     contact(2, {"10.0.0.2:1"}, PeerPathKind::Direct, TransportKind::Quic, later),
                     contact(3, {"10.0.0.3:1"}, PeerPathKind::Direct, TransportKind::Quic, later)}}}),
       {filled(2)},
       {target(3, {"10.0.0.3:1"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole vectors, so the order of targets and the order of addresses inside a target
    // both count.
    EXPECT_EQ(reconnect_targets(c.store, c.connected, own, kNow), c.expected);
  }
}

TEST(ReconnectTargets, ContactsOfHubsWithoutASecretAreNotRead) {
  auto store = store_with({{0xA0, {contact(2, {"10.0.0.2:1"}, PeerPathKind::Direct, TransportKind::Quic, kNow + 5)}}});
  // Written straight into hub_contacts, without an entry in hub_secrets. The contact has not
  // expired, so the missing secret is the one reason for peer 3 to be absent.
  store.hub_contacts[filled(0xB0)] = {contact(3, {"10.0.0.3:1"}, PeerPathKind::Direct, TransportKind::Quic, kNow + 5)};
  EXPECT_EQ(reconnect_targets(store, {}, filled(1), kNow), std::vector{target(2, {"10.0.0.2:1"})});
}

// The path gives an even base and TCP sets the lowest bit, so the path decides first and the
// transport breaks ties. Hole punch over TCP is 4 | 1 = 5, still ahead of bootstrap over QUIC at
// 6.
TEST(ContactRank, MatchesThePathAndTransportCodes) {
  // The expected numbers are spelled out because they do not follow the order in which the kinds
  // are listed here: Lan, at 2, ranks between direct and hole punch.
  const std::pair<PeerPathKind, std::uint8_t> bases[] = {
      {PeerPathKind::Direct, 0}, {PeerPathKind::Relay, 8}, {PeerPathKind::Lan, 2},
      {PeerPathKind::HolePunch, 4}, {PeerPathKind::Bootstrap, 6}};
  for (auto [path, base] : bases) {
    EXPECT_EQ(contact_rank(contact(2, {"10.0.0.2:1"}, path, TransportKind::Quic, 1)), base);
    EXPECT_EQ(contact_rank(contact(2, {"10.0.0.2:1"}, path, TransportKind::Tcp, 1)), base | 1);
  }
}

}  // namespace
}  // namespace vovere::supervisor
