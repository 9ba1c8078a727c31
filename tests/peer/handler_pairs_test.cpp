// Two real supervisors with the connection handler at both ends of a link: the Hello checks of
// a dialled link (the expected peer, the node itself) and what each end reports of a QUIC link
// and of a rendezvous pipe.

#include <gtest/gtest.h>

#include "net/discovery/cascade.hpp"
#include "support/real_nodes.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using supervisor::NodeEvent;
using supervisor::SupervisorShared;
using supervisor::test::LogCapture;
using supervisor::test::run_task;
using supervisor::test::run_until;
using namespace testing;

// Dials `to` over TCP+TLS from `from` and hands the link to `from`'s handler as a dialled one.
bool dial_tcp(Pair& pair, EstablishNode& from, core::SocketAddr to, std::optional<PeerId> expected) {
  auto& s = *from.supervisor;
  auto dialed = run_task(pair.io, net::tcp_connect_tls(s.tcp_configs(), to));
  if (!dialed) return false;
  s.spawn_connection_handler(
      supervisor::AcceptedConnection{supervisor::LinkTransport::Tcp, std::move(dialed->link), to,
                                     dialed->peer_certificate_hash, s.tcp_configs().certificate_hash, {}},
      expected, std::nullopt, true);
  return true;
}

TEST(DialledHello, AnotherIdentityThanTheExpectedPeerOrTheNodeItselfIsRefused) {
  struct Case {
    const char* name;
    bool to_self;
    const char* record;
  };
  const std::vector<Case> cases = {
      {"the dialled node is not the expected peer", false,
       "rejecting connection because peer identity does not match the requested target"},
      {"the node dialled its own address", true, "connected to ourselves; closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::get().clear();
    Pair pair;
    pair.start();
    const PeerId stranger = crypto::derive_identity_keys(crypto::random_array<32>()).peer_id();
    const auto target = c.to_self ? pair.a.supervisor->bind_addr() : pair.b.supervisor->bind_addr();
    const auto expected = c.to_self ? std::optional<PeerId>() : std::optional<PeerId>(stranger);
    ASSERT_TRUE(dial_tcp(pair, pair.a, target, expected));
    ASSERT_TRUE(run_until(pair.io, [&] { return LogCapture::get().count(c.record) >= 1; }, 10s));
    // B, which did answer, sees the link end too.
    ASSERT_TRUE(run_until(pair.io, [&] { return !pair.b.linked_to(pair.a.id()); }, 10s));
    (void)run_until(pair.io, [] { return false; }, 200ms);

    EXPECT_EQ(LogCapture::get().count(c.record), 1u);
    EXPECT_TRUE(pair.a.seen_of<NodeEvent::PeerConnected>().empty());
    pair.a.supervisor->shared()->with([&](SupervisorShared& s) {
      EXPECT_TRUE(s.connections.empty());
      EXPECT_TRUE(s.direct.link_sessions.empty());
      EXPECT_TRUE(s.media_roots.link_media_roots.empty());
      EXPECT_FALSE(s.peer_records.contains(pair.b.id()));
      // Only the node's own address is remembered as its own.
      EXPECT_EQ(s.known_own_addresses.size(), c.to_self ? 1u : 0u);
      if (c.to_self && !s.known_own_addresses.empty()) {
        EXPECT_EQ(s.known_own_addresses.front().ip, target.ip);
      }
    });
  }
}

// Both ends' PeerConnected: the first flag names a pipe, the second a TLS stream; a pipe is a
// relayed path whatever the link was given.
void expect_flags(EstablishNode& node, const PeerId& other, bool pipe, bool tls) {
  const auto connected = node.seen_of<NodeEvent::PeerConnected>();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].peer, other);
  EXPECT_EQ(connected[0].first_flag, pipe);
  EXPECT_EQ(connected[0].second_flag, tls);
  EXPECT_EQ(connected[0].path, pipe ? storage::PeerPathKind::Relay : storage::PeerPathKind::Direct);
}

TEST(LinkKinds, BothEndsOfAQuicLinkReportNeitherAPipeNorATlsStream) {
  Pair pair;
  pair.start();
  auto& a = *pair.a.supervisor;
  net::discovery::QuicDialer dialer{&a.quic_endpoint(), a.quic_executor()};
  auto link = run_task(pair.io, net::discovery::race_quic(pair.b.supervisor->quic_addr(), 5s, dialer));
  ASSERT_TRUE(link);
  ASSERT_EQ(link->link.kind(), net::LinkKind::Quic);
  a.spawn_connection_handler(
      supervisor::AcceptedConnection{supervisor::LinkTransport::Quic, std::move(link->link),
                                     pair.b.supervisor->quic_addr(), link->peer_certificate_hash,
                                     a.quic_configs().certificate_hash, a.quic_executor()},
      pair.b.id(), std::nullopt, true);
  ASSERT_TRUE(pair.linked(10s));
  expect_flags(pair.a, pair.b.id(), false, false);
  expect_flags(pair.b, pair.a.id(), false, false);
}

TEST(LinkKinds, BothEndsOfARendezvousPipeReportAPipeAndATlsStream) {
  Pair pair;
  net::test::PipeServer pipe(pair.io, {});
  meet_only_at_pipe(pair, pipe);
  pair.start();
  pair.a.post(supervisor::command::ReconnectHubMember{{pair.b.supervisor->bind_addr()}, pair.b.id(), 0, 1});
  ASSERT_TRUE(pair.linked(30s));
  expect_flags(pair.a, pair.b.id(), true, true);
  expect_flags(pair.b, pair.a.id(), true, true);
  stop_before_pipe(pair, pipe);
}

}  // namespace
}  // namespace vovere::peer
