/*
 * Checks the small helpers the supervisor leans on: choosing and ranking the addresses a node
 * offers, recognising its own addresses, time limits, decoding bans, list filters, media roots and
 * log texts. These are called directly with literal inputs, often from a table of cases, so a
 * failing case can be found by its name or text. The address tests pass in a fake rule for what
 * counts as global. The last test needs hubs and events and therefore runs on a real node from the
 * shared fixture.
 */
#include "supervisor/supervisor_routines.hpp"

#include <gtest/gtest.h>

#include "app/node_fixture.hpp"
#include "hub_rules/bodies.hpp"
#include "support/log_capture.hpp"

namespace vovere::supervisor {
namespace {

using app::testing::filled;

// The text must be a valid address, since the parse result is dereferenced directly.
core::SocketAddr addr(std::string_view text) { return *core::SocketAddr::parse(text); }

// Treats IPv4 addresses starting with 203 as global, so the expected tables do not depend on the
// real classification.
bool global_for_test(const core::SocketAddr& a) { return a.is_v4() && a.ip[0] == 203; }

TEST(LocalAddressCandidates, Table) {
  struct Case {
    const char* name;
    std::string_view advertised, listen;
    std::vector<std::string_view> interfaces;
    std::vector<AddressCandidate> expected;
  };
  const Case cases[] = {
      {"unspecified advertised, loopback listen: interfaces only",
       "0.0.0.0:0", "127.0.0.1:4000", {"192.168.1.5:4000", "10.0.0.5:4000"},
       {{addr("192.168.1.5:4000"), 180, false}, {addr("10.0.0.5:4000"), 180, false}}},
      {"advertised that is also an interface is listed once, with its own priority",
       "192.168.1.5:4000", "0.0.0.0:4000", {"192.168.1.5:4000", "10.0.0.5:4000"},
       {{addr("10.0.0.5:4000"), 180, false}, {addr("192.168.1.5:4000"), 100, false}}},
      {"global first, interfaces next, listen last",
       "203.0.113.7:4000", "192.168.1.9:4000", {"10.0.0.5:4000"},
       {{addr("203.0.113.7:4000"), 200, true},
        {addr("10.0.0.5:4000"), 180, false},
        {addr("192.168.1.9:4000"), 100, false}}},
      {"unusable interface addresses skipped",
       "0.0.0.0:0", "0.0.0.0:4000", {"[::1]:4000", "[::]:4000", "10.0.0.5:0", "[fe80::1%2]:4000"},
       {{addr("[fe80::1%2]:4000"), 180, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::SocketAddr> interfaces;
    for (auto a : c.interfaces) interfaces.push_back(addr(a));
    EXPECT_EQ(local_address_candidates(addr(c.advertised), addr(c.listen), interfaces, global_for_test),
              c.expected);
  }
  // The listen port wins unless it is 0, in which case the advertised port is used.
  EXPECT_EQ(interface_candidate_port(addr("1.2.3.4:5"), addr("0.0.0.0:0")), 5);
  EXPECT_EQ(interface_candidate_port(addr("1.2.3.4:5"), addr("0.0.0.0:6")), 6);
}

// The priority is ten times the number of addresses from this one to the end, so three addresses
// get 30, 20 and 10 and keep their order.
TEST(CandidatesFromAddresses, PrioritiesCountDown) {
  const std::vector<core::SocketAddr> addresses{addr("10.0.0.1:1"), addr("10.0.0.2:2"), addr("10.0.0.3:3")};
  EXPECT_EQ(candidates_from_addresses(addresses),
            (std::vector<AddressCandidate>{{addresses[0], 30, true},
                                           {addresses[1], 20, true},
                                           {addresses[2], 10, true}}));
  EXPECT_TRUE(candidates_from_addresses({}).empty());
}

TEST(CandidateAddresses, PrimaryFirstThenUsableOnesOnce) {
  const auto primary = addr("10.0.0.1:4000");
  const std::vector<core::SocketAddr> others{addr("10.0.0.1:4000"), addr("0.0.0.0:4000"),
                                             addr("127.0.0.1:4000"), addr("[::1]:4000"),
                                             addr("10.0.0.2:0"),     addr("10.0.0.3:4000"),
                                             addr("10.0.0.3:4000"),  addr("[fe80::3%2]:4000")};
  EXPECT_EQ(candidate_addresses(primary, others),
            (std::vector<core::SocketAddr>{primary, addr("10.0.0.3:4000"), addr("[fe80::3%2]:4000")}));
  EXPECT_EQ(candidate_addresses(primary, {}), std::vector{primary});
}

TEST(IsOwnAddress, Table) {
  const std::vector<core::SocketAddr> interfaces{addr("192.168.1.5:4000")};
  const std::vector<core::SocketAddr> learned{addr("198.51.100.9:61000")};
  const OwnAddresses own{addr("203.0.113.7:5000"), addr("0.0.0.0:4000"), interfaces, learned};
  const std::pair<std::string_view, bool> cases[] = {
      {"203.0.113.7:5000", true},   {"0.0.0.0:4000", true},       {"127.0.0.1:4000", true},
      {"127.8.9.1:4000", true},     {"[::1]:4000", true},         {"192.168.1.5:4000", true},
      {"198.51.100.9:61000", true}, {"127.0.0.1:4001", false},    {"192.168.1.5:4001", false},
      {"203.0.113.7:4000", false},  {"192.168.1.6:4000", false},  {"198.51.100.9:61001", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_own_address(addr(text), own), expected) << text;
}

// A deadline has passed at the very millisecond it names, and a missing one never passes. A
// missing expiry becomes now plus one day, 86,400,000 ms; a given one is kept even when it is long
// past, like 5 here.
TEST(TimeDefaults, Boundaries) {
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  EXPECT_FALSE(deadline_passed(std::nullopt, kNow));
  EXPECT_FALSE(deadline_passed(kNow + 1, kNow));
  EXPECT_TRUE(deadline_passed(kNow, kNow));
  EXPECT_TRUE(deadline_passed(kNow - 1, kNow));
  EXPECT_EQ(expiry_or_default(std::nullopt, kNow), kNow + 86'400'000);
  EXPECT_EQ(expiry_or_default(std::nullopt, 0), 86'400'000u);
  EXPECT_EQ(expiry_or_default(5, kNow), 5u);
}

TEST(DecodeBanDetails, OnlyWellFormedBans) {
  hub_rules::MemberBanBody body{filled(4), "spam", 10};
  core::Bytes encoded;
  hub_rules::encode_member_ban(encoded, body);
  events::EventEnvelope ban;
  ban.event_type = events::EventType::MemberBan;
  ban.body = encoded;
  EXPECT_EQ(decode_ban_details(ban), filled(4));

  events::EventEnvelope cut = ban;
  // Twenty bytes cannot hold even the 32-byte member id, so decoding has to fail cleanly.
  cut.body.resize(20);
  EXPECT_EQ(decode_ban_details(cut), std::nullopt);

  events::EventEnvelope kick = ban;
  // The body is still a well-formed ban, so the event type alone causes the refusal.
  kick.event_type = events::EventType::MemberKick;
  EXPECT_EQ(decode_ban_details(kick), std::nullopt);
}

TEST(TextDefaults, FillMissingTexts) {
  EXPECT_EQ(relay_failure_text(std::nullopt), "no relay peer could reach the target");
  EXPECT_EQ(relay_failure_text("busy"), "busy");
}

TEST(RelayHubContext, LabelThenHubId) {
  const auto context = relay_hub_context(filled(0xAB));
  // The label is 19 characters long, and the 32 id bytes follow at once with no separator or
  // terminator.
  EXPECT_EQ(std::string(context.begin(), context.begin() + 19), "vovere-relay-hub-v1");
  EXPECT_EQ(core::Bytes(context.begin() + 19, context.end()), core::Bytes(32, 0xAB));
}

TEST(ListFilters, RemoveOwnAddressesTextsAndIds) {
  std::vector<core::SocketAddr> addresses{addr("10.0.0.1:1"), addr("10.0.0.1:2"), addr("[fe80::1%2]:1"),
                                          addr("[fe80::1%3]:1")};
  const std::vector<core::SocketAddr> own{addr("10.0.0.1:1"), addr("[fe80::1%2]:1")};
  remove_own_addresses(addresses, own);
  EXPECT_EQ(addresses, (std::vector<core::SocketAddr>{addr("10.0.0.1:2"), addr("[fe80::1%3]:1")}));

  std::vector<std::string> texts{"a", "b", "a"};
  // Removes both copies of "a", not just the first.
  remove_text(texts, "a");
  EXPECT_EQ(texts, std::vector<std::string>{"b"});

  const core::KeyedSet<core::Id32> ids{filled(1), filled(2)};
  EXPECT_EQ(ids_except(ids, filled(1)), std::vector{filled(2)});

  // The pruning works on any element with a peer member; n shows which element is left.
  struct Punch {
    PeerId peer;
    int n;
  };
  std::vector<Punch> punches{{filled(1), 1}, {filled(2), 2}, {filled(1), 3}};
  prune_punch_targets(punches, filled(1));
  ASSERT_EQ(punches.size(), 1u);
  EXPECT_EQ(punches[0].n, 2);
}

// Peer 1 has current link 7, whose root is in the table. Peer 2 has no link and falls back to a
// root made from its key agreement. Peer 3 has neither and is left out, so callers can get fewer
// roots than peers. The results follow the order of the peers.
TEST(MediaRootsForPeers, LinkRootElseStaticRootElseLeftOut) {
  crypto::MediaRootTables tables;
  tables.link_media_roots.emplace(7, crypto::SecretKey(filled(0x77)));
  auto current_link = [](const PeerId& p) -> std::optional<std::uint64_t> {
    if (p == filled(1)) return 7;
    return std::nullopt;
  };
  auto agreement = [](const PeerId& p) -> std::optional<crypto::SecretKey> {
    if (p == filled(2)) return crypto::SecretKey(filled(0x22));
    return std::nullopt;
  };
  const std::vector<PeerId> peers{filled(1), filled(2), filled(3)};
  const auto roots = media_roots_for_peers(peers, tables, current_link, filled(9), agreement);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].first, filled(1));
  EXPECT_EQ(roots[0].second.copy(), filled(0x77));
  EXPECT_EQ(roots[1].first, filled(2));
  // Pins down only that peer 2 did not receive the link's root, not the derived value itself.
  EXPECT_NE(roots[1].second.copy(), filled(0x77));
}

TEST(UpnpRecords, TextsAndLevels) {
  vovere::testing::LogCapture log("vovere::supervisor");
  log_upnp_mapped(addr("203.0.113.7:4000"));
  log_upnp_unavailable();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info UPnP: port mapped \u2014 direct connections will work external=203.0.113.7:4000",
                             "debug UPnP port mapping not available"}));
}

class NodeSupervisorRoutines : public app::testing::NodeTest {};

TEST_F(NodeSupervisorRoutines, HubListsAndLookups) {
  auto a = node->create_hub("Alpha");
  now = now + 1;
  auto b = node->create_hub("Beta");
  ASSERT_TRUE(a && b);
  const PeerId self = node->identity_id();
  // The order matters here, unlike in hub_ids_text below, where either order is accepted.
  EXPECT_EQ(hubs_of_active_member(*node, self), (std::vector<HubId>{*a, *b}));
  // A ban record for peer 5 must not make it count as an active member.
  ASSERT_TRUE(node->ban_member(*b, filled(5), std::nullopt));
  EXPECT_TRUE(hubs_of_active_member(*node, filled(5)).empty());

  const std::string text = hub_ids_text(*node);
  EXPECT_TRUE(text == core::to_hex(*a) + ", " + core::to_hex(*b) ||
              text == core::to_hex(*b) + ", " + core::to_hex(*a))
      << text;
  auto channel = node->create_channel(*a, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(event_in_any_hub(*node, channel->second.id()));
  EXPECT_FALSE(event_in_any_hub(*node, events::EventId{filled(3)}));

  // From here on reading the hubs fails. The text becomes "error", and the lookup answers false
  // even for the event it found a moment ago, so false does not prove that an event is absent.
  app::NodeTestAccess::poison_hubs(*node);
  EXPECT_EQ(hub_ids_text(*node), "error");
  EXPECT_FALSE(event_in_any_hub(*node, channel->second.id()));
}

}  // namespace
}  // namespace vovere::supervisor
