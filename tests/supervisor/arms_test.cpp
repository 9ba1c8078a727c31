// The command arms, with recording fakes behind their seams.
#include "supervisor/arms/arms.hpp"

#include <sys/stat.h>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app/event_journal.hpp"
#include "app/node_fixture.hpp"
#include "app/node_names.hpp"
#include "crypto/media_keys.hpp"
#include "crypto/peer_session.hpp"
#include "crypto/random.hpp"
#include "peer/message_updates.hpp"
#include "peer/relayed_chat_basic.hpp"
#include "relays/deps.hpp"
#include "storage/archive.hpp"
#include "storage/archive_updates.hpp"
#include "storage/blob_store.hpp"
#include "supervisor/fixture.hpp"
#include "support/channel_message.hpp"

namespace vovere::supervisor::test {
namespace {

using vovere::testing::TempDir;

core::SocketAddr addr(std::string_view text) { return *core::SocketAddr::parse(text); }

// All bytes of the id take the same value, so equal arguments give equal ids and different
// arguments give different ones. The same helper makes hub, channel, message and invite ids. It
// has no key pair behind it, so tests that need a real identity derive one instead.
PeerId peer_id(std::uint8_t b) {
  PeerId id{};
  id.fill(b);
  return id;
}

// One call to the sending seam. The fake moves the message in, so the record owns it and can be
// examined after the arm has ended.
struct Sent {
  PeerId peer;
  net::PeerMessage message;
};

// A node whose arms dial and send into recorders.
struct ArmsNode {
  // Declared before `node`, because members are destroyed in reverse order: the node, whose config
  // points into this directory, goes first while the directory object still exists.
  TempDir dir;
  NodeUnderTest node;
  // A dial is recorded as soon as its task starts, before it waits on `hold_dials`, so a dial that
  // is being held is already counted here.
  std::vector<DialRequest> dials;
  std::vector<Sent> sent;
  // While set, dial tasks wait for it to clear.
  std::shared_ptr<bool> hold_dials = std::make_shared<bool>(false);
  // The answer the fake send gives. The message is recorded before the answer is returned, so a
  // send answered with false would still show up in `sent`.
  bool route_exists = true;
  // Read afresh at each call of the seam, so a test can fill it after the node has started, as the
  // presence test does between two commands.
  std::vector<PeerId> relay_targets;

  // `customize` runs after the default fakes are in place and can replace any of them; `configure`
  // runs on the loopback config before the start. The fakes capture `this`, so an ArmsNode must
  // stay where it was built. Variables that a customizing lambda captures by reference are
  // declared before the ArmsNode, so that they outlive the node that calls into them.
  explicit ArmsNode(const std::function<void(SupervisorSeams&)>& customize = {},
                    const std::function<void(SupervisorConfig&)>& configure = {}) {
    SupervisorSeams seams;
    seams.arms.dial = [this](Supervisor&, DialRequest request) -> asio::awaitable<void> {
      dials.push_back(request);
      // The shared pointer is copied into the coroutine, so after its first suspension the loop
      // reads nothing through `this`.
      auto hold = hold_dials;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // The flag is polled every 5 ms. A test that clears it then calls settle(), whose 30 ms
      // leave room for several polls, so held dials end within that one call. With the flag clear
      // from the start, the task ends without waiting on the timer.
      while (*hold) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    // Nothing reaches a link queue through this fake: messages land in `sent` in the order the
    // arms send them, and tests index into that order.
    seams.arms.send_to_peer = [this](Supervisor&, PeerId peer,
                                     net::PeerMessage message) -> asio::awaitable<bool> {
      sent.push_back({peer, std::move(message)});
      co_return route_exists;
    };
    seams.arms.relay_route_targets = [this](const SupervisorShared&) { return relay_targets; };
    // An empty list keeps the results independent of the network interfaces of the machine that
    // runs the tests.
    seams.arms.interface_addrs = [](std::uint16_t) { return std::vector<core::SocketAddr>{}; };
    if (customize) customize(seams);
    auto config = loopback_config(dir.path);
    if (configure) configure(config);
    auto started = node.start(std::move(config), std::move(seams));
    // EXPECT and not ASSERT, because an ASSERT returns from its function and cannot be used in a
    // constructor. The error is read only when the start failed.
    EXPECT_TRUE(started) << (started ? "" : started.error());
  }
  Supervisor& sup() { return *node.supervisor; }
  // Hands the command straight to the handler, past the command queue, and drives the loop until
  // the handler is done. Tasks that the arm left running, such as dials, joins or file shares, may
  // still be unfinished afterwards; settle() or run_until carries them on.
  void run(SupervisorCommand command) { run_void(node.io, sup().handle_command(std::move(command))); }
  // Runs the loop for a moment (it serves the follow-up queue), then stops it.
  void spawn_run_briefly() {
    node.spawn_run();
    // An io_context that ran out of work or was stopped stays stopped, and run_for would return at
    // once without this restart.
    node.io.restart();
    node.io.run_for(300ms);
    EXPECT_TRUE(node.stop());
  }
  // Lets spawned tasks run for a moment.
  void settle() { node.io.restart(), node.io.run_for(30ms); }
  // Takes what is already queued and does not run the loop, so an event from a task that is still
  // pending is missing here. Tests call it once before their command to throw away the events of
  // the start, then index into the result of the second call.
  std::vector<NodeEvent> drain_events() {
    std::vector<NodeEvent> out;
    while (auto e = node.events->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Registers a link queue for the peer and returns its receiving end.
  ChannelReceiver<net::PeerMessage> connect(const PeerId& peer, std::uint64_t link_id) {
    // The link id is entered both in the connection table and in the direct peer links, since a
    // disconnect is expected to clear both. The caller keeps the returned end in a local for as
    // long as the peer is to count as connected. With the default fake send, the arms' messages go
    // to `sent` and not into this queue.
    auto [tx, rx] = make_channel<net::PeerMessage>(node.io.get_executor(), 64);
    sup().shared()->with([&](SupervisorShared& sh) {
      sh.register_connection(peer, link_id, tx);
      sh.direct.peer_links[peer] = link_id;
    });
    return std::move(rx);
  }
  // Counts by message type, for arms whose sends may mix types, while `sent.size()` counts the
  // lot.
  template <typename T>
  std::size_t count_sent() const {
    return std::count_if(sent.begin(), sent.end(),
                         [](const Sent& s) { return s.message.template is<T>(); });
  }
};

TEST(ConnectionArms, PublicAddressDiscovered) {
  struct Case {
    const char* name;
    bool pinned;
    std::optional<std::string_view> first, second;
    // Empty means that the address from before the command must still stand.
    std::string_view advertised;
    std::size_t changes;
  };
  const Case cases[] = {
      {"no address", false, std::nullopt, std::nullopt, "", 0},
      {"UPnP pinned", true, "203.0.113.9:4000", std::nullopt, "", 0},
      {"new address", false, "203.0.113.9:4000", std::nullopt, "203.0.113.9:4000", 1},
      {"same address twice", false, "203.0.113.9:4000", "203.0.113.9:4000", "203.0.113.9:4000", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArmsNode n;
    const auto before = n.sup().advertised_addr();
    n.drain_events();
    // Raised by hand, so that the check for a lowered flag below proves that the arm lowered it.
    n.sup().discovery_pending().send(true);
    if (c.pinned) n.sup().set_upnp_pinned(true);
    auto post = [&](std::optional<std::string_view> a) {
      n.run(SupervisorCommand::PublicAddressDiscovered{
          a ? std::optional<core::SocketAddr>(addr(*a)) : std::nullopt});
    };
    post(c.first);
    // The second discovery is posted only where the case has one; a missing `first`, in contrast,
    // is posted as a discovery that found nothing.
    if (c.second) post(c.second);
    EXPECT_FALSE(n.sup().discovery_pending().borrow());
    EXPECT_EQ(n.sup().advertised_addr(), c.advertised.empty() ? before : addr(c.advertised));
    std::size_t changes = 0;
    for (const auto& e : n.drain_events()) changes += e.is<NodeEvent::AdvertisedAddressChanged>();
    EXPECT_EQ(changes, c.changes);
  }
}

TEST(ConnectionArms, UpnpPinsTheAddressAgainstLaterStun) {
  ArmsNode n;
  n.run(SupervisorCommand::UpnpPortMapped{addr("198.51.100.4:7000")});
  n.run(SupervisorCommand::PublicAddressDiscovered{addr("203.0.113.9:4000")});
  EXPECT_EQ(n.sup().advertised_addr(), addr("198.51.100.4:7000"));
  EXPECT_TRUE(n.sup().upnp_pinned());
}

// Expects no dial to the node itself, to a peer that already has a link, or to an address that
// cannot be a single remote endpoint (unspecified, port 0, multicast, broadcast). Private ranges
// are still dialled, since a peer may sit on the same network.
TEST(ConnectionArms, ConnectToAddress) {
  const PeerId other = peer_id(7);
  struct Case {
    const char* name;
    // A function and not a value, because the listen address can be asked for only once the node
    // of the case has started. `own_peer` exists for the same reason: the local id comes from the
    // running node.
    std::function<core::SocketAddr(Supervisor&)> target;
    std::optional<PeerId> peer;
    bool own_peer;
    bool connected;
    std::size_t dials;
  };
  const Case cases[] = {
      {"own id", [](Supervisor&) { return addr("198.51.100.1:5000"); }, std::nullopt, true, false, 0},
      {"own listen address", [](Supervisor& s) { return s.bind_addr(); }, other, false, false, 0},
      {"127.0.0.1 with the listen port",
       [](Supervisor& s) { return core::SocketAddr::v4({127, 0, 0, 1}, s.bind_addr().port); }, other,
       false, false, 0},
      {"connected peer", [](Supervisor&) { return addr("198.51.100.1:5000"); }, other, false, true, 0},
      {"no peer", [](Supervisor&) { return addr("198.51.100.1:5000"); }, std::nullopt, false, true, 1},
      {"unspecified address", [](Supervisor&) { return addr("0.0.0.0:5000"); }, other, false, false, 0},
      {"port 0", [](Supervisor&) { return addr("198.51.100.1:0"); }, other, false, false, 0},
      {"multicast", [](Supervisor&) { return addr("224.0.0.251:5000"); }, other, false, false, 0},
      {"broadcast", [](Supervisor&) { return addr("255.255.255.255:5000"); }, other, false, false, 0},
      {"private address allowed", [](Supervisor&) { return addr("192.168.1.20:5000"); }, other, false,
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArmsNode n;
    // Held outside the `if`, so that the receiving end lives until the case is over and the peer
    // stays connected throughout.
    std::optional<ChannelReceiver<net::PeerMessage>> link;
    if (c.connected) link.emplace(n.connect(other, 1));
    // In the "no peer" case peer 7 is connected as well, yet the dial goes out: a command that
    // names no peer cannot be matched to the existing link. The "connected peer" case uses the
    // same address with the peer named and gives no dial.
    auto peer = c.own_peer ? std::optional<PeerId>(n.sup().local_id()) : c.peer;
    n.run(SupervisorCommand::ConnectToAddress{c.target(n.sup()), peer, 1,
                                              storage::PeerPathKind::Lan});
    n.settle();
    // ASSERT, because the checks below index `dials[0]`.
    ASSERT_EQ(n.dials.size(), c.dials);
    if (c.dials) {
      EXPECT_EQ(n.dials[0].peer, peer);
      EXPECT_EQ(n.dials[0].flag, 1);
      EXPECT_EQ(n.dials[0].path, storage::PeerPathKind::Lan) << "the dial keeps the address's path";
      EXPECT_FALSE(n.dials[0].reconnect);
    }
  }
}

TEST(ConnectionArms, FormerAdvertisedAddressesAndAddressesThatMetThisNodeAreNotDialled) {
  ArmsNode n;
  const auto former = addr("198.51.100.40:4433");
  const auto met = addr("198.51.100.41:4433");
  const auto other = addr("198.51.100.42:4433");
  // Two mappings in a row: the second becomes the advertised address and leaves the first as one
  // this node used to have. Peers may still hand that old address out, and dialling it could lead
  // back to this node.
  n.run(SupervisorCommand::UpnpPortMapped{former});
  n.run(SupervisorCommand::UpnpPortMapped{addr("198.51.100.43:4433")});
  // A handshake on a link to `met` found this node's own identity.
  n.sup().shared()->with([&](SupervisorShared& s) { s.known_own_addresses.push_back(met); });
  struct Case {
    const char* name;
    core::SocketAddr target;
    std::size_t dials;
  };
  const Case cases[] = {
      {"a former advertised address", former, 0},
      {"an address that met this node", met, 0},
      {"the advertised address", addr("198.51.100.43:4433"), 0},
      {"another address", other, 1},
  };
  // The cases share one node, because the former and met addresses were built up on it. The dial
  // list is cleared each round, and the one address that is dialled comes last, so no dial to peer
  // 7 is in flight during the other cases.
  for (const auto& c : cases) {
    n.dials.clear();
    n.run(SupervisorCommand::ConnectToAddress{c.target, peer_id(7), 1});
    n.settle();
    EXPECT_EQ(n.dials.size(), c.dials) << c.name;
  }
  n.dials.clear();
  LogCapture::get().clear();
  // The same filter applies to a whole list: of the three addresses two are dropped and one is
  // left, so the cascade still starts. The log was cleared just before, so the record has to come
  // from this command.
  n.run(SupervisorCommand::ReconnectHubMember{{former, met, other}, peer_id(8), 0, 1});
  n.settle();
  ASSERT_EQ(n.dials.size(), 1u);
  EXPECT_EQ(n.dials[0].addresses, std::vector<core::SocketAddr>{other});
  // The record counts the addresses left.
  EXPECT_EQ(LogCapture::get().count("reconnecting to hub member peer=" + core::to_hex(peer_id(8)) +
                                    " addresses=1 attempt=0"),
            1u);
}

// Two limits are checked with dials held open: one running cascade per named peer, and
// kMaxDialTasks over all peers. Both have to be released when the dials end, which the last part
// checks.
TEST(ConnectionArms, OneCascadePerPeerAndTheCap) {
  ArmsNode n;
  *n.hold_dials = true;
  n.run(SupervisorCommand::ConnectToAddress{addr("198.51.100.1:5000"), peer_id(7), 0});
  // Same peer, other address: the first cascade to peer 7 is still held, so this one is dropped
  // and the count stays at 1.
  n.run(SupervisorCommand::ConnectToAddress{addr("198.51.100.2:5000"), peer_id(7), 0});
  n.settle();
  EXPECT_EQ(n.dials.size(), 1u);
  for (std::size_t i = 0; i < kMaxDialTasks + 5; ++i)
    n.run(SupervisorCommand::ConnectToAddress{addr("198.51.100.3:5000"), std::nullopt, 1});
  n.settle();
  // The held dial to peer 7 takes one slot, so of the kMaxDialTasks + 5 requests without a peer
  // kMaxDialTasks - 1 fit and the last 6 are refused. They name no peer, so the rule of one
  // cascade per peer does not thin them out first.
  EXPECT_EQ(n.dials.size(), kMaxDialTasks);
  *n.hold_dials = false;
  n.settle();
  // Once the hold is cleared, each dial that ends has to give its slot back. A slot left taken
  // would show here as a count above zero.
  EXPECT_EQ(n.sup().arms()->dial_tasks, 0u);
  // Peer 7 can be dialled again, so the end of its cascade cleared the mark for the peer as well
  // as the slot.
  n.run(SupervisorCommand::ConnectToAddress{addr("198.51.100.2:5000"), peer_id(7), 0});
  n.settle();
  EXPECT_EQ(n.dials.size(), kMaxDialTasks + 1);
}

// Own addresses are dropped from the list, and what is left keeps its order. With nothing left
// there is no dial at all.
TEST(ConnectionArms, ReconnectHubMember) {
  ArmsNode n;
  const auto own = n.sup().bind_addr();
  // The loopback form of the listen port leads back to this node, so it has to be recognised as
  // its own too.
  const auto loop_own = core::SocketAddr::v4({127, 0, 0, 1}, own.port);
  n.run(SupervisorCommand::ReconnectHubMember{{own, loop_own}, peer_id(3), 0, 5});
  n.settle();
  EXPECT_TRUE(n.dials.empty()) << "all addresses own";

  *n.hold_dials = true;
  const std::vector<core::SocketAddr> list = {addr("198.51.100.9:1"), own, addr("10.0.0.4:2"),
                                              addr("198.51.100.8:3")};
  n.run(SupervisorCommand::ReconnectHubMember{list, peer_id(4), 2, 5});
  n.settle();
  ASSERT_EQ(n.dials.size(), 1u);
  // Of the four addresses the own one, in second place, is gone and the other three keep their
  // order, which is the order the cascade receives them in.
  EXPECT_EQ(n.dials[0].addresses, (std::vector<core::SocketAddr>{
                                      addr("198.51.100.9:1"), addr("10.0.0.4:2"), addr("198.51.100.8:3")}));
  // The attempt number and its limit reach the dial unchanged, and `reconnect` is what sets it
  // apart from a ConnectToAddress dial, for which the flag is false.
  EXPECT_EQ(n.dials[0].attempt, 2u);
  EXPECT_EQ(n.dials[0].max_attempts, 5u);
  EXPECT_TRUE(n.dials[0].reconnect);
  // Other attempt numbers do not make it a new request: the held cascade to peer 4 blocks it by
  // peer alone.
  n.run(SupervisorCommand::ReconnectHubMember{list, peer_id(4), 0, 1});
  n.settle();
  EXPECT_EQ(n.dials.size(), 1u) << "already in flight";
  *n.hold_dials = false;
  // Lets the released dial finish before the node is torn down.
  n.settle();
}

// With no link to close the command still reports the result: first an Offline presence without a
// text, then the relay statistics. The checks below rely on that order.
TEST(ConnectionArms, DisconnectNeverConnectedPeer) {
  ArmsNode n;
  n.drain_events();
  n.run(SupervisorCommand::DisconnectPeer{peer_id(9)});
  auto events = n.drain_events();
  ASSERT_EQ(events.size(), 2u);
  auto* presence = events[0].get_if<NodeEvent::PresenceChanged>();
  ASSERT_NE(presence, nullptr);
  EXPECT_EQ(presence->peer, peer_id(9));
  EXPECT_EQ(presence->status, net::PresenceStatus::Offline);
  EXPECT_FALSE(presence->status_text);
  EXPECT_TRUE(events[1].is<NodeEvent::RelayStats>());
}

TEST(ConnectionArms, DisconnectClosesTheLinkQueueAndClearsThePeer) {
  ArmsNode n;
  const auto peer = peer_id(5);
  auto link = n.connect(peer, 11);
  const auto target = crypto::VoiceTarget::hub_channel(peer_id(1), peer_id(2));
  // Gives the peer an entry in the hub peers and in a call on top of its link, so that each of
  // these tables has something for the disconnect to remove.
  n.sup().shared()->with([&](SupervisorShared& sh) {
    sh.hub_peers.insert(peer, events::PeerScope::hub(peer_id(1)));
    (void)sh.calls.record_call_join(target, peer);
  });
  n.run(SupervisorCommand::DisconnectPeer{peer});
  n.sup().shared()->with([&](SupervisorShared& sh) {
    EXPECT_FALSE(sh.connections.contains(peer));
    EXPECT_TRUE(sh.hub_peers.peers(events::PeerScope::hub(peer_id(1))).empty());
    EXPECT_FALSE(sh.calls.joined(target, peer));
    EXPECT_FALSE(sh.direct.peer_links.contains(peer));
  });
  bool ended = false;
  // receive() gives no value only when the queue has been closed. Nothing was put into it, so an
  // empty answer within the two seconds means that the disconnect ended the queue a link writer
  // would be waiting on.
  asio::co_spawn(n.node.io, [&]() -> asio::awaitable<void> {
    auto got = co_await link.receive();
    ended = !got.has_value();
  }, asio::detached);
  EXPECT_TRUE(run_until(n.node.io, [&] { return ended; }, 2s)) << "the writer's queue stays open";
}

TEST(ConnectionArms, DisconnectMarksThePeerOfflineAndClearsTheHandlersTables) {
  ArmsNode n;
  const auto gone = peer_id(5), other = peer_id(6);
  auto gone_link = n.connect(gone, 11);
  auto other_link = n.connect(other, 12);
  // A hub member: its offline record stays.
  const auto& node = n.sup().node();
  const auto hub = *node->create_hub("kept");
  // Invite and acceptance make `gone` an active member of a hub the node holds, which is the
  // reason its presence record is kept and not dropped. The id of the invite is just a filled
  // array like the others.
  ASSERT_TRUE(node->create_invite(hub, peer_id(7), std::nullopt, std::nullopt));
  ASSERT_TRUE(node->accept_invite(hub, peer_id(7), gone));
  // Both peers get the same records, so the checks on `other` show that the disconnect clears by
  // peer and does not empty whole tables.
  n.sup().shared()->with([&](SupervisorShared& sh) {
    for (const auto& peer : {gone, other}) {
      PeerRecord record;
      record.peer_id = peer;
      ASSERT_TRUE(sh.peer_records.insert(record));
      sh.hub_peer_sets.insert(peer_id(1), peer);
    }
    // The text "here" is set so that its removal can be seen: the record has to end up Offline and
    // without a text.
    sh.peer_state.set_presence(gone, PresenceRecord{0, std::string("here"), 1});
    sh.peer_state.typing.insert(peer_id(1), peer_id(2), gone, 1);
  });
  n.run(SupervisorCommand::DisconnectPeer{gone});
  n.sup().shared()->with([&](SupervisorShared& sh) {
    EXPECT_FALSE(sh.peer_records.get(gone));
    EXPECT_FALSE(sh.hub_peer_sets.contains(peer_id(1), gone));
    // `at` throws if the entry is missing, so this line also requires that the record was changed
    // in place and not erased.
    const auto& record = sh.peer_state.presence.at(gone);
    EXPECT_EQ(record.status, static_cast<std::uint8_t>(net::PresenceStatus::Offline));
    EXPECT_FALSE(record.text);
    EXPECT_TRUE(sh.peer_state.typing.members(peer_id(1), peer_id(2)).empty()) << "no longer typing";
    // The other peer keeps all of it.
    EXPECT_TRUE(sh.peer_records.get(other));
    EXPECT_TRUE(sh.hub_peer_sets.contains(peer_id(1), other));
    EXPECT_TRUE(sh.connections.contains(other));
  });
}

// Three rules for the punch list: a connected peer is not added, a peer is listed once however
// often it is asked for, and a loopback address is left out of its targets.
TEST(ConnectionArms, StartNatPunch) {
  ArmsNode n;
  const auto peer = peer_id(6);
  {
    auto link = n.connect(peer, 3);
    n.run(SupervisorCommand::StartNatPunch{addr("198.51.100.5:9000"), {}, peer, peer_id(1), std::nullopt});
    EXPECT_TRUE(n.sup().arms()->punch_list.empty()) << "connected peer";
    // Removes the link before the rounds below. While it was registered, the command had no effect
    // on the list.
    n.sup().shared()->with([&](SupervisorShared& sh) { sh.unregister_connection(peer, 3); });
  }
  const PendingJoin join{peer_id(1), core::Bytes(64, 7)};
  for (int round = 0; round < 2; ++round) {
    n.run(SupervisorCommand::StartNatPunch{addr("198.51.100.5:9000"),
                                           {addr("127.0.0.1:9000"), addr("198.51.100.6:9000")},
                                           peer, peer_id(1), join});
  }
  auto& list = n.sup().arms()->punch_list;
  ASSERT_EQ(list.size(), 1u) << "one target per peer";
  EXPECT_EQ(list[0].addresses,
            (std::vector<core::SocketAddr>{addr("198.51.100.5:9000"), addr("198.51.100.6:9000")}));
  // This target came from a direct command; one that a failed join adds carries `from_join` set to
  // true.
  EXPECT_FALSE(list[0].from_join);
  // A new target is dated at least one full interval back, so the next pass over the list finds it
  // due at once and does not wait out kPunchInterval first.
  EXPECT_LE(list[0].last_attempt + kPunchInterval, std::chrono::steady_clock::now())
      << "first punch due";
  n.sup().shared()->with([&](SupervisorShared& sh) {
    // The join given with the command is kept under the peer, so a link that comes up through the
    // punch finds the hub and token to send.
    ASSERT_TRUE(sh.joins.pending_joins.contains(peer));
    EXPECT_EQ(sh.joins.pending_joins[peer], join);
  });
}

// ---- media ----

crypto::SecretKey key_of(std::uint8_t b) {
  // Equal bytes give equal roots, so a test can name a key by one number.
  core::ByteArray<32> raw;
  raw.fill(b);
  return crypto::SecretKey(raw);
}

// The target is a direct call between peers 1 and 2, and the node is neither of them, so it has no
// other side to send to. Each of the media commands has to come to nothing.
TEST(MediaArms, DirectTargetWithoutLocalIdSendsNothing) {
  ArmsNode n;
  const auto target = crypto::VoiceTarget::direct(peer_id(1), peer_id(2));
  n.run(SupervisorCommand::JoinVoice{target, 0, {}});
  n.run(SupervisorCommand::SendVoiceFrame{core::Bytes(80, 1), {}, 1, 960, target, 0});
  n.run(SupervisorCommand::StartVideo{target, 1, {}});
  n.run(SupervisorCommand::RequestVideoKeyframe{target, {}});
  n.run(SupervisorCommand::LeaveVoice{target});
  EXPECT_TRUE(n.sent.empty());
}

// Media is sealed separately for each participant. A participant with a live link gets the root of
// that link, one reached through a relay gets its static root, and a hub member outside the call
// gets nothing. The packets are opened again with the expected root, which shows which root the
// arm picked.
TEST(MediaArms, EachParticipantOpensWithTheRootItsSidePicks) {
  ArmsNode n;
  // The three roles: `linked` has link 5 and has joined, `relayed` has no link and has joined,
  // `idle` belongs to the hub but has not joined the call.
  const auto linked = peer_id(0x21), relayed = peer_id(0x22), idle = peer_id(0x23);
  const auto hub = peer_id(1), channel = peer_id(2);
  const auto target = crypto::VoiceTarget::hub_channel(hub, channel);
  const auto link_root = key_of(0x41), static_root = key_of(0x42), idle_root = key_of(0x43);
  auto link = n.connect(linked, 5);
  n.sup().shared()->with([&](SupervisorShared& sh) {
    for (const auto& p : {linked, relayed, idle}) sh.hub_peers.insert(p, events::PeerScope::hub(hub));
    // Link roots are filed under the link id and static roots under the peer id. The tables take
    // copies, so the test keeps its own roots to open the packets with.
    sh.media_roots.link_media_roots.emplace(5, link_root.copy());
    // The static root of the linked peer must not be used while its link has a root.
    sh.media_roots.relay_static_media_roots.emplace(linked, key_of(0x77));
    sh.media_roots.relay_static_media_roots.emplace(relayed, static_root.copy());
    sh.media_roots.relay_static_media_roots.emplace(idle, idle_root.copy());
    (void)sh.calls.record_call_join(target, linked);
    (void)sh.calls.record_call_join(target, relayed);
  });
  crypto::StreamId stream;
  stream.fill(9);
  const core::Bytes payload(80, 0x5a);
  n.run(SupervisorCommand::JoinVoice{target, 0, stream});
  // The announcement goes to the three hub peers, `idle` included, because a member has to learn
  // of a call before it can join. Media goes to the participants alone, which makes the next count
  // 2.
  EXPECT_EQ(n.count_sent<net::PeerMessage::VoiceJoin>(), 3u) << "joins reach every hub peer";
  n.sent.clear();
  n.run(SupervisorCommand::SendVoiceFrame{payload, stream, 17, 960, target, 0});
  ASSERT_EQ(n.sent.size(), 2u) << "a hub member that has not joined gets no media";
  const auto local = n.sup().local_id();
  std::vector<core::Bytes> ciphertexts;
  for (const auto& s : n.sent) {
    auto* data = s.message.get_if<net::PeerMessage::VoiceData>();
    ASSERT_NE(data, nullptr);
    EXPECT_NE(s.peer, idle);
    // Had the arm taken the 0x77 root filed for the linked peer, opening with `link_root` would
    // fail.
    const auto& root = s.peer == linked ? link_root : static_root;
    // Opening needs the same root, target, sender, stream and sequence number as sealing. The next
    // check changes the sequence from 17 to 18 and nothing else, and the packet no longer opens.
    auto opened = crypto::open_voice_packet(root.view(), target, local, stream, 17, data->payload);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, payload);
    EXPECT_FALSE(crypto::open_voice_packet(root.view(), target, local, stream, 18, data->payload))
        << "the sequence is the nonce";
    ciphertexts.push_back(data->payload);
  }
  // Payload, stream and sequence are the same for both participants, so the ciphertexts differ
  // because of the roots.
  EXPECT_NE(ciphertexts[0], ciphertexts[1]);

  n.sent.clear();
  // The 7 and the 2 return below as the two numbers the packet is opened with, 1234 returns as the
  // timestamp, and the `true` arrives as `delta == false`. One fragment sent as camera and as
  // screen share to two participants makes four messages.
  MediaFragment fragment{payload, stream, 1234, 7, 640, 480, 2, 3, target, true, 1};
  n.run(SupervisorCommand::SendVideoFragment{fragment});
  n.run(SupervisorCommand::SendScreenShareFragment{fragment});
  ASSERT_EQ(n.sent.size(), 4u);
  for (const auto& s : n.sent) {
    const auto& root = s.peer == linked ? link_root : static_root;
    if (auto* v = s.message.get_if<net::PeerMessage::VideoData>()) {
      EXPECT_FALSE(v->delta);
      EXPECT_EQ(v->timestamp, 1234u);
      auto opened = crypto::open_stream_packet(crypto::kVideoStreamLabel, root.view(), target, local,
                                               stream, 7, 2, v->payload);
      ASSERT_TRUE(opened);
      EXPECT_FALSE(crypto::open_stream_packet(crypto::kScreenShareStreamLabel, root.view(), target,
                                              local, stream, 7, 2, v->payload))
          << "camera and screen labels give different keys";
    } else {
      auto* d = s.message.get_if<net::PeerMessage::ScreenShareData>();
      ASSERT_NE(d, nullptr);
      EXPECT_TRUE(crypto::open_stream_packet(crypto::kScreenShareStreamLabel, root.view(), target,
                                             local, stream, 7, 2, d->payload));
    }
  }
  n.sent.clear();
  n.run(SupervisorCommand::RequestVideoKeyframe{target, stream});
  EXPECT_EQ(n.sent.size(), 2u) << "keyframe requests go to the joined participants";
  n.sent.clear();
  n.sup().shared()->with([&](SupervisorShared& sh) { sh.unregister_connection(linked, 5); });
  // The linked peer still has a static root on file, but losing the link took it out of the call,
  // so it is no longer a receiver. The sequence moves on to 18, because a number used twice with
  // the same root and stream would repeat a nonce.
  n.run(SupervisorCommand::SendVoiceFrame{payload, stream, 18, 960, target, 0});
  ASSERT_EQ(n.sent.size(), 1u) << "a participant whose link ended left the call";
  EXPECT_EQ(n.sent[0].peer, relayed);
}

// The named peer needs neither a link nor a place in the target: peer 8 is not one of the two
// sides of the call. JoinVoice sends nothing for a target like this one, so the announcement
// follows a path of its own.
TEST(MediaArms, AnnounceGoesToTheNamedPeerOnly) {
  ArmsNode n;
  const auto target = crypto::VoiceTarget::direct(peer_id(1), peer_id(2));
  n.run(SupervisorCommand::AnnounceVoiceJoin{target, 1, peer_id(8), {}});
  ASSERT_EQ(n.sent.size(), 1u);
  EXPECT_EQ(n.sent[0].peer, peer_id(8));
  EXPECT_EQ(n.sent[0].message.get_if<net::PeerMessage::VoiceJoin>()->codec, 1);
}

// ---- updates ----

TEST(UpdateArms, TwoEditsCarryTwoUpdateIdsBothSeenAndSent) {
  ArmsNode n;
  const auto hub = peer_id(1);
  // Two hub peers, so each edit leaves as two copies. Entries 0 and 1 of `sent` belong to the
  // first edit, 2 and 3 to the second.
  n.sup().shared()->with([&](SupervisorShared& sh) {
    sh.hub_peers.insert(peer_id(0x31), events::PeerScope::hub(hub));
    sh.hub_peers.insert(peer_id(0x32), events::PeerScope::hub(hub));
  });
  LogCapture::get().clear();
  n.run(SupervisorCommand::EditMessage{"one", hub, peer_id(2), peer_id(3)});
  n.run(SupervisorCommand::EditMessage{"two", hub, peer_id(2), peer_id(3)});
  ASSERT_EQ(n.sent.size(), 4u);
  // The null result of get_if is not checked, so this helper is meant for messages that are known
  // to be edits.
  auto id_of = [&](std::size_t i) { return n.sent[i].message.get_if<net::PeerMessage::MessageEdit>()->update_id; };
  // One id per edit, shared by its copies, lets a receiver that gets the edit by two routes apply
  // it once. The second edit of the same message needs an id of its own, or it would pass for a
  // repeat of the first.
  EXPECT_EQ(id_of(0), id_of(1));
  EXPECT_NE(id_of(0), id_of(2));
  n.sup().shared()->with([&](SupervisorShared& sh) {
    // The node enters its own ids among the seen updates too, next to those it would note for
    // updates from peers.
    EXPECT_TRUE(sh.seen_ids.updates.contains(id_of(0)));
    EXPECT_TRUE(sh.seen_ids.updates.contains(id_of(2)));
  });
}

// The node's own edits and deletes meet the rule peers' updates meet, before the archive
// changes and before anything is sent.
TEST(UpdateArms, OwnEditsAndDeletesFollowTheAuthorRule) {
  struct Case {
    const char* name;
    bool edit;
    bool own_row;
    bool own_hub;  // the local node owns the hub, so it holds manage_messages
    // One expectation for two effects: the archive row changes and one message is sent, or neither
    // happens.
    bool taken;
  };
  // Editing is bound to the author alone: the owner of the hub may not edit another member's
  // message. Deleting is open to the author and to a holder of manage_messages, so the same owner
  // may delete it.
  const Case cases[] = {
      {"edit of the own message", true, true, false, true},
      {"edit of another's message", true, false, false, false},
      {"edit of another's message as the hub's owner", true, false, true, false},
      {"delete of the own message", false, true, false, true},
      {"delete of another's message without manage_messages", false, false, false, false},
      {"delete of another's message with manage_messages", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArmsNode n;
    auto& node = *n.sup().node();
    // Unless the case needs ownership, the hub is a plain id that the node does not hold, so it
    // gives the node no permissions there.
    HubId hub = peer_id(1);
    ChannelId channel = peer_id(2);
    if (c.own_hub) {
      hub = node.create_hub("Garden").value();
      channel = node.create_channel(hub, "general", hub_rules::ChannelType::Text).value().first;
    }
    const MessageId message = peer_id(3);
    const PeerId author = c.own_row ? n.sup().local_id() : peer_id(0x77);
    // The row has to exist first, since the author the rule compares against is stored in it.
    ASSERT_TRUE(storage::archive_insert_if_absent(n.sup().database(), n.sup().storage_key(), message,
                                                  hub, channel, author, "Ann", 1000, "before"));
    n.sup().shared()->with([&](SupervisorShared& sh) { sh.hub_peers.insert(peer_id(0x31), events::PeerScope::hub(hub)); });
    if (c.edit)
      n.run(SupervisorCommand::EditMessage{"after", hub, channel, message});
    else
      n.run(SupervisorCommand::DeleteMessage{hub, channel, message});
    auto row = storage::load_archived_message(n.sup().database(), message).value();
    ASSERT_TRUE(row);
    // The row stays after a delete with its `deleted` mark set, so it can be loaded in each case
    // and the mark that fits the command is compared.
    EXPECT_EQ(c.edit ? row->edited : row->deleted, c.taken);
    EXPECT_EQ(n.sent.size(), c.taken ? 1u : 0u);
  }
}

TEST(UpdateArms, Presence) {
  ArmsNode n;
  // With nobody to tell, nothing is sent, but the new status and text still have to be stored as
  // the node's own presence.
  n.run(SupervisorCommand::SetPresence{"out", net::PresenceStatus::DoNotDisturb});
  EXPECT_TRUE(n.sent.empty());
  n.sup().shared()->with([&](SupervisorShared& sh) {
    EXPECT_EQ(sh.own_presence.status, net::PresenceStatus::DoNotDisturb);
    EXPECT_EQ(sh.own_presence.text, std::optional<std::string>("out"));
  });
  auto link = n.connect(peer_id(4), 1);
  // Peer 4 is listed both as connected and as a relay target, peer 5 as a relay target alone. The
  // two lists are joined before sending, which gives two messages and not three.
  n.relay_targets = {peer_id(4), peer_id(5)};
  n.run(SupervisorCommand::SetPresence{std::nullopt, net::PresenceStatus::Online});
  ASSERT_EQ(n.sent.size(), 2u) << "a peer both connected and relayed gets one update";
  EXPECT_EQ(n.sent[0].peer, peer_id(4));
  EXPECT_EQ(n.sent[1].peer, peer_id(5));
}

// The hub has no peers on file, so there is nobody to send to, and the commands must not fall back
// to a wider audience.
TEST(UpdateArms, TypingAndReceiptsGoOnlyToHubPeers) {
  ArmsNode n;
  n.run(SupervisorCommand::SendTyping{true, peer_id(1), peer_id(2)});
  n.run(SupervisorCommand::SendReadReceipt{peer_id(1), peer_id(2), peer_id(3)});
  EXPECT_TRUE(n.sent.empty());
}

// ---- the node's own channel message ----

// The own copy's archive write is queued behind a slow step (a slow disk): the first copy
// goes out only once the row is written, and the peer's reaction and receipt, handled right
// then, are saved.
TEST(MessageArms, AReactionAndAReceiptToTheOwnMessageHandledRightAfterTheSendAreSaved) {
  // Declared empty here and filled in later, because the hook needs the hub, the channel and the
  // sealed message, which exist only once the node runs. The fake holds it by reference, so the
  // later assignment takes effect.
  std::function<void(Supervisor&)> on_first_send;
  std::size_t sends = 0;
  ArmsNode n([&](SupervisorSeams& seams) {
    seams.arms.send_to_peer = [&](Supervisor& s, PeerId, net::PeerMessage) -> asio::awaitable<bool> {
      ++sends;
      // The exchange empties the hook before it runs, so the reaction and the receipt are handed
      // in once even if more copies were sent.
      if (auto first = std::exchange(on_first_send, nullptr)) first(s);
      co_return true;
    };
  });
  auto& node = *n.sup().node();
  const auto hub = node.create_hub("Garden").value();
  const auto channel = node.create_channel(hub, "general", hub_rules::ChannelType::Text).value().first;
  app::InviteId invite{};
  invite.fill(0x11);
  ASSERT_TRUE(node.create_invite(hub, invite, std::nullopt, std::nullopt));
  // A derived identity and not a filled id: the reader goes through invite and acceptance like a
  // real member. Its membership is checked here, so a reaction lost later cannot be blamed on a
  // missing member.
  const PeerId reader = crypto::derive_identity_keys(crypto::random_array<32>()).peer_id();
  ASSERT_TRUE(node.accept_invite(hub, invite, reader));
  ASSERT_TRUE(node.is_active_member(hub, reader));
  n.sup().shared()->with([&](SupervisorShared& sh) { sh.hub_peers.insert(reader, events::PeerScope::hub(hub)); });
  const std::string text = "first light";
  auto fields = node.seal_channel_message(hub, channel, peer_id(0x42),
                                          core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(fields) << fields.error();
  const auto message_id = fields->message_id;

  // The gate stands in for the disk. The database job waits on the future until the promise is
  // set, and later writes queue up behind it. The promise is set from the io loop, so the job has
  // to block a thread other than the loop's, or the two would wait for each other.
  std::promise<void> slow_disk;
  auto gate = slow_disk.get_future().share();
  auto slow = n.sup().kept_database()->queue(n.node.io.get_executor(), [gate](storage::Database&) {
    gate.wait();
    return std::string();
  });
  // A local of the test and not of the hook, because the handlers the hook spawns go on after the
  // hook has returned.
  const relays::RelayDeps deps = relays::relay_deps(n.sup());
  bool row_when_handled = true;
  on_first_send = [&](Supervisor& s) {
    // Looks for the row at the moment the first copy leaves. The initial value is true, so a hook
    // that did not run would pass unnoticed here; the check that `sends` is 1 rules that out.
    row_when_handled = storage::load_archived_message(s.database(), message_id).value().has_value();
    peer::MessageUpdate reaction{
        peer::MessageUpdateKind::ReactionAdd, peer_id(0x51), hub, channel, message_id, "+1"};
    // Both handlers are spawned detached, as the hook is a plain function and cannot await them.
    // That also lets them compete with the rest of the arm, which is the situation to be covered.
    asio::co_spawn(
        n.node.io,
        peer::handle_message_update(deps, reader, std::move(reaction), peer::UpdatePath::Direct),
        asio::detached);
    net::PeerMessage::ReadReceipt receipt{peer_id(0x52), hub, channel, message_id, 1};
    asio::co_spawn(n.node.io, peer::handle_relayed_receipt(deps, reader, receipt), asio::detached);
  };
  // The slow disk finishes once the arm has queued its write and waits.
  asio::post(n.node.io, [&] { slow_disk.set_value(); });
  n.run(SupervisorCommand::SendChannelMessage{vovere::testing::channel_message_of(*fields)});
  EXPECT_TRUE(row_when_handled) << "the first copy left before the own copy was stored";
  EXPECT_EQ(sends, 1u);
  ASSERT_TRUE(storage::load_archived_message(n.sup().database(), message_id).value().has_value())
      << "the arm ends after its row is written";

  // Events are gathered over several polls, because the two awaited ones need not arrive in the
  // same poll and draining removes them from the queue.
  std::vector<NodeEvent> events;
  ASSERT_TRUE(run_until(n.node.io, [&] {
    for (auto& e : n.drain_events()) events.push_back(std::move(e));
    return events.size() >= 2;
  }));
  // Loaded anew after the events, since the UI events alone do not prove that the reaction and the
  // receipt were written.
  auto row = storage::load_archived_message(n.sup().database(), message_id).value();
  ASSERT_TRUE(row);
  ASSERT_EQ(row->reactions.size(), 1u) << "the reaction was shown but not saved";
  EXPECT_EQ(row->receipts.size(), 1u) << "the receipt was shown but not saved";
  // Reads the same message through the page the UI loads as well, where the text is decrypted and
  // the receipt appears as a reader name.
  app::NodeNames names(node);
  auto page = storage::load_archive_page(names, n.sup().storage_key(), n.sup().database(), hub, channel,
                                         std::nullopt, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].text, text);
  ASSERT_EQ(page->items[0].reactions.size(), 1u);
  EXPECT_EQ(page->items[0].reader_names.size(), 1u);
}

// Sends already waiting behind the first go out in the same arm run, in their order, each copy
// only once its own row is committed; another command between two sends ends the group.
TEST(MessageArms, SendsWaitingBehindOneAnotherGoTogetherEachAfterItsOwnRow) {
  std::vector<std::pair<MessageId, bool>> sends;  // the message, and whether its row was there
  ArmsNode n([&](SupervisorSeams& seams) {
    // Notes for each channel message whether its row was in the archive at the moment of the send.
    // Other message types are answered with true and left out of the record.
    seams.arms.send_to_peer = [&](Supervisor& s, PeerId, net::PeerMessage m) -> asio::awaitable<bool> {
      if (const auto* message = m.get_if<net::PeerMessage::ChannelMessage>())
        sends.emplace_back(message->message_id,
                           storage::load_archived_message(s.database(), message->message_id).value().has_value());
      co_return true;
    };
  });
  auto& node = *n.sup().node();
  const auto hub = node.create_hub("Garden").value();
  const auto channel = node.create_channel(hub, "general", hub_rules::ChannelType::Text).value().first;
  const PeerId reader = peer_id(0x31);
  n.sup().shared()->with([&](SupervisorShared& sh) { sh.hub_peers.insert(reader, events::PeerScope::hub(hub)); });
  const auto sealed = [&](std::uint8_t id) {
    const std::string text = "line " + std::to_string(id);
    auto fields = node.seal_channel_message(hub, channel, peer_id(id),
                                            core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(fields) << fields.error();
    return vovere::testing::channel_message_of(*fields);
  };
  const auto first = sealed(0x41), second = sealed(0x42), third = sealed(0x43);
  // These three wait in the command queue while `first` is handed to the handler directly. The arm
  // may take `second` along, but it has to stop at LoadDirectMessages: pulling `third` forward
  // would change the order of the commands.
  for (auto command : {SupervisorCommand{SupervisorCommand::SendChannelMessage{second}},
                       SupervisorCommand{SupervisorCommand::LoadDirectMessages{}},
                       SupervisorCommand{SupervisorCommand::SendChannelMessage{third}}})
    ASSERT_EQ(n.sup().command_sender().try_post(std::move(command)), PostResult::Posted);
  n.run(SupervisorCommand::SendChannelMessage{first});
  ASSERT_EQ(sends.size(), 2u) << "the send behind another command went with the group";
  EXPECT_EQ(sends[0].first, first.message_id);
  EXPECT_EQ(sends[1].first, second.message_id);
  EXPECT_TRUE(sends[0].second && sends[1].second) << "a copy left before its own row was committed";
  // The third message was neither sent nor archived, so the arm left it in the queue and did not
  // take it out and lose it.
  EXPECT_FALSE(storage::load_archived_message(n.sup().database(), third.message_id).value().has_value());
}

// ---- log-only commands ----

TEST(AdminArms, OnlyLog) {
  // These commands leave a log record and nothing else: no message to a peer and no event to the
  // UI. The log is cleared after the start, so the counts belong to the three commands. A kick
  // without a reason is logged with a fixed text in its place.
  ArmsNode n;
  n.drain_events();
  LogCapture::get().clear();
  n.run(SupervisorCommand::KickMember{peer_id(1), peer_id(2), std::nullopt});
  n.run(SupervisorCommand::ListHubs{});
  n.run(SupervisorCommand::UpsertRole{peer_id(1), "mods", 5, 2});
  EXPECT_EQ(LogCapture::get().count("kicking member"), 1u);
  EXPECT_EQ(LogCapture::get().count("reason=no reason provided"), 1u);
  EXPECT_EQ(LogCapture::get().count("hub list hubs="), 1u);
  EXPECT_EQ(LogCapture::get().count("upserting role"), 1u);
  EXPECT_TRUE(n.sent.empty());
  EXPECT_TRUE(n.drain_events().empty());
}

// ---- joins ----

struct Roads {
  // The names of the roads in the order they were tried. The direct race is entered when it ends,
  // not when it begins, so "direct" missing from the list can mean that the race is still running.
  std::vector<std::string> tried;
  std::string succeeds;  // the road that carries the join; empty for none
  // Zero makes the race fail at once; a longer time holds the join inside it, so that a test can
  // act in the meantime.
  std::chrono::milliseconds race_time{0};
  int knocks = 0;
};

// Replaces each road of a join with a fake that notes its name and succeeds if it is the one
// chosen in `succeeds`. The fakes share ownership of the record, so a join that outlives the
// supervisor can still write to it.
void fake_roads(SupervisorSeams& seams, std::shared_ptr<Roads> roads) {
  auto road = [roads](std::string name) {
    roads->tried.push_back(name);
    return roads->succeeds == name;
  };
  seams.arms.join_via_connected_peer = [road](SupervisorHandle, HubId,
                                              Bytes) -> asio::awaitable<bool> {
    co_return road("connected");
  };
  seams.arms.hub_join_route = [road](SupervisorHandle, PeerId, HubId,
                                     Bytes) -> asio::awaitable<bool> { co_return road("route"); };
  seams.arms.race_direct_paths = [road, roads](SupervisorHandle, std::vector<core::SocketAddr>,
                                               bool)
      -> asio::awaitable<std::expected<std::shared_ptr<AcceptedConnection>, std::string>> {
    // The wait comes before the entry in `tried`, and the race is refused whatever `succeeds`
    // says, so no case here is carried by the direct road.
    if (roads->race_time.count()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, roads->race_time);
      co_await timer.async_wait(asio::use_awaitable);
    }
    (void)road("direct");
    co_return std::unexpected(std::string("refused"));
  };
  seams.arms.join_via_fallback_route = [road](SupervisorHandle, HubId, Bytes,
                                              core::SocketAddr) -> asio::awaitable<bool> {
    co_return road("fallback");
  };
  seams.arms.request_relay_route = [road](SupervisorHandle, PeerId,
                                          PendingJoin) -> asio::awaitable<bool> {
    co_return road("relay route");
  };
  seams.arms.request_relay_assisted_connect = [road](SupervisorHandle, PeerId,
                                                     PendingJoin) -> asio::awaitable<bool> {
    co_return road("assisted");
  };
  // A fixed text, so the test can recognise it in the event that asks for a punch.
  seams.arms.encode_punch_link = [](Supervisor&, const HubId&) { return std::string("vovere://punch/x"); };
}

// The roads are tried in a fixed order and the first success ends the ladder. Without a known
// inviter the roads that address a peer ("route", "relay route", "assisted") are skipped, which
// leaves connected, direct and fallback.
TEST(JoinArms, Ladder) {
  const std::vector<std::string> all = {"connected", "route",      "direct",
                                        "fallback",  "relay route", "assisted"};
  struct Case {
    std::string succeeds;
    bool expected_peer;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {"connected", true, {"connected"}},
      {"route", true, {"connected", "route"}},
      {"fallback", true, {"connected", "route", "direct", "fallback"}},
      {"relay route", true, {"connected", "route", "direct", "fallback", "relay route"}},
      {"assisted", true, all},
      {"", true, all},
      {"", false, {"connected", "direct", "fallback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.succeeds + (c.expected_peer ? " with peer" : " without peer"));
    auto roads = std::make_shared<Roads>();
    roads->succeeds = c.succeeds;
    ArmsNode n([&](SupervisorSeams& seams) { fake_roads(seams, roads); });
    n.drain_events();
    const auto addr_primary = addr("198.51.100.7:4100");
    std::optional<PeerId> peer;
    if (c.expected_peer) peer = peer_id(0x51);
    n.run(SupervisorCommand::JoinHub{{addr("198.51.100.8:4100")}, Bytes(64, 1), addr_primary,
                                     peer_id(0x61), peer});
    // Waiting for the expected number of roads is not enough, since a ladder that went on after a
    // success would pass. The settle() behind it gives a surplus road time to appear before the
    // lists are compared.
    ASSERT_TRUE(run_until(n.node.io, [&] { return roads->tried.size() >= c.tried.size(); }, 5s));
    n.settle();
    EXPECT_EQ(roads->tried, c.tried);
  }
}

TEST(JoinArms, ASupervisorGoneWhileTheRaceRunsEndsTheLadderAfterIt) {
  auto roads = std::make_shared<Roads>();
  // Long enough that the 30 ms of settle() end inside the race, with "connected" and "route" tried
  // and "direct" not yet entered.
  roads->race_time = 200ms;
  ArmsNode n([&](SupervisorSeams& seams) { fake_roads(seams, roads); });
  n.drain_events();
  n.run(SupervisorCommand::JoinHub{{}, Bytes(96, 1), addr("198.51.100.7:4100"), peer_id(0x61),
                                   peer_id(0x51)});
  n.settle();
  ASSERT_EQ(roads->tried, (std::vector<std::string>{"connected", "route"})) << "the race waits";
  // A weak pointer observes the end of the join without prolonging it: the context expires once
  // the supervisor and the join task have both let go of it.
  std::weak_ptr<ArmContext> arms = n.sup().arms();
  // The supervisor goes away while the join is suspended in the race. On waking, the join must
  // notice this and stop before it touches anything that belonged to the supervisor.
  n.node.supervisor.reset();
  EXPECT_TRUE(run_until(n.node.io, [&] { return arms.expired(); }, 5s)) << "the join ended";
  // "direct" is entered by the fake itself when its wait ends. The fallback road and the relay
  // roads would follow if the ladder went on.
  EXPECT_EQ(roads->tried, (std::vector<std::string>{"connected", "route", "direct"}))
      << "no road after the race, no punch";
  EXPECT_TRUE(n.drain_events().empty());
}

TEST(JoinArms, AllRoadsFailingAsksForAPunch) {
  auto roads = std::make_shared<Roads>();
  ArmsNode n([&](SupervisorSeams& seams) { fake_roads(seams, roads); });
  n.drain_events();
  const auto primary = addr("198.51.100.7:4100");
  // Each byte holds its own position, so the checks below show which part of the token went where:
  // bytes 0 to 31 become the invite id and bytes 64 to 95 the public key.
  Bytes token(96, 0);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i);
  // The clock moves on while the command runs, so the expiry is checked against a range: not
  // before this reading plus the lifetime, and not after a later reading plus the lifetime.
  const auto before = n.sup().settings().clock();
  n.run(SupervisorCommand::JoinHub{{addr("198.51.100.8:4100")}, token, primary, peer_id(0x61),
                                   peer_id(0x51)});
  std::optional<NodeEvent> event;
  // The first event to arrive has to be the request for a punch, so a failed join does not
  // announce anything else ahead of it.
  ASSERT_TRUE(run_until(n.node.io, [&] { return (event = n.node.events->try_receive()).has_value(); }, 5s));
  auto* punch = event->get_if<NodeEvent::NatPunchNeeded>();
  ASSERT_NE(punch, nullptr);
  EXPECT_EQ(punch->link, "vovere://punch/x");
  EXPECT_EQ(punch->addr, primary);
  {
    // The punch list is read under its mutex, and the scope lets go of the lock before the shared
    // state is entered.
    std::lock_guard lock(n.sup().arms()->punch_mutex);
    ASSERT_EQ(n.sup().arms()->punch_list.size(), 1u);
    EXPECT_TRUE(n.sup().arms()->punch_list[0].from_join);
    EXPECT_EQ(n.sup().arms()->punch_list[0].peer, peer_id(0x51));
  }
  n.sup().shared()->with([&](SupervisorShared& sh) {
    ASSERT_TRUE(sh.joins.pending_joins.contains(peer_id(0x51)));
    // The send step reads the bootstrap record to seal to the inviter.
    ASSERT_TRUE(sh.relay.bootstraps.contains(peer_id(0x51)));
    const auto& entry = sh.relay.bootstraps.at(peer_id(0x51));
    EXPECT_EQ(entry.hub, peer_id(0x61));
    EXPECT_EQ(entry.invite_id[0], 0);
    EXPECT_EQ(entry.invite_id[31], 31);
    EXPECT_EQ(entry.invite_public[0], 64) << "bytes 64 to 95 are the invite's public key";
    EXPECT_EQ(entry.invite_public[31], 95);
    EXPECT_GE(entry.expires_at, before + kRelayBootstrapLifetimeMs) << "a day from the command";
    EXPECT_LE(entry.expires_at, n.sup().settings().clock() + kRelayBootstrapLifetimeMs);
  });
}

// The join waits for the inviter from before the direct race, so that a link the inviter's punch
// brings up while the joiner's own dials still run carries it; the race then ends without a
// road after it and without asking the user for a punch link.
TEST(JoinArms, ALinkToTheInviterThatComesUpDuringTheRaceCarriesTheJoin) {
  auto roads = std::make_shared<Roads>();
  // A full second, so after the 30 ms of settle() the race is still far from its end when the link
  // comes up.
  roads->race_time = 1s;
  ArmsNode n([&](SupervisorSeams& seams) { fake_roads(seams, roads); });
  n.drain_events();
  const Bytes token(96, 7);
  const auto inviter = peer_id(0x51);
  n.run(SupervisorCommand::JoinHub{
      {addr("198.51.100.8:4100")}, token, addr("198.51.100.7:4100"), peer_id(0x61), inviter});
  n.settle();
  ASSERT_EQ(roads->tried, (std::vector<std::string>{"connected", "route"})) << "the race runs";
  // The join has to be on file already, while the race runs. If it were stored only after the race
  // had failed, a link that came up now would find nothing to send.
  n.sup().shared()->with([&](SupervisorShared& sh) {
    auto held = sh.joins.pending_joins.find(inviter);
    ASSERT_NE(held, sh.joins.pending_joins.end()) << "a link coming up now finds no join to carry";
    EXPECT_EQ(held->second.hub, peer_id(0x61));
    EXPECT_EQ(held->second.token, token);
  });
  // Stands for the inviter's punch getting through: the peer now has a registered link, which the
  // waiting join is meant to notice.
  auto link = n.connect(inviter, 7);
  n.node.io.restart();
  // Two seconds are longer than what is left of the race, so a race running to its end would have
  // entered "direct". The list stays at two roads, so the race was given up early and no road came
  // after it.
  n.node.io.run_for(2s);
  EXPECT_EQ(roads->tried, (std::vector<std::string>{"connected", "route"}));
  for (const auto& event : n.drain_events())
    EXPECT_EQ(event.get_if<NodeEvent::NatPunchNeeded>(), nullptr)
        << "a punch link asked for while linked";
}

TEST(JoinArms, ShortTokenOrNoPeerWritesNoBootstrapEntry) {
  // Each round lacks one of the two things the entry needs: first a known peer with a token of 64
  // bytes, which ends before the public key would begin, then a token of 96 bytes without a peer
  // to file it under.
  for (bool with_peer : {true, false}) {
    ArmsNode n;
    std::optional<PeerId> peer;
    if (with_peer) peer = peer_id(0x51);
    Bytes token(with_peer ? 64 : 96, 3);
    n.run(SupervisorCommand::JoinHub{{}, token, addr("198.51.100.7:4100"), peer_id(0x61), peer});
    n.settle();
    n.sup().shared()->with([&](SupervisorShared& sh) { EXPECT_TRUE(sh.relay.bootstraps.empty()); });
  }
}

TEST(JoinArms, CommandBehindASlowJoinIsServedAtOnce) {
  auto roads = std::make_shared<Roads>();
  // Five seconds of race against a limit of four for both commands: the check on the time can hold
  // only if the join runs on in the background and does not keep its arm busy.
  roads->race_time = 5s;
  ArmsNode n([&](SupervisorSeams& seams) { fake_roads(seams, roads); });
  const auto started = std::chrono::steady_clock::now();
  n.run(SupervisorCommand::JoinHub{{}, Bytes(64, 1), addr("198.51.100.7:4100"), peer_id(0x61), std::nullopt});
  n.run(SupervisorCommand::AnnounceVoiceJoin{crypto::VoiceTarget::direct(peer_id(1), peer_id(2)), 0,
                                             peer_id(8), {}});
  EXPECT_EQ(n.sent.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // No inviter is given, so "route" is skipped, and "direct" would appear only at the end of the
  // race.
  EXPECT_EQ(roads->tried, (std::vector<std::string>{"connected"})) << "the race is still running";
}

TEST(JoinArms, InviteLinks) {
  struct Case {
    const char* name;
    std::expected<InviteLinkInfo, std::string> decoded;
    std::optional<std::string> rejected;
    std::optional<std::string_view> primary;
  };
  InviteLinkInfo base;
  base.inviter = peer_id(0x51);
  base.addr = addr("198.51.100.20:4000");
  base.hub = peer_id(0x61);
  base.token = Bytes(64, 2);
  InviteLinkInfo expired = base;
  // One is an instant far in the past for any current clock, so the link counts as expired
  // whenever the test runs.
  expired.expiry = 1;
  InviteLinkInfo ranked = base;
  ranked.candidates = {{addr("10.0.0.2:4000"), 100}, {addr("203.0.113.2:4000"), 200}};
  const Case cases[] = {
      {"invalid", std::unexpected(std::string("bad prefix")), "Invalid invite link: bad prefix", std::nullopt},
      {"expired", expired, "Invite link has expired", std::nullopt},
      {"no candidates", base, std::nullopt, "198.51.100.20:4000"},
      {"highest priority first", ranked, std::nullopt, "203.0.113.2:4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto roads = std::make_shared<Roads>();
    // The follow-up join ends on its first road, so a single entry in `tried` is enough to show
    // that it ran.
    roads->succeeds = "connected";
    std::vector<core::SocketAddr> raced;
    ArmsNode n([&](SupervisorSeams& seams) {
      fake_roads(seams, roads);
      // The text of the link plays no part: the fake hands back the result of the case, a decoded
      // invite or an error.
      seams.arms.decode_invite_link = [&](std::string_view) { return c.decoded; };
      seams.arms.join_via_fallback_route = [](SupervisorHandle, HubId, Bytes,
                                              core::SocketAddr) -> asio::awaitable<bool> {
        co_return true;
      };
    });
    n.drain_events();
    n.run(SupervisorCommand::JoinViaInviteLink{"vovere://invite/x"});
    // Read before the loop runs, since a rejection has to come from the arm itself. A good link
    // gives no event at this point, just a command placed in the queue.
    auto events = n.drain_events();
    if (c.rejected) {
      ASSERT_EQ(events.size(), 1u);
      auto* rejected = events[0].get_if<NodeEvent::HubJoinRejected>();
      ASSERT_NE(rejected, nullptr);
      EXPECT_EQ(rejected->reason, *c.rejected);
      // The loop runs in the rejected cases too. Without it an empty list would prove nothing,
      // because a posted JoinHub would still be waiting in the queue.
      n.spawn_run_briefly();
      EXPECT_TRUE(roads->tried.empty()) << "nothing posted";
    } else {
      EXPECT_TRUE(events.empty());
      n.spawn_run_briefly();
      EXPECT_EQ(roads->tried, (std::vector<std::string>{"connected"})) << "the JoinHub follow-up ran";
    }
  }
}

TEST(JoinArms, InviteSignalingWindows) {
  std::vector<InviteSignalingPlan> plans;
  int published = 0;
  ArmsNode n([&](SupervisorSeams& seams) {
    // Captures the plan in place of the signaling itself, so window, role and link can be read
    // without any network.
    seams.arms.invite_join_signaling_task = [&](Supervisor&, InviteSignalingPlan plan) {
      plans.push_back(std::move(plan));
    };
    seams.arms.publish_invite_code = [&](Supervisor&, const InviteSignalingPlan&) { ++published; };
  });
  // The last field decides the role. False makes a joiner, which has no link to publish and gets
  // the fixed window; true makes an inviter, whose link is carried in the plan and published once.
  n.run(SupervisorCommand::StartInviteSignaling{Bytes(64, 4), std::nullopt, peer_id(0x61), false});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].window, std::chrono::milliseconds(kJoinerSignalingWindow));
  EXPECT_EQ(plans[0].role, "joiner");
  EXPECT_TRUE(plans[0].join);
  EXPECT_EQ(published, 0) << "a joiner publishes nothing";
  n.run(SupervisorCommand::StartInviteSignaling{Bytes(64, 4), std::string("vovere://invite/y"),
                                                peer_id(0x61), true});
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[1].role, "inviter");
  EXPECT_EQ(plans[1].link, std::optional<std::string>("vovere://invite/y"));
  EXPECT_EQ(published, 1);
}

// ---- direct messages and history ----

TEST(DirectArms, OfflineNoticeCarriesTheFullIdAndTheMessageIsStored) {
  ArmsNode n;
  n.drain_events();
  const auto peer = peer_id(0xab);
  auto link = n.connect(peer, 4);  // connected, but no session
  n.run(SupervisorCommand::SendDirectMessage{"hello", peer});
  auto events = n.drain_events();
  // The notice comes first and the echo of the message second, and the checks go by that order.
  // The message is shown although it could not be sent.
  ASSERT_EQ(events.size(), 2u);
  auto* notice = events[0].get_if<NodeEvent::StatusText>();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text, core::to_hex(peer) + " is offline. The message goes out when you are both online.");
  auto* dm = events[1].get_if<NodeEvent::DirectMessage>();
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->text, "hello");
  EXPECT_EQ(dm->sender, n.sup().local_id());
  EXPECT_TRUE(n.sent.empty());
  n.sup().shared()->with([&](SupervisorShared& sh) {
    // Kept for later under the peer, with no time of sending, which marks it as still to go out.
    ASSERT_EQ(sh.direct.pending.by_peer[peer].size(), 1u);
    EXPECT_FALSE(sh.direct.pending.by_peer[peer][0].sent_at);
  });
  n.run(SupervisorCommand::LoadDirectMessages{});
  // Loading brings the same message back from the database, and `restored` tells it apart from one
  // that was just written.
  events = n.drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].get_if<NodeEvent::DirectMessage>()->restored);
}

TEST(DirectArms, CallsRestoredOldestFirstOneRowPerCall) {
  ArmsNode n;
  const auto target = crypto::VoiceTarget::direct(peer_id(1), peer_id(2));
  // Recorded out of order, with starting times 300, 100 and 200, so the sorted result cannot be
  // the order of insertion. The fourth record repeats the id 0x11 and adds the times 150 and 180,
  // so it has to update the row of the first call at 100 and not add a fourth row.
  n.run(SupervisorCommand::RecordDirectCall{std::nullopt, std::nullopt, peer_id(0x13), peer_id(2), 300, target, true});
  n.run(SupervisorCommand::RecordDirectCall{std::nullopt, std::nullopt, peer_id(0x11), peer_id(2), 100, target, true});
  n.run(SupervisorCommand::RecordDirectCall{std::nullopt, std::nullopt, peer_id(0x12), peer_id(2), 200, target, false});
  n.run(SupervisorCommand::RecordDirectCall{150, 180, peer_id(0x11), peer_id(2), 100, target, true});
  n.drain_events();
  n.run(SupervisorCommand::LoadDirectCalls{});
  auto events = n.drain_events();
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::uint64_t> starts;
  for (const auto& e : events) {
    auto* call = e.get_if<NodeEvent::DirectCall>();
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(call->restored);
    starts.push_back(call->started_at);
  }
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{100, 200, 300}));
  // The oldest call carries the end time of its second record, so the update reached the stored
  // row.
  EXPECT_EQ(events[0].get_if<NodeEvent::DirectCall>()->ended_at, std::optional<std::uint64_t>(180));
}

TEST(DirectArms, StoreFailuresAreShown) {
  ArmsNode n;
  // With the tables gone each write fails, which is the simplest way to a real database error. The
  // message and the call are still shown, each followed by a status line that says it was not
  // stored.
  ASSERT_TRUE(n.sup().database().execute("DROP TABLE direct_messages"));
  ASSERT_TRUE(n.sup().database().execute("DROP TABLE direct_calls"));
  n.drain_events();
  n.run(SupervisorCommand::StoreDirectMessage{"hi", peer_id(0x21), peer_id(2), peer_id(2), 5});
  n.run(SupervisorCommand::RecordDirectCall{std::nullopt, std::nullopt, peer_id(0x11), peer_id(2), 100,
                                            crypto::VoiceTarget::direct(peer_id(1), peer_id(2)), true});
  auto events = n.drain_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].is<NodeEvent::DirectMessage>());
  ASSERT_TRUE(events[1].is<NodeEvent::StatusText>());
  EXPECT_TRUE(events[1].get_if<NodeEvent::StatusText>()->text.starts_with("Failed to store direct message: "));
  EXPECT_TRUE(events[2].is<NodeEvent::DirectCall>());
  ASSERT_TRUE(events[3].is<NodeEvent::StatusText>());
  EXPECT_TRUE(events[3].get_if<NodeEvent::StatusText>()->text.starts_with("Failed to store direct call: "));
}

// ---- archive and preferences ----

TEST(HistoryArms, EmptyPageAndFailingDatabase) {
  ArmsNode n;
  n.drain_events();
  // A channel without messages still gets an answer: an empty page with nothing further to load,
  // and with the `reset` flag of the command passed back.
  n.run(SupervisorCommand::LoadChannelHistoryPage{std::nullopt, peer_id(1), peer_id(2), 50, true,
                                                  std::nullopt});
  auto events = n.drain_events();
  ASSERT_EQ(events.size(), 1u);
  auto* page = events[0].get_if<NodeEvent::ChannelHistoryPage>();
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->messages.empty());
  EXPECT_FALSE(page->has_more);
  EXPECT_TRUE(page->reset);
  n.run(SupervisorCommand::LoadMessageContext{peer_id(1), peer_id(2), peer_id(3), 25, 25});
  events = n.drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].get_if<NodeEvent::MessageContext>()->messages.empty());

  // Both the messages and the search terms are dropped, so paging, searching and loading a context
  // all hit an error.
  ASSERT_TRUE(n.sup().database().execute("DROP TABLE channel_archive_messages"));
  ASSERT_TRUE(n.sup().database().execute("DROP TABLE channel_archive_terms"));
  n.run(SupervisorCommand::LoadChannelHistoryPage{std::nullopt, peer_id(1), peer_id(2), 50, true,
                                                  std::nullopt});
  n.run(SupervisorCommand::SearchChannelArchive{"hello world", 50, storage::ArchiveSearchScope{storage::ArchiveSearchScope::All{}}});
  n.run(SupervisorCommand::LoadMessageContext{peer_id(1), peer_id(2), peer_id(3), 25, 25});
  events = n.drain_events();
  // In the order of the three commands above, because the events are compared with them by index.
  const char* prefixes[] = {"Failed to load channel history: ", "Failed to search channel archive: ",
                            "Failed to load message context: "};
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto* text = events[i].get_if<NodeEvent::StatusText>();
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text.starts_with(prefixes[i])) << text->text;
  }
}

TEST(PreferenceArms, FollowerRestartsOnlyWhenEndpointsChange) {
  int starts = 0;
  ArmsNode n([&](SupervisorSeams& seams) {
    // The pipe URLs: the enabled ws endpoints.
    seams.notification_endpoint_list = [](const std::vector<storage::RelayEndpoint>& list) {
      // Keeps just the endpoints that are enabled and have a ws address. The follower depends on
      // this result, so disabling such an endpoint changes it, while other settings do not.
      RendezvousEndpoints out;
      for (const auto& e : list)
        if (e.enabled && e.url.starts_with("ws")) out.pipe_urls.push_back(e.url);
      return out;
    };
    seams.spawn_knock_follower = [&](Supervisor&) {
      ++starts;
      // The real seam returns a function that stops the follower; with the fake there is nothing
      // to stop.
      return std::function<void()>([] {});
    };
  });
  n.drain_events();
  n.run(SupervisorCommand::LoadAppPreferences{});
  auto events = n.drain_events();
  ASSERT_EQ(events.size(), 1u);
  auto prefs = events[0].get_if<NodeEvent::AppPreferences>()->preferences;
  // Brings the running configuration in line with the loaded preferences, so that the first save
  // finds no difference and has no reason to start a follower.
  n.sup().set_rendezvous(n.sup().seams().notification_endpoint_list(prefs.relay_endpoints));
  n.run(SupervisorCommand::SaveAppPreferences{prefs});
  EXPECT_EQ(starts, 0) << "unchanged endpoints";
  auto changed = prefs;
  bool disabled = false;
  for (auto& e : changed.relay_endpoints)
    if (e.enabled && e.url.starts_with("ws")) e.enabled = false, disabled = true;
  // Guards the setup: if the default list held no enabled ws endpoint, the save below would change
  // nothing and the count would say nothing.
  ASSERT_TRUE(disabled);
  n.run(SupervisorCommand::SaveAppPreferences{changed});
  EXPECT_EQ(starts, 1) << "a pipe endpoint disabled";
  EXPECT_TRUE(n.drain_events().empty());
  // The next save cannot be written. It goes back to the first endpoints, which is a change again,
  // so the follower starts a second time and the failure is reported on top of that.
  ASSERT_TRUE(n.sup().database().execute("DROP TABLE app_settings"));
  n.run(SupervisorCommand::SaveAppPreferences{prefs});
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(n.sup().rendezvous(), n.sup().seams().notification_endpoint_list(prefs.relay_endpoints))
      << "a failed save keeps the new configuration";
  events = n.drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].get_if<NodeEvent::StatusText>()->text.starts_with("Failed to save media preferences: "));
}

// ---- publishing ----

TEST(PublishArms, IdentityEventWithoutPeersAndTwicePublished) {
  ArmsNode n;
  events::EventEnvelope event;
  n.run(SupervisorCommand::PublishEvent{event, std::nullopt});
  EXPECT_TRUE(n.sent.empty());
  n.sup().shared()->with([&](SupervisorShared& sh) {
    // One peer is attached to the scope of all and one to the scope of hub 1. An event without a
    // hub goes to the first, an event of hub 1 to the second, and neither gets the other's.
    sh.hub_peers.insert(peer_id(0x31), events::PeerScope::all());
    sh.hub_peers.insert(peer_id(0x32), events::PeerScope::hub(peer_id(1)));
  });
  n.run(SupervisorCommand::PublishEvent{event, std::nullopt});
  n.run(SupervisorCommand::PublishEvent{event, std::nullopt});
  // The same event published twice gives two notices: the arm does not hold back an event it has
  // sent before. The earlier publish, made with no peers on file, is not made up for.
  ASSERT_EQ(n.sent.size(), 2u) << "published twice, noticed twice";
  EXPECT_EQ(n.sent[0].peer, peer_id(0x31));
  n.run(SupervisorCommand::PublishEvent{event, peer_id(1)});
  ASSERT_EQ(n.sent.size(), 3u);
  EXPECT_EQ(n.sent[2].peer, peer_id(0x32));
}

// ---- attachments ----

TEST(AttachmentArms, SharedWithoutPeersAndMissingPath) {
  ArmsNode n;
  n.drain_events();
  LogCapture::get().clear();
  // A failure is said on the status line, never passed over as a send.
  const auto fifo = n.dir.path / "pipe";
  // Opening a FIFO for reading blocks until somebody writes to it, so the arm has to refuse it by
  // its type before reading. The symbolic link below leads to the same FIFO and has to be refused
  // as well, under the name of the link.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sparse = n.dir.path / "big.bin";
  { std::ofstream(sparse) << ""; }
  // One byte over the limit, 104857601 bytes. Growing an empty file this way writes no data, so
  // the test stays quick.
  std::filesystem::resize_file(sparse, storage::kMaxAttachmentSize + 1);
  const auto link = n.dir.path / "to-pipe";
  std::filesystem::create_symlink(fifo, link);
  struct Case {
    std::filesystem::path path;
    const char* shown;
  };
  const Case refusals[] = {
      {n.dir.path / "missing.bin", "Sending 'missing.bin' failed: failed to read attachment"},
      {fifo, "Sending 'pipe' failed: attachment"},
      {link, "Sending 'to-pipe' failed: attachment"},
      {n.dir.path, "failed: attachment"},
      {sparse, "Sending 'big.bin' failed: attachment exceeds 104857600 bytes"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path.string());
    LogCapture::get().clear();
    n.run(SupervisorCommand::SendAttachment{c.path.string(), peer_id(1), peer_id(2)});
    std::optional<NodeEvent> event;
    // The file is looked at outside the arm, so the refusal arrives through the loop some time
    // after run() has returned.
    ASSERT_TRUE(run_until(n.node.io, [&] { return (event = n.node.events->try_receive()).has_value(); }, 5s));
    auto* status = event->get_if<NodeEvent::StatusText>();
    ASSERT_NE(status, nullptr);
    EXPECT_NE(status->text.find(c.shown), std::string::npos) << status->text;
    EXPECT_EQ(LogCapture::get().count("attachment broadcast failed"), 1u);
  }

  const auto file = n.dir.path / "notes.txt";
  { std::ofstream(file) << "some notes"; }
  n.run(SupervisorCommand::SendAttachment{file.string(), peer_id(1), peer_id(2)});
  std::optional<NodeEvent> event;
  ASSERT_TRUE(run_until(n.node.io, [&] { return (event = n.node.events->try_receive()).has_value(); }, 5s));
  auto* transfer = event->get_if<NodeEvent::FileTransfer>();
  ASSERT_NE(transfer, nullptr);
  // With no peers in the hub nothing is sent, yet the transfer is shown as outgoing and the
  // manifest is kept, so a peer that asks later can still be served.
  EXPECT_EQ(transfer->details.file_name, "notes.txt");
  EXPECT_TRUE(transfer->details.outgoing);
  EXPECT_TRUE(std::filesystem::exists(transfer->details.path));
  EXPECT_TRUE(n.sent.empty());
  n.sup().shared()->with([&](SupervisorShared& sh) {
    // The blob handler answers chunk requests from the own offers, kept apart from the
    // received manifests.
    EXPECT_EQ(sh.offered_manifests.size(), 1u);
    EXPECT_TRUE(sh.relay.blob_manifests.empty());
  });
}


// ---- more of the connection, join and signaling arms ----

TEST(ConnectionArms, AChangedAddressRecomputesTheRelayFlagFromTheNodesSwitches) {
  struct Case {
    const char* name;
    std::optional<std::string> relay_disabled;
    std::string_view address;
    bool relay;
  };
  // The flag needs both a globally reachable address and relaying not switched off. Each of the
  // last two cases takes one of these away.
  const Case cases[] = {
      {"global address", std::nullopt, "8.8.4.4:4000", true},
      {"private address", std::nullopt, "192.168.1.9:4000", false},
      {"global address, relaying switched off", std::string("1"), "8.8.4.4:4000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArmsNode n({}, [&](SupervisorConfig& config) {
      // Replaces the lookup of environment variables, so settings of the machine that runs the
      // tests have no influence. The lambda holds its own copy of the switch, since the node may
      // ask for it at any later time.
      config.settings.env = [switch_off = c.relay_disabled](std::string_view name) -> std::optional<std::string> {
        if (name == "VOVERE_RELAY_DISABLED") return switch_off;
        return std::nullopt;
      };
    });
    // Subscribed before the command, so the value read afterwards has come through an update of
    // the watch.
    auto watch = n.sup().advertised_watch().subscribe(n.node.io.get_executor());
    n.run(SupervisorCommand::PublicAddressDiscovered{addr(c.address)});
    EXPECT_EQ(n.sup().relay(), c.relay);
    EXPECT_EQ(watch.borrow(), addr(c.address)) << "the watch carries the new address";
  }
}

TEST(JoinArms, AJoinThatFailsEverywhereButFindsTheHubHeldEndsSilently) {
  auto roads = std::make_shared<Roads>();
  ArmsNode n([&](SupervisorSeams& seams) { fake_roads(seams, roads); });
  // The node already holds the hub that it is asked to join, as it would if its membership had
  // arrived by another way during the attempt.
  auto hub = n.sup().node()->create_hub("Held");
  ASSERT_TRUE(hub);
  n.drain_events();
  n.run(SupervisorCommand::JoinHub{{}, Bytes(64, 1), addr("198.51.100.7:4100"), *hub, peer_id(0x51)});
  // All six roads are tried and refused first, so the quiet ending comes from the check for the
  // hub and not from a road that worked.
  ASSERT_TRUE(run_until(n.node.io, [&] { return roads->tried.size() == 6; }, 5s));
  n.settle();
  EXPECT_TRUE(n.drain_events().empty()) << "no NatPunchNeeded";
  {
    std::lock_guard lock(n.sup().arms()->punch_mutex);
    EXPECT_TRUE(n.sup().arms()->punch_list.empty());
  }
  // The waiting join has to be removed as well, or a later link to the inviter would send a join
  // for a hub the node is already in.
  n.sup().shared()->with([&](SupervisorShared& sh) { EXPECT_TRUE(sh.joins.pending_joins.empty()); });
}

TEST(JoinArms, AnInviterWhoseInviteExpiredSignalsWithAZeroWindow) {
  // The clock of the node reads this value, so moving it moves the node's time without waiting. It
  // is shared, because the config keeps a copy of the lambda.
  auto now = std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000'000);
  std::vector<InviteSignalingPlan> plans;
  ArmsNode n(
      [&](SupervisorSeams& seams) {
        seams.arms.invite_join_signaling_task = [&](Supervisor&, InviteSignalingPlan plan) {
          plans.push_back(std::move(plan));
        };
      },
      [&](SupervisorConfig& config) { config.settings.clock = [now] { return now->load(); }; });
  Bytes token(64, 4);
  app::InviteId invite{};
  // The invite id is the first part of the token. The arm finds the stored invite from the token
  // it is given, so the two have to match.
  std::copy_n(token.begin(), invite.size(), invite.begin());
  // The deadline lies 60,000 ms after the starting time and is what the window of an inviter is
  // measured against.
  ASSERT_TRUE(n.sup().node()->store_invite_key(invite, storage::InviteKey{{}, {}, now->load(), now->load() + 60'000}));

  struct Case {
    const char* name;
    std::uint64_t at;
    std::chrono::milliseconds window;
  };
  // The window is the time left: 60,000 ms at the start and 0 at the deadline. An hour after the
  // start the difference would be negative, and with unsigned times it would wrap to a huge
  // window, so it has to be held at 0.
  const Case cases[] = {
      {"a minute before the deadline", now->load(), 60'000ms},
      {"at the deadline", now->load() + 60'000, 0ms},
      {"long after it", now->load() + 3'600'000, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now->store(c.at);
    plans.clear();
    n.run(SupervisorCommand::StartInviteSignaling{token, std::string("vovere://invite/z"), peer_id(0x61), true});
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].window, c.window);
  }
  // A joiner keeps its fixed window whatever the invite's state.
  plans.clear();
  // The clock still stands an hour past the start, with the invite long expired, and the window
  // for the joiner is unaffected.
  n.run(SupervisorCommand::StartInviteSignaling{token, std::nullopt, peer_id(0x61), false});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].window, std::chrono::milliseconds(kJoinerSignalingWindow));
}

// ---- a hub of the supervisor's node, authored by another node ----

// An owner's hub "Garden" that the supervisor's node and a third member joined; the owner's
// events reach the supervisor's node as a received batch would.
struct OwnedHub {
  // Declared before `owner` for the same reason as in ArmsNode: the node is destroyed before the
  // directory it works in.
  app::testing::TempDir owner_dir;
  std::unique_ptr<app::Node> owner;
  // Borrowed from the supervisor under test, so the ArmsNode has to be declared before the
  // OwnedHub and outlive it.
  app::Node* local = nullptr;
  PeerId third = app::testing::keys_from(7).peer_id();
  HubId hub{};

  // The owner does all the authoring. Both members accept the invite on the owner's side, and the
  // local node learns of its own membership when it takes in the history.
  explicit OwnedHub(app::Node& node) : local(&node) {
    owner = std::make_unique<app::Node>(owner_dir.path, app::testing::keys_from(9), app::system_clock_ms);
    hub = owner->create_hub("Garden").value();
    EXPECT_TRUE(owner->create_invite(hub, app::testing::filled(0x11), std::nullopt, std::nullopt));
    EXPECT_TRUE(owner->accept_invite(hub, app::testing::filled(0x11), local->identity_id()));
    EXPECT_TRUE(owner->accept_invite(hub, app::testing::filled(0x11), third));
    // The local node does not hold the hub yet, so it needs this entry, naming the owner, before
    // it can take in events for it.
    local->ensure_placeholder_hub(hub, owner->identity_id());
    sync();
  }
  // Hands over the complete history each time, in topological order, so that an event comes after
  // the ones it builds on. Later calls repeat the events the local node already has and add the
  // new ones. Changes that the owner makes are unknown to the local node until this runs.
  void sync() {
    auto history = owner
                       ->with_hub_ledger(hub,
                                         [](sync::HubLedger& ledger) {
                                           std::vector<events::EventEnvelope> out;
                                           for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
                                           return out;
                                         })
                       .value();
    (void)local->ingest_events(history);
  }
  // The owner and the third member, and with `with_local` the local node's own entry.
  void attach(Supervisor& s, bool with_local = true) {
    // Touches the connection side alone and not the membership. The two can therefore disagree,
    // which the forgetting and attachment tests make use of.
    s.shared()->with([&](SupervisorShared& sh) {
      for (const auto& peer : {owner->identity_id(), third}) sh.hub_peers.insert(peer, events::PeerScope::hub(hub));
      if (with_local) sh.hub_peers.insert(local->identity_id(), events::PeerScope::hub(hub));
    });
  }
};

// A sorted copy, taken inside with() because the shared state is not to be used outside it. The
// sorting allows a direct comparison with an expected vector.
std::vector<PeerId> attached_to(Supervisor& s, const HubId& hub) {
  return s.shared()->with([&](SupervisorShared& sh) {
    auto peers = sh.hub_peers.peers(events::PeerScope::hub(hub));
    std::vector<PeerId> out(peers.begin(), peers.end());
    std::sort(out.begin(), out.end());
    return out;
  });
}

// After a batch of events the supervisor compares each named hub with the membership that now
// holds. Peers that are no longer active are detached, and if the local identity itself is out,
// the whole hub is forgotten and the user is told why.
TEST(ForgetHub, ATableOfMembershipChanges) {
  enum class Change { None, KickThird, BanLocal, KickLocal, BanLocalJournalGone };
  struct Case {
    const char* name;
    Change change;
    bool pass_hub;  // else an empty set, or a hub the node does not hold
    bool unknown_hub;
    std::vector<std::string> texts;  // the StatusText of the events, then HubsChanged
    bool hub_kept;
    bool third_attached;
  };
  const Case cases[] = {
      {"empty set", Change::None, false, false, {}, true, true},
      {"a hub the node does not hold", Change::None, false, true, {}, true, true},
      {"every attached peer still active", Change::None, true, false, {}, true, true},
      {"a member kicked in the batch", Change::KickThird, true, false, {}, true, false},
      {"the local identity banned", Change::BanLocal, true, false, {"You were banned from Garden."}, false, true},
      {"the local identity kicked", Change::KickLocal, true, false, {"You were removed from Garden."}, false, true},
      {"a missing journal", Change::BanLocalJournalGone, true, false, {"You were banned from Garden."}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArmsNode n;
    auto& local = *n.sup().node();
    OwnedHub garden(local);
    garden.attach(n.sup());
    switch (c.change) {
      case Change::None:
        break;
      case Change::KickThird:
        // Written in the owner's ledger. The local node learns of it through the sync() after the
        // switch, as it would from a received batch.
        ASSERT_TRUE(garden.owner->kick_member(garden.hub, garden.third));
        break;
      case Change::BanLocal:
      case Change::BanLocalJournalGone:
        ASSERT_TRUE(garden.owner->ban_member(garden.hub, local.identity_id(), std::string("spam")));
        break;
      case Change::KickLocal:
        ASSERT_TRUE(garden.owner->kick_member(garden.hub, local.identity_id()));
        break;
    }
    garden.sync();
    // The ban has been taken in already; then the file goes. Forgetting the hub has to work, and
    // name the ban, even when there is no journal left to remove.
    if (c.change == Change::BanLocalJournalGone)
      std::filesystem::remove(app::event_journal_path(local.event_journal().folder(), garden.hub));
    // With neither flag set the list stays empty, which is the "empty set" case.
    std::vector<HubId> hubs;
    if (c.pass_hub) hubs.push_back(garden.hub);
    if (c.unknown_hub) hubs.push_back(peer_id(0x42));
    n.drain_events();
    LogCapture::get().clear();
    run_void(n.node.io, n.sup().forget_hub(hubs));

    auto events = n.drain_events();
    // A forgotten hub gives two events, the text first and HubsChanged second. In the remaining
    // cases, even when the third member is detached, nothing is shown.
    ASSERT_EQ(events.size(), c.texts.empty() ? 0u : 2u);
    if (!c.texts.empty()) {
      auto* text = events[0].get_if<NodeEvent::StatusText>();
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->text, c.texts[0]);
      auto* changed = events[1].get_if<NodeEvent::HubsChanged>();
      ASSERT_NE(changed, nullptr);
      EXPECT_EQ(changed->hub, garden.hub);
      EXPECT_EQ(LogCapture::get().count("hub forgotten"), 1u);
    }
    EXPECT_EQ(local.hub_exists(garden.hub), c.hub_kept);
    const auto attached = attached_to(n.sup(), garden.hub);
    // When the hub is forgotten the third member stays attached and just the local node's own
    // entry goes, which is what the `third_attached` column of those cases says.
    EXPECT_EQ(std::count(attached.begin(), attached.end(), garden.third), c.third_attached ? 1 : 0);
    EXPECT_EQ(std::count(attached.begin(), attached.end(), local.identity_id()), c.hub_kept ? 1 : 0)
        << "the local node leaves the entry of a forgotten hub";
  }
}

TEST(PublishArms, ABanOfAnUnconnectedMemberReachesItAndDetachesIt) {
  ArmsNode n;
  auto& node = *n.sup().node();
  auto hub = node.create_hub("Garden").value();
  const PeerId member = app::testing::keys_from(5).peer_id();
  const PeerId other = app::testing::keys_from(6).peer_id();
  ASSERT_TRUE(node.create_invite(hub, app::testing::filled(0x11), std::nullopt, std::nullopt));
  ASSERT_TRUE(node.accept_invite(hub, app::testing::filled(0x11), member));
  ASSERT_TRUE(node.accept_invite(hub, app::testing::filled(0x11), other));
  // Entries in the hub peers without any link, so both are known to belong to the hub but are not
  // connected.
  n.sup().shared()->with([&](SupervisorShared& sh) {
    sh.hub_peers.insert(member, events::PeerScope::hub(hub));
    sh.hub_peers.insert(other, events::PeerScope::hub(hub));
  });
  auto ban = node.ban_member(hub, member, std::string("spam"));
  ASSERT_TRUE(ban) << ban.error();
  // By now the ban is in the node's own ledger and the member is no longer active. Picking
  // receivers by current membership alone would leave out the one peer the ban concerns, so it
  // gets the event in a batch of its own.
  n.run(SupervisorCommand::PublishEvent{*ban, hub});
  std::vector<PeerId> batches;
  for (const auto& sent : n.sent)
    if (auto* batch = sent.message.get_if<net::PeerMessage::EventBatch>()) {
      batches.push_back(sent.peer);
      ASSERT_EQ(batch->events.size(), 1u);
      EXPECT_EQ(batch->events[0].id(), ban->id());
    }
  EXPECT_EQ(batches, std::vector<PeerId>{member}) << "the banned member gets the ban itself";
  EXPECT_EQ(attached_to(n.sup(), hub), std::vector<PeerId>{other}) << "the hub is reconciled";

  n.sent.clear();
  auto channel = node.create_channel(hub, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(channel);
  // create_channel gives back the channel id and the event; the event is what gets published.
  n.run(SupervisorCommand::PublishEvent{channel->second, hub});
  ASSERT_EQ(n.sent.size(), 1u);
  EXPECT_EQ(n.sent[0].peer, other) << "later notices skip the banned member";
}

TEST(AttachmentArms, ManifestsAreOfferedOnlyToActiveMembers) {
  ArmsNode n;
  OwnedHub garden(*n.sup().node());
  // Three peers end up attached to the hub: the owner, the third member and a stranger that was
  // never invited. The local node's own entry is left out.
  garden.attach(n.sup(), false);
  const PeerId stranger = peer_id(0x66);
  n.sup().shared()->with([&](SupervisorShared& sh) { sh.hub_peers.insert(stranger, events::PeerScope::hub(garden.hub)); });
  // The ban reaches the local ledger through sync(), but nothing reconciles the hub, so the third
  // member stays attached. The offer therefore has to go by membership and not by the list of
  // attached peers.
  ASSERT_TRUE(garden.owner->ban_member(garden.hub, garden.third, std::nullopt));
  garden.sync();
  const auto file = n.dir.path / "plan.txt";
  { std::ofstream(file) << "the plan"; }
  n.drain_events();
  n.run(SupervisorCommand::SendAttachment{file.string(), garden.hub, peer_id(2)});
  // Waits for the transfer event, which tells that the share is through and the offers have been
  // recorded. The event itself is not examined.
  ASSERT_TRUE(run_until(n.node.io, [&] { return n.node.events->try_receive().has_value(); }, 5s));
  std::vector<PeerId> offered;
  for (const auto& sent : n.sent)
    if (sent.message.is<net::PeerMessage::Blob>()) offered.push_back(sent.peer);
  EXPECT_EQ(offered, std::vector<PeerId>{garden.owner->identity_id()})
      << "neither a banned member nor a peer outside the hub";
}

TEST(AttachmentArms, ACommandBehindAHundredMebibyteFileIsServedFirst) {
  ArmsNode n;
  const auto file = n.dir.path / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    // A hundred blocks of 1 MiB give 104857600 bytes, exactly the limit named in the refusal
    // above, so the file is still accepted.
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 100; ++i) out << block;
  }
  n.drain_events();
  n.run(SupervisorCommand::SendAttachment{file.string(), peer_id(1), peer_id(2)});
  n.run(SupervisorCommand::AnnounceVoiceJoin{crypto::VoiceTarget::direct(peer_id(1), peer_id(2)), 0,
                                             peer_id(8), {}});
  EXPECT_EQ(n.sent.size(), 1u) << "served while the file is still being read";
  // Without this check the first one would prove little: on a fast disk the share might have been
  // finished before the second command.
  EXPECT_TRUE(n.drain_events().empty()) << "the share has not finished yet";
  std::optional<NodeEvent> event;
  // The generous limit is for slow machines, which have to read and process all of the file here.
  ASSERT_TRUE(run_until(n.node.io, [&] { return (event = n.node.events->try_receive()).has_value(); }, 120s));
  auto* transfer = event->get_if<NodeEvent::FileTransfer>();
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->details.size, 100u << 20);
}

// ---- direct messages ----

TEST(DirectArms, ADeliveredMessageGivesNoOfflineNotice) {
  ArmsNode n;
  const auto peer = peer_id(0xab);
  auto link = n.connect(peer, 4);
  n.sup().shared()->with([&](SupervisorShared& sh) {
    // The session is filed under link id 4, the id used in connect(). This is the one difference
    // from the offline case above: there the peer has a link but no session, so the message is
    // held back.
    auto& sessions = sh.direct.link_sessions.insert_or_assign(4, crypto::PeerSessions(sh.local_id)).first->second;
    ASSERT_TRUE(sessions.ensure(peer, key_of(0x19).view(), 1000));
  });
  n.drain_events();
  n.run(SupervisorCommand::SendDirectMessage{"hello", peer});
  ASSERT_EQ(n.count_sent<net::PeerMessage::DirectMessage>(), 1u);
  EXPECT_EQ(n.sent[0].peer, peer);
  auto events = n.drain_events();
  ASSERT_EQ(events.size(), 1u) << "only the echo";
  EXPECT_TRUE(events[0].is<NodeEvent::DirectMessage>());
}

// ---- archive pages ----

// Archives `count` messages of one channel at times 1000, 2000, ... (ids 1, 2, ...).
void archive_messages(ArmsNode& n, const HubId& hub, const ChannelId& channel, int count,
                      std::string_view word = "note") {
  // Ids are single bytes filled into an array. "note" takes i and another word takes i + 100, so
  // "memo" starts at 101 and both sets fit into one database. The count has to stay at 100 or
  // below, since beyond that the two ranges overlap and an id that is already there is not
  // inserted again.
  for (int i = 1; i <= count; ++i) {
    ASSERT_TRUE(storage::archive_insert_if_absent(n.sup().database(), n.sup().storage_key(),
                                                  peer_id(static_cast<std::uint8_t>(i + (word == "note" ? 0 : 100))),
                                                  hub, channel, peer_id(0x77), "Ann",
                                                  static_cast<std::uint64_t>(i) * 1000,
                                                  fmt::format("{} {}", word, i)));
  }
}

std::vector<std::uint64_t> page_times(ArmsNode& n, std::optional<std::uint64_t> before, std::uint32_t limit,
                                      bool& has_more) {
  // Clears leftovers first, so that the single event counted below is the answer to this request.
  n.drain_events();
  n.run(SupervisorCommand::LoadChannelHistoryPage{before, peer_id(1), peer_id(2), limit,
                                                  before.has_value(), std::nullopt});
  auto events = n.drain_events();
  EXPECT_EQ(events.size(), 1u);
  std::vector<std::uint64_t> out;
  // The function returns a value, so it cannot use ASSERT. It returns early instead, and
  // `has_more` then keeps what the caller had put in it.
  if (events.empty()) return out;
  auto* page = events[0].get_if<NodeEvent::ChannelHistoryPage>();
  EXPECT_NE(page, nullptr);
  if (page == nullptr) return out;
  for (const auto& m : page->messages) out.push_back(m.timestamp);
  has_more = page->has_more;
  return out;
}

TEST(HistoryArms, PagesFollowEachOtherWithoutOverlapAndHasMoreAtTheLimit) {
  struct Case {
    const char* name;
    int archived;
    std::uint32_t limit;
    std::vector<std::uint64_t> first;
    bool first_more;
  };
  // A page holds the newest rows, listed from old to new: with 4 rows and a limit of 3 it is 2000
  // to 4000, and 1000 is still to come. A page that is full to the limit is not by itself a sign
  // of more, as the first case shows.
  const Case cases[] = {
      {"exactly the limit", 3, 3, {1000, 2000, 3000}, false},
      {"one more than the limit", 4, 3, {2000, 3000, 4000}, true},
      {"fewer than the limit", 2, 3, {1000, 2000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArmsNode n;
    archive_messages(n, peer_id(1), peer_id(2), c.archived);
    bool more = false;
    EXPECT_EQ(page_times(n, std::nullopt, c.limit, more), c.first);
    EXPECT_EQ(more, c.first_more);
  }
  ArmsNode n;
  archive_messages(n, peer_id(1), peer_id(2), 7);
  std::vector<std::uint64_t> all;
  std::optional<std::uint64_t> before;
  bool more = true;
  // Seven rows in pages of three: 5000 to 7000, then 2000 to 4000, then 1000 with `more` false.
  // Each request names the oldest time seen so far, and the row of that time is not returned
  // again. An empty page fails at once, which protects front() and keeps the loop from running for
  // ever.
  while (more) {
    auto page = page_times(n, before, 3, more);
    ASSERT_FALSE(page.empty());
    all.insert(all.begin(), page.begin(), page.end());
    before = page.front();
  }
  EXPECT_EQ(all, (std::vector<std::uint64_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000}))
      << "every message once, none twice";
}

// Rows of one millisecond are ordered by id: a page that ends inside it is followed by the
// rest of it when the request names the oldest row's id as well as its time.
TEST(HistoryArms, APageEndingInsideAMillisecondIsFollowedByTheRestOfIt) {
  ArmsNode n;
  for (std::uint8_t i = 1; i <= 5; ++i)
    ASSERT_TRUE(storage::archive_insert_if_absent(n.sup().database(), n.sup().storage_key(), peer_id(i),
                                                  peer_id(1), peer_id(2), peer_id(0x77), "Ann", 7000,
                                                  fmt::format("tie {}", i)));
  auto page = [&](std::optional<std::uint64_t> before, std::optional<MessageId> before_id) {
    n.drain_events();
    SupervisorCommand::LoadChannelHistoryPage command{before, peer_id(1), peer_id(2),
                                                      3,      false,      std::nullopt};
    // The id of the oldest row seen is optional and set apart from the other fields, so the helper
    // can ask with the time alone as well.
    command.before_id = before_id;
    n.run(std::move(command));
    std::vector<MessageId> ids;
    for (auto& e : n.drain_events())
      if (auto* p = e.get_if<NodeEvent::ChannelHistoryPage>())
        for (const auto& m : p->messages) ids.push_back(m.message_id);
    return ids;
  };
  // Five rows share the time 7000. The first page of three holds ids 3, 4 and 5. Continuing from
  // 7000 and id 3 gives the remaining 1 and 2, while 7000 alone excludes each row of that time and
  // so loses them.
  EXPECT_EQ(page(std::nullopt, std::nullopt), (std::vector<MessageId>{peer_id(3), peer_id(4), peer_id(5)}));
  EXPECT_EQ(page(7000, peer_id(3)), (std::vector<MessageId>{peer_id(1), peer_id(2)}));
  EXPECT_TRUE(page(7000, std::nullopt).empty()) << "the time alone skips the rest of the millisecond";
}

TEST(HistoryArms, AChannelScopedSearchStaysInItsChannelAndAnUnarchivedAnchorIsEmpty) {
  ArmsNode n;
  archive_messages(n, peer_id(1), peer_id(2), 2);
  archive_messages(n, peer_id(1), peer_id(3), 2, "memo");
  // Both channels hold the word "shared".
  ASSERT_TRUE(storage::archive_insert_if_absent(n.sup().database(), n.sup().storage_key(), peer_id(0x91),
                                                peer_id(1), peer_id(2), peer_id(0x77), "Ann", 9000, "shared one"));
  ASSERT_TRUE(storage::archive_insert_if_absent(n.sup().database(), n.sup().storage_key(), peer_id(0x92),
                                                peer_id(1), peer_id(3), peer_id(0x77), "Ann", 9001, "shared two"));
  struct Case {
    const char* name;
    storage::ArchiveSearchScope scope;
    std::size_t hits;
  };
  // Two messages contain the word, one in channel 2 and one in channel 3 of hub 1. The narrower
  // scope finds one of them, the hub scope both, and a hub without messages none.
  const Case cases[] = {
      {"one channel", {storage::ArchiveSearchScope::Channel{peer_id(1), peer_id(2)}}, 1},
      {"the hub", {storage::ArchiveSearchScope::Hub{peer_id(1)}}, 2},
      {"another hub", {storage::ArchiveSearchScope::Hub{peer_id(9)}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    n.drain_events();
    n.run(SupervisorCommand::SearchChannelArchive{"shared", 50, c.scope});
    auto events = n.drain_events();
    ASSERT_EQ(events.size(), 1u);
    auto* results = events[0].get_if<NodeEvent::ArchiveSearchResults>();
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->query, "shared");
    ASSERT_EQ(results->results.size(), c.hits);
    if (c.hits == 1) {
      EXPECT_EQ(results->results[0].channel_id, peer_id(2)) << "never a message of the other channel";
    }
  }
  n.drain_events();
  // The anchor 0x55 is not in the archive. The answer is still a context event, empty on both
  // sides, and it names the anchor so that the caller can match it to its request.
  n.run(SupervisorCommand::LoadMessageContext{peer_id(1), peer_id(2), peer_id(0x55), 25, 25});
  auto events = n.drain_events();
  ASSERT_EQ(events.size(), 1u);
  auto* context = events[0].get_if<NodeEvent::MessageContext>();
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(context->messages.empty());
  EXPECT_FALSE(context->has_older);
  EXPECT_FALSE(context->has_newer);
  EXPECT_EQ(context->anchor, peer_id(0x55));
}

// ---- preferences ----

TEST(PreferenceArms, DefaultsWithoutStoredPreferencesAndDeviceChangesKeepTheFollower) {
  int starts = 0;
  ArmsNode n([&](SupervisorSeams& seams) {
    seams.spawn_knock_follower = [&](Supervisor&) {
      ++starts;
      return std::function<void()>([] {});
    };
  });
  n.drain_events();
  // Nothing has been stored yet, so the answer has to equal a freshly constructed set of
  // preferences.
  n.run(SupervisorCommand::LoadAppPreferences{});
  auto events = n.drain_events();
  ASSERT_EQ(events.size(), 1u);
  const auto defaults = events[0].get_if<NodeEvent::AppPreferences>()->preferences;
  EXPECT_EQ(defaults, storage::AppPreferences{});
  n.run(SupervisorCommand::SaveAppPreferences{defaults});
  // The running endpoints were not brought in line with the defaults here, so the first save may
  // start a follower. The count is taken after it, and what matters is that it does not rise
  // again.
  const int after_first = starts;
  struct Case {
    const char* name;
    std::function<void(storage::AppPreferences&)> change;
  };
  const Case cases[] = {
      {"microphone", [](storage::AppPreferences& p) { p.microphone = "USB mic"; }},
      {"camera", [](storage::AppPreferences& p) { p.camera = "Front"; }},
      {"a notification switch", [](storage::AppPreferences& p) { p.notifications = {}; p.speaker = "Desk"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults in each case, so the settings of one case do not carry over into
    // the next, although the node and its database are shared.
    auto changed = defaults;
    c.change(changed);
    n.run(SupervisorCommand::SaveAppPreferences{changed});
    EXPECT_EQ(starts, after_first);
    // Loaded back from the database, which shows that a change without any effect on the follower
    // is still saved.
    n.run(SupervisorCommand::LoadAppPreferences{});
    events = n.drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get_if<NodeEvent::AppPreferences>()->preferences, changed) << "stored";
  }
}

}  // namespace
}  // namespace vovere::supervisor::test
