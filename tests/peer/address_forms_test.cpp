// A peer's address in any of its written forms is judged as the address it is: an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) as the IPv4 address it maps, wherever a peer hands one over.
#include <gtest/gtest.h>

#include "net/tls/accept_limits.hpp"
#include "peer/connection.hpp"
#include "peer/dht.hpp"
#include "supervisor/supervisor_routines.hpp"

namespace vovere::peer {
namespace {

using supervisor::SupervisorShared;
using Dht = net::DhtMessage;

constexpr std::uint64_t kNow = 1'700'000'000'000;

core::SocketAddr at(const char* text) {
  return *core::SocketAddr::parse(text);
}

core::Id32 id(std::uint8_t a, std::uint8_t b = 0) {
  core::Id32 out{};
  out[0] = a;
  out[1] = b;
  return out;
}

struct Form {
  const char* address;
  // Kept from a link that is not on loopback.
  bool kept_from_remote;
  // Kept from a link on loopback.
  bool kept_from_loopback;
};

// Each mapped form beside the IPv4 address it stands for.
const Form kForms[] = {
    {"[::ffff:127.0.0.1]:7000", false, true},
    {"127.0.0.1:7000", false, true},
    {"[::ffff:224.0.0.251]:7000", false, false},
    {"224.0.0.251:7000", false, false},
    {"[::ffff:255.255.255.255]:7000", false, false},
    {"255.255.255.255:7000", false, false},
    {"[::ffff:0.0.0.0]:7000", false, false},
    {"0.0.0.0:7000", false, false},
    {"[::ffff:198.51.100.7]:7000", true, true},
    {"198.51.100.7:7000", true, true},
};

TEST(AddressForms, AMappedAddressIsJudgedAsTheIPv4AddressItMapsInEveryPeerInput) {
  for (const bool loopback_link : {false, true}) {
    for (const auto& form : kForms) {
      SCOPED_TRACE(std::string(form.address) + (loopback_link ? " from loopback" : " from remote"));
      const auto addr = at(form.address);
      const bool kept = loopback_link ? form.kept_from_loopback : form.kept_from_remote;

      // Candidates and the advertised address of a Hello (contacts and the DHT entry).
      net::HelloPayload hello;
      hello.candidates.push_back(net::EndpointCandidate{addr, net::TransportKind::Quic, 100});
      EXPECT_EQ(offered_addresses(hello, loopback_link).size(), kept ? 1u : 0u) << "candidate";
      net::HelloPayload advertised;
      advertised.advertised_addr = addr;
      EXPECT_EQ(offered_addresses(advertised, loopback_link).size(), kept ? 1u : 0u)
          << "advertised";

      // Routing entries from Nodes, from a Value's closer nodes and from PeerRecords.
      {
        SupervisorShared s(id(0xff));
        (void)answer_dht_message(s, id(3), Dht::Nodes{{net::DhtContact{id(40), addr, 0}}}, kNow,
                                 loopback_link);
        EXPECT_EQ(s.discovery.routing.find(id(40)) != nullptr, kept) << "nodes";
      }
      {
        SupervisorShared s(id(0xff));
        s.discovery.asked(id(3), id(61), kNow);
        (void)answer_dht_message(s, id(3),
                                 Dht::Value{std::nullopt, {net::DhtContact{id(41), addr, 0}}}, kNow,
                                 loopback_link);
        EXPECT_EQ(s.discovery.routing.find(id(41)) != nullptr, kept) << "closer nodes";
      }
      {
        SupervisorShared s(id(0xff));
        take_peer_records(s, {net::PeerRecordEntry{id(42), {addr}, {}, 0, 0}}, id(3),
                          loopback_link);
        EXPECT_EQ(s.discovery.routing.find(id(42)) != nullptr, kept) << "peer records";
      }
    }
  }
}

TEST(AddressForms, ALinkFromAMappedLoopbackAddressIsOnLoopback) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"[::ffff:127.0.0.1]:5", true},
      {"[::ffff:127.9.9.9]:5", true},
      {"127.0.0.1:5", true},
      {"[::1]:5", true},
      {"[::ffff:198.51.100.7]:5", false},
      {"[::127.0.0.1]:5", false},  // IPv4-compatible, not mapped
  };
  for (const auto& c : cases)
    EXPECT_EQ(supervisor::is_loopback(at(c.address)), c.loopback) << c.address;
}

TEST(AddressForms, AMappedSourceCountsAgainstTheCapOfTheIPv4AddressItMaps) {
  net::HandshakeGate gate;
  net::AcceptLimits limits;
  limits.max_pending_per_address = 2;
  auto [first, r1] = gate.try_enter(at("198.51.100.7:1"), limits);
  auto [second, r2] = gate.try_enter(at("[::ffff:198.51.100.7]:2"), limits);
  auto [third, r3] = gate.try_enter(at("[::ffff:198.51.100.7]:3"), limits);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_FALSE(third);
  EXPECT_EQ(r3, net::HandshakeGate::Refusal::PerAddress);
}

}  // namespace
}  // namespace vovere::peer
