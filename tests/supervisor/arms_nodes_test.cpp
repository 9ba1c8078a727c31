// The arms between real nodes: three supervisors on loopback in one process, linked over
// TCP+TLS or QUIC by a dial seam and the minimal handler, with real SQLite and real hubs.
#include <gtest/gtest.h>

#include "app/node_names.hpp"
#include "crypto/media_keys.hpp"
#include "crypto/random.hpp"
#include "net/quic/quic_link.hpp"
#include "net/tcp_dialer.hpp"
#include "storage/archive.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/fixture.hpp"
#include "support/channel_message.hpp"
#include "support/minimal_handler.hpp"

namespace vovere::supervisor::test {
namespace {

using vovere::testing::TempDir;

// Dials the request's addresses in turn and hands the first link to the connection handler.
asio::awaitable<void> dial_link(Supervisor& s, DialRequest request, bool quic) {
  // A failed dial moves on to the next address. When none answers, the coroutine ends without
  // starting a handler.
  for (const auto& addr : request.addresses) {
    std::optional<net::EstablishedLink> link;
    // These start with the TCP values. The QUIC branch replaces kind, hash and executor, and for
    // TCP the executor stays empty.
    LinkTransport kind = LinkTransport::Tcp;
    net::CertificateHash own_hash = s.tcp_configs().certificate_hash;
    asio::any_io_executor executor;
    if (quic) {
      // The connect runs on the endpoint's executor.
      auto connect = [](const net::QuicEndpoint* endpoint,
                        core::SocketAddr to) -> asio::awaitable<std::optional<net::EstablishedLink>> {
        auto dialed = co_await net::quic_connect_link(*endpoint, to);
        if (!dialed) co_return std::nullopt;
        co_return std::move(*dialed);
      };
      // The connect runs on the QUIC executor, and use_awaitable brings the result back to this
      // coroutine's own executor. The lambda captures nothing; its arguments are copied into the
      // coroutine frame.
      auto dial = asio::co_spawn(s.quic_executor(), connect(&s.quic_endpoint(), addr), asio::use_awaitable);
      link = co_await std::move(dial);
      kind = LinkTransport::Quic;
      own_hash = s.quic_configs().certificate_hash;
      executor = s.quic_executor();
    } else {
      if (auto dialed = co_await net::tcp_connect_tls(s.tcp_configs(), addr)) link.emplace(std::move(*dialed));
    }
    if (!link) continue;
    AcceptedConnection connection{kind, std::move(link->link), addr, link->peer_certificate_hash, own_hash,
                                  executor};
    // Returning straight after the hand-over keeps one request to one link, even when further
    // addresses would answer too.
    s.spawn_connection_handler(std::move(connection), request.peer, std::nullopt, true);
    co_return;
  }
}

// Members are destroyed in reverse order, so the supervisor goes before the shutdown sender and
// the directory that holds its files.
struct LiveNode {
  TempDir dir;
  WatchSender<bool> shutdown{false};
  std::unique_ptr<Supervisor> sup;
  std::optional<ChannelReceiver<NodeEvent>> events;
  std::shared_ptr<testing::HandlerRecord> record = std::make_shared<testing::HandlerRecord>();
  bool finished = false;

  // Valid only once start() has set sup; id() has the same condition.
  app::Node& node() { return *sup->node(); }
  PeerId id() const { return sup->local_id(); }
  template <typename T>
  std::vector<T> received() {
    // Copies are made under the lock, so callers hold no reference into a list that the handler
    // may still extend. The order of arrival is kept, which makes back() the newest message of
    // type T.
    std::lock_guard lock(record->mutex);
    std::vector<T> out;
    for (const auto& m : record->received)
      if (const auto* v = m.get_if<T>()) out.push_back(*v);
    return out;
  }
};

// The parameter picks the transport: false is TCP, true is QUIC. The run loops of all three nodes
// are spawned on the one io_context and advance while run_task or wait drives it, so a test posts
// commands first and then waits for their effect.
class LinkedNodes : public ::testing::TestWithParam<bool> {
 protected:
  void start(LiveNode& n) {
    auto config = loopback_config(n.dir.path);
    config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);  // no gate wait
    config.shutdown = n.shutdown.subscribe(io.get_executor());
    SupervisorSeams seams;
    seams.handle_connection = testing::minimal_handler(n.record);
    const bool quic = GetParam();
    // quic is captured by value because the seam is called long after start() has returned.
    seams.arms.dial = [quic](Supervisor& s, DialRequest request) { return dial_link(s, std::move(request), quic); };
    // An empty list keeps the addresses of the machine running the test out of it.
    seams.arms.interface_addrs = [](std::uint16_t) { return std::vector<core::SocketAddr>{}; };
    auto made = run_task(io, Supervisor::create(io.get_executor(), std::move(config), std::move(seams)));
    ASSERT_TRUE(made) << made.error();
    n.sup = std::move(*made);
    // The receiver is taken before run() is spawned, so wait() can drain events from the start.
    n.events.emplace(std::move(*n.sup->event_receiver()));
    // The completion handler refers to n, so the node must stay in place until finished is set. It
    // is set whether run() returns or throws.
    asio::co_spawn(io, n.sup->run(), [&n](std::exception_ptr) { n.finished = true; });
  }
  void SetUp() override {
    for (auto* n : {&a, &b, &c}) {
      start(*n);
      // A failed ASSERT in start() leaves only that function, so SetUp has to stop by itself.
      if (HasFatalFailure()) return;
    }
  }
  void TearDown() override {
    // Shutdown is sent to all nodes before waiting, and sup is tested because an earlier start may
    // have failed. The run loops refer to these members, hence the wait for all of them to finish.
    for (auto* n : {&a, &b, &c})
      if (n->sup) n->shutdown.send(true);
    EXPECT_TRUE(wait([&] { return a.finished && b.finished && c.finished; }));
  }
  // Runs every node until `done` holds, draining their window events.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // Nothing else reads the window events, so they are taken off before each evaluation of done.
    // That predicate is evaluated repeatedly and must tolerate it.
    return run_until(io, [&] {
      for (auto* n : {&a, &b, &c})
        if (n->events)
          while (n->events->try_receive()) {
          }
      return done();
    }, limit);
  }
  void post(LiveNode& n, SupervisorCommand command) {
    // Posted means only that the command is queued; its effect has to be waited for.
    ASSERT_EQ(n.sup->command_sender().try_post(std::move(command)), PostResult::Posted);
  }
  core::SocketAddr address_of(LiveNode& n) { return GetParam() ? n.sup->quic_addr() : n.sup->bind_addr(); }
  bool linked(LiveNode& from, LiveNode& to) {
    // Looks at one side only. Each node registers the link for itself, so link_a_to asks in both
    // directions.
    return from.sup->shared()->with([&](SupervisorShared& s) { return s.connections.contains(to.id()); });
  }

  // A's hub with a text channel; B, C and an offline member D belong to it, and B and C hold
  // it (they learned A's events), so each link declares it.
  void make_hub() {
    auto created = a.node().create_hub("Garden");
    ASSERT_TRUE(created) << created.error();
    hub = *created;
    auto made = a.node().create_channel(hub, "general", hub_rules::ChannelType::Text);
    ASSERT_TRUE(made) << made.error();
    channel = made->first;
    channel_event = made->second;
    app::InviteId invite{};
    invite.fill(0x11);
    ASSERT_TRUE(a.node().create_invite(hub, invite, std::nullopt, std::nullopt));
    // All three memberships are written in A's node, with no link up yet. The offline member
    // exists only as an id.
    for (const auto& member : {b.id(), c.id(), offline})
      ASSERT_TRUE(a.node().accept_invite(hub, invite, member));
    auto history = a.node()
                       .with_hub_ledger(hub,
                                        [](sync::HubLedger& ledger) {
                                          // The events are copied out because the ledger is lent
                                          // only for the duration of the callback.
                                          std::vector<events::EventEnvelope> out;
                                          for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
                                          return out;
                                        })
                       .value();
    for (auto* n : {&b, &c}) {
      // The hub has to exist in the node before its events are ingested. Topological order puts
      // each event after those it builds on, so one pass is enough.
      n->node().ensure_placeholder_hub(hub, a.id());
      (void)n->node().ingest_events(history);
      // The result of the ingest is discarded, so membership is what proves that the history was
      // taken in.
      ASSERT_TRUE(n->node().is_member(hub, n->id()));
    }
  }
  void link_a_to(LiveNode& n) {
    post(a, SupervisorCommand::ConnectToAddress{address_of(n), n.id(), 0});
    ASSERT_TRUE(wait([&] { return linked(a, n) && linked(n, a); })) << "no link to the peer";
  }
  net::PeerMessage::ChannelMessage sealed(std::uint8_t id, std::string_view text) {
    core::Id32 message_id{};
    message_id.fill(id);
    auto fields = a.node().seal_channel_message(
        hub, channel, message_id, core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // EXPECT, not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(fields) << fields.error();
    return vovere::testing::channel_message_of(*fields);
  }
  std::vector<storage::ChannelHistoryItem> archived() {
    app::NodeNames names(a.node());
    auto page = storage::load_archive_page(names, a.sup->storage_key(), a.sup->database(), hub, channel,
                                           std::nullopt, 50);
    EXPECT_TRUE(page);
    return page ? page->items : std::vector<storage::ChannelHistoryItem>{};
  }
  std::size_t cached_for(const PeerId& peer) {
    return a.sup->shared()->with([&](SupervisorShared& s) {
      // A peer without an entry counts as zero held messages, the same as one with an empty entry.
      auto it = s.store_forward.entries.find(peer);
      return it == s.store_forward.entries.end() ? std::size_t{0} : it->second.size();
    });
  }

  // Declared before the nodes so that it is destroyed after them, as they run on its executor.
  asio::io_context io;
  LiveNode a, b, c;
  // A fresh identity with no node behind it, so it can never connect.
  PeerId offline = crypto::derive_identity_keys(crypto::random_array<32>()).peer_id();
  HubId hub{};
  ChannelId channel{};
  events::EventEnvelope channel_event;
};

TEST_P(LinkedNodes, ChannelMessagesReachConnectedPeersAreCachedForTheOfflineAndArchived) {
  make_hub();
  link_a_to(b);
  link_a_to(c);
  // A link can be registered before its hub is declared. Sending earlier could miss a peer, so
  // both declarations are awaited.
  ASSERT_TRUE(wait([&] {
    return a.sup->shared()->with([&](SupervisorShared& s) {
      return s.hub_peers.peers(events::PeerScope::hub(hub)).size() == 2;
    });
  })) << "both links declare the hub";

  struct Case {
    const char* name;
    bool opens;
  };
  const Case cases[] = {{"a message the node opens", true},
                        {"a message sealed under a stale channel key", false}};
  std::size_t sent = 0, archived_count = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The ids are 0x40 and 0x41, so the second message is not a repeat of the first.
    auto message = sealed(static_cast<std::uint8_t>(0x40 + sent), k.name);
    // A ratchet step this node no longer holds: the content cannot be opened here.
    if (!k.opens) message.ciphertext.back() ^= 0x01;
    post(a, SupervisorCommand::SendChannelMessage{message});
    ++sent;
    // Adds 1 or 0: the count is 1 after the first case and still 1 after the second, while sent
    // reaches 2. A message that A cannot open is still passed on and held for the offline member,
    // but gets no archive row.
    archived_count += k.opens;
    for (auto* n : {&b, &c}) {
      ASSERT_TRUE(wait([&] { return n->received<net::PeerMessage::ChannelMessage>().size() == sent; }));
      EXPECT_EQ(n->received<net::PeerMessage::ChannelMessage>().back(), message);
    }
    EXPECT_EQ(cached_for(offline), sent) << "the offline member gets a held copy";
    // Connected members got theirs over the link, and the sender needs no copy of its own.
    EXPECT_EQ(cached_for(b.id()), 0u);
    EXPECT_EQ(cached_for(a.id()), 0u);
    // The own row is written while the copies travel; the arm ends once it is.
    std::vector<storage::ChannelHistoryItem> rows;
    ASSERT_TRUE(wait([&] {
      rows = archived();
      return rows.size() >= archived_count;
    }));
    ASSERT_EQ(rows.size(), archived_count);
    EXPECT_EQ(rows.front().text, cases[0].name);
  }
}

TEST_P(LinkedNodes, NoticePresenceAndVoiceReachTheLinkAndTheFrameOpensWithItsRoot) {
  make_hub();
  link_a_to(b);
  link_a_to(c);

  post(a, SupervisorCommand::PublishEvent{channel_event, hub});
  post(a, SupervisorCommand::SetPresence{std::string("lunch"), net::PresenceStatus::Idle});
  const auto target = crypto::VoiceTarget::hub_channel(hub, channel);
  crypto::StreamId stream{};
  stream.fill(5);
  post(a, SupervisorCommand::JoinVoice{target, 0, stream});
  // B joined the call (as a received VoiceJoin records it); C did not.
  a.sup->shared()->with([&](SupervisorShared& s) { (void)s.calls.record_call_join(target, b.id()); });
  const core::Bytes frame(80, 0x3c);
  // The join of B is already in A's table when this is queued, so the frame finds its one
  // recipient. The stream and the number 9 are needed again to open the packet below.
  post(a, SupervisorCommand::SendVoiceFrame{frame, stream, 9, 960, target, 0});
  // Frames follow the notice, presence and join on each link, in order.
  ASSERT_TRUE(wait([&] { return !b.received<net::PeerMessage::VoiceData>().empty(); }));
  // Messages keep their order on a link, so once C has the join, the notice and the presence have
  // arrived too.
  ASSERT_TRUE(wait([&] { return c.received<net::PeerMessage::VoiceJoin>().size() == 1; }));

  for (auto* n : {&b, &c}) {
    auto notices = n->received<net::PeerMessage::EventNotice>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event_id, channel_event.id());
    auto presence = n->received<net::PeerMessage::PresenceUpdate>();
    ASSERT_EQ(presence.size(), 1u);
    EXPECT_EQ(presence[0].status, net::PresenceStatus::Idle);
    EXPECT_EQ(presence[0].status_text, std::optional<std::string>("lunch"));
  }
  EXPECT_TRUE(c.received<net::PeerMessage::VoiceData>().empty()) << "C never joined the call";

  auto voice = b.received<net::PeerMessage::VoiceData>();
  ASSERT_EQ(voice.size(), 1u);
  // The root is found in two steps, from A's id to the link and from the link to its root. Either
  // may be missing, which yields nothing and fails the assertion below. A copy leaves the shared
  // state.
  auto root = b.sup->shared()->with([&](SupervisorShared& s) -> std::optional<crypto::SecretKey> {
    auto link = s.direct.peer_links.find(a.id());
    if (link == s.direct.peer_links.end()) return std::nullopt;
    auto it = s.media_roots.link_media_roots.find(link->second);
    if (it == s.media_roots.link_media_roots.end()) return std::nullopt;
    return crypto::SecretKey(it->second.copy());
  });
  ASSERT_TRUE(root) << "B's link keeps its handshake media root";
  // A sealed the frame on its side and B opens it with the root from its own side, so both ends
  // must have derived the same one.
  auto opened = crypto::open_voice_packet(root->view(), target, a.id(), stream, 9, voice[0].payload);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, frame);
  // A random root must fail, which shows that opening depends on the root and not only on target,
  // sender, stream and number.
  auto static_root = crypto::SecretKey(crypto::random_array<32>());
  EXPECT_FALSE(crypto::open_voice_packet(static_root.view(), target, a.id(), stream, 9, voice[0].payload));
}

TEST_P(LinkedNodes, DisconnectPeerEndsTheWriterOfThatLinkOnly) {
  make_hub();
  link_a_to(b);
  link_a_to(c);
  // Counts the writers that ended on A's side, read under the mutex of A's record.
  auto writers_ended = [&] {
    std::lock_guard lock(a.record->mutex);
    return a.record->writers_ended;
  };
  ASSERT_EQ(writers_ended(), 0u);

  post(a, SupervisorCommand::DisconnectPeer{b.id()});
  // Exactly one writer must end. The link table is then checked for both peers, B gone and C still
  // there.
  ASSERT_TRUE(wait([&] { return writers_ended() == 1; })) << "the writer of B's link still runs";
  EXPECT_FALSE(linked(a, b));
  EXPECT_TRUE(linked(a, c));

  // C's writer goes on: a notice published now reaches C and not B.
  post(a, SupervisorCommand::PublishEvent{channel_event, hub});
  // C's arrival is the cue that A has handled the notice; only then does the absence at B mean
  // something. The count staying at 1 shows that C's writer did not end afterwards.
  ASSERT_TRUE(wait([&] { return c.received<net::PeerMessage::EventNotice>().size() == 1; }));
  EXPECT_TRUE(b.received<net::PeerMessage::EventNotice>().empty());
  EXPECT_EQ(writers_ended(), 1u);
}

// Each test runs once per transport, with the transport as its name suffix.
INSTANTIATE_TEST_SUITE_P(Links, LinkedNodes, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "quic" : "tcp"); });

}  // namespace
}  // namespace vovere::supervisor::test
