// Real supervisors with the connection handler, linked on loopback by ConnectToAddress or a
// hub join: the join and a sync larger than one frame, attachments over a direct link, and
// three nodes A-B-C where only B links to both.

#include "support/real_nodes.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "events/event_codec.hpp"
#include "net/framing.hpp"
#include "storage/archive.hpp"
#include "storage/db.hpp"
#include "storage/file_io.hpp"
#include "supervisor/fixture.hpp"
#include "support/channel_message.hpp"

namespace vovere::peer {
namespace {

using namespace testing;
using supervisor::test::LogCapture;
using Msg = net::PeerMessage;
using supervisor::ChannelId;
using supervisor::HubId;

core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

core::Bytes patterned(std::size_t size, std::uint8_t salt) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + salt);
  return out;
}

core::Bytes read_file(const std::filesystem::path& path) {
  auto bytes = storage::read_whole_file(path);
  return bytes ? std::move(*bytes) : core::Bytes();
}

std::vector<events::EventEnvelope> history(app::Node& node, const HubId& hub) {
  auto events = node.with_hub_ledger(hub, [](sync::HubLedger& ledger) {
    std::vector<events::EventEnvelope> out;
    for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
    return out;
  });
  return events ? *events : std::vector<events::EventEnvelope>{};
}

class RealNodes : public ::testing::Test {
 protected:
  RealNodes() {
    LogCapture::get().clear();
    for (auto* from : {&a, &b, &c})
      for (auto* to : {&a, &b, &c})
        if (from != to)
          for (const auto& event : from->supervisor->node()->identity_events())
            (void)to->supervisor->node()->receive_identity_event(event);
    for (auto* n : {&a, &b, &c}) n->run(io);
  }
  ~RealNodes() override {
    for (auto* n : {&a, &b, &c}) n->stop(io);
  }

  // Runs the nodes until `done` holds, keeping their window events.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    return run_until(
        io,
        [&] {
          for (auto* n : {&a, &b, &c}) (void)n->seen_of<NodeEvent::StatusText>();
          return done();
        },
        limit);
  }
  void connect(EstablishNode& from, EstablishNode& to) {
    from.post(supervisor::command::ConnectToAddress{to.supervisor->bind_addr(), to.id(), 0});
    ASSERT_TRUE(wait([&] { return from.linked_to(to.id()) && to.linked_to(from.id()); })) << "no link";
  }
  std::size_t hub_peer_count(EstablishNode& n) {
    return n.supervisor->shared()->with(
        [&](SupervisorShared& s) { return s.hub_peers.peers(events::PeerScope::hub(hub)).size(); });
  }
  // A's hub "Garden" with a text channel and an invite.
  void make_hub() {
    auto& owner = *a.supervisor->node();
    hub = *owner.create_hub("Garden");
    channel = owner.create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
    ASSERT_TRUE(owner.create_invite(hub, invite, std::nullopt, std::nullopt));
  }
  // The members already hold A's hub, its secret and each other's membership.
  void share_hub(std::initializer_list<EstablishNode*> members) {
    make_hub();
    auto& owner = *a.supervisor->node();
    for (auto* m : members) ASSERT_TRUE(owner.accept_invite(hub, invite, m->id()));
    const auto events = history(owner, hub);
    for (auto* m : members) {
      auto& node = *m->supervisor->node();
      node.ensure_placeholder_hub(hub, a.id());
      (void)node.ingest_events(events);
      ASSERT_TRUE(node.set_hub_secret(hub, *owner.hub_secret(hub)));
      ASSERT_TRUE(node.is_active_member(hub, m->id()));
    }
  }
  void join(EstablishNode& joiner) {
    const core::Bytes token(invite.begin(), invite.end());
    joiner.post(SupervisorCommand::JoinHub{{a.supervisor->bind_addr()}, token, a.supervisor->bind_addr(), hub, a.id()});
  }
  bool in_step(EstablishNode& n) {
    return history(*n.supervisor->node(), hub).size() == history(*a.supervisor->node(), hub).size();
  }
  Msg::ChannelMessage sealed(EstablishNode& author, std::uint8_t id, std::string_view text) {
    auto fields = author.supervisor->node()->seal_channel_message(
        hub, channel, filled(id), core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(fields) << fields.error();
    return vovere::testing::channel_message_of(*fields);
  }
  std::vector<std::string> texts_at(EstablishNode& n) {
    std::vector<std::string> out;
    for (const auto& m : n.seen_of<NodeEvent::ChannelMessage>()) out.push_back(m.content);
    return out;
  }
  std::size_t held_for(EstablishNode& at, const PeerId& peer) {
    return at.supervisor->shared()->with([&](SupervisorShared& s) {
      auto it = s.store_forward.entries.find(peer);
      return it == s.store_forward.entries.end() ? std::size_t{0} : it->second.size();
    });
  }

  asio::io_context io;
  std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  EstablishNode a{io, bus->edges(bus)};
  EstablishNode b{io, bus->edges(bus)};
  EstablishNode c{io, bus->edges(bus)};
  app::InviteId invite = filled(0x11);
  HubId hub{};
  ChannelId channel{};
};

TEST_F(RealNodes, AJoinByInviteBetweenTwoHandlersAdmitsTheJoinerAndSyncsTheHub) {
  make_hub();
  join(b);
  ASSERT_TRUE(wait([&] { return !b.seen_of<NodeEvent::HubJoined>().empty() && in_step(b); }));
  EXPECT_EQ(b.seen_of<NodeEvent::HubJoined>().front().hub, hub);
  EXPECT_TRUE(b.seen_of<NodeEvent::HubJoinRejected>().empty());
  EXPECT_TRUE(a.supervisor->node()->is_active_member(hub, b.id()));
  EXPECT_TRUE(b.supervisor->node()->is_active_member(hub, b.id()));
  EXPECT_TRUE(b.supervisor->node()->is_active_member(hub, a.id()));
  EXPECT_TRUE(a.linked_to(b.id()) && b.linked_to(a.id()));
}

TEST_F(RealNodes, AMessageTheInviterSendsTheMomentItAdmitsTheJoinerIsShownToTheJoiner) {
  make_hub();
  // A answers the joiner's sync a second late: its message overtakes the sync, and B sees it
  // before it knows A as a member.
  a.handler->delay_inbound = [](const Msg& m) {
    return m.is<Msg::SyncRequest>() ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(0);
  };
  // A's archive is open before the race: its own copy of a message is stored before it leaves.
  a.post(SupervisorCommand::SendChannelMessage{sealed(a, 0x20, "before")});
  (void)wait([] { return false; }, 500ms);
  // As the window does, the joiner keeps the secret of the invite before it joins.
  ASSERT_TRUE(b.supervisor->node()->set_hub_secret(hub, *a.supervisor->node()->hub_secret(hub)));
  join(b);
  // A sends as soon as it lists B among the hub's peers: the message goes out right behind A's
  // frontier, so it reaches B before the sync that tells B that A is a member.
  ASSERT_TRUE(wait([&] { return hub_peer_count(a) > 0; }));
  a.post(SupervisorCommand::SendChannelMessage{sealed(a, 0x21, "welcome")});
  ASSERT_TRUE(wait([&] { return !texts_at(b).empty(); }, 10s)) << "the message was lost";
  EXPECT_EQ(texts_at(b), std::vector<std::string>{"welcome"});
  EXPECT_EQ(LogCapture::get().count("dropping channel message from unauthorized peer"), 0u);
  EXPECT_EQ(LogCapture::get().count("holding channel message until the hub's sync is applied"), 1u)
      << "the message came before the sync";
  EXPECT_TRUE(in_step(b));
}

TEST_F(RealNodes, AHubAboveOneFrameSyncsToANewMemberOverSeveralResponsesAndTheLinkStaysUp) {
  make_hub();
  auto& owner = *a.supervisor->node();
  // Six channel updates of 3 MB each: the history is larger than one frame.
  for (int i = 0; i < 6; ++i) {
    app::ChannelSummary fields{"general", std::string(3'000'000, static_cast<char>('a' + i)),
                               static_cast<std::uint32_t>(i), hub_rules::ChannelType::Text};
    ASSERT_TRUE(owner.update_channel(hub, channel, fields));
  }
  std::size_t total = 0;
  for (const auto& e : history(owner, hub)) {
    core::Bytes encoded;
    events::encode_signed_event(e, encoded);
    total += encoded.size();
  }
  ASSERT_GT(total, net::kMaxFrameSize);

  join(b);
  ASSERT_TRUE(wait([&] { return in_step(b); }, 90s));
  EXPECT_EQ(history(*b.supervisor->node(), hub).back().id(), history(owner, hub).back().id());
  EXPECT_EQ(LogCapture::get().count("dropping oversized message"), 0u);
  // One link all along.
  EXPECT_EQ(b.seen_of<NodeEvent::PeerConnected>().size(), 1u);
  EXPECT_TRUE(a.linked_to(b.id()) && b.linked_to(a.id()));
}

TEST_F(RealNodes, AttachmentsOfEverySizeCrossADirectLinkWholeAndAreRecorded) {
  share_hub({&b});
  connect(a, b);
  ASSERT_TRUE(wait([&] { return hub_peer_count(a) == 1; })) << "the link declares the hub";
  // Empty, one chunk, one byte past a chunk, and more chunks than the link's queue of 64
  // (and the request window of 16).
  const std::size_t sizes[] = {0, 262'144, 262'145, 70 * 262'144 + 5};
  std::size_t done = 0;
  for (const auto size : sizes) {
    SCOPED_TRACE(size);
    const auto bytes = patterned(size, static_cast<std::uint8_t>(done));
    const auto name = fmt::format("file-{}.bin", size);
    {
      std::FILE* f = std::fopen((a.dir.path / name).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    a.post(SupervisorCommand::SendAttachment{(a.dir.path / name).string(), hub, channel});
    ASSERT_TRUE(wait([&] { return b.seen_of<NodeEvent::AttachmentDownloaded>().size() == done + 1; }, 120s));
    const auto got = b.seen_of<NodeEvent::AttachmentDownloaded>()[done];
    ++done;
    EXPECT_EQ(got.file_name, name);
    EXPECT_EQ(got.size, size);
    EXPECT_EQ(got.sender_label, core::to_hex(core::ByteView(a.id().data(), 4)));
    EXPECT_EQ(read_file(b.dir.path / "downloads" / (got.blob_id.substr(0, 8) + "_" + name)), bytes);
    // The history row and the archive placeholder of the received file.
    const auto transfers = b.seen_of<NodeEvent::FileTransfer>();
    ASSERT_EQ(transfers.size(), done);
    EXPECT_EQ(transfers.back().transfer_id, got.message_id);
    EXPECT_FALSE(transfers.back().details.outgoing);
    auto db = storage::open_database(b.dir.path / "vovere.db");
    ASSERT_TRUE(db);
    auto row = storage::load_archived_message(*db, got.message_id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->sender, a.id());
    EXPECT_EQ((*row)->hub_id, hub);
  }
  EXPECT_TRUE(a.linked_to(b.id()) && b.linked_to(a.id()));
  EXPECT_EQ(b.supervisor->shared()->with([](SupervisorShared& s) { return s.relay.downloads.open_count(); }), 0u);
}

TEST_F(RealNodes, AMiddleNodeForwardsMarksSeenHoldsForTheOfflineAndDeliversAtReconnect) {
  share_hub({&b, &c});
  connect(a, b);
  connect(c, b);
  ASSERT_TRUE(wait([&] { return hub_peer_count(b) == 2; })) << "both links declare the hub";
  ASSERT_FALSE(a.linked_to(c.id()));

  // Forwarding: A reaches C only through B.
  const auto first = sealed(a, 0x41, "through B");
  a.post(SupervisorCommand::SendChannelMessage{first});
  ASSERT_TRUE(wait([&] { return texts_at(c).size() == 1 && texts_at(b).size() == 1; }));
  EXPECT_EQ(texts_at(c).front(), "through B");
  for (auto* n : {&b, &c}) {
    EXPECT_TRUE(n->supervisor->shared()->with(
        [&](SupervisorShared& s) { return s.seen_ids.messages.contains(first.message_id); }));
  }
  EXPECT_EQ(held_for(b, c.id()), 0u);

  // C goes offline (each side drops the other): B holds the next message for it, and hands
  // it over at the reconnect.
  b.post(SupervisorCommand::DisconnectPeer{c.id()});
  c.post(SupervisorCommand::DisconnectPeer{b.id()});
  ASSERT_TRUE(wait([&] { return !b.linked_to(c.id()) && !c.linked_to(b.id()) && hub_peer_count(b) == 1; }));
  const auto second = sealed(a, 0x42, "while away");
  a.post(SupervisorCommand::SendChannelMessage{second});
  ASSERT_TRUE(wait([&] { return texts_at(b).size() == 2; }));
  EXPECT_EQ(held_for(b, c.id()), 1u);
  EXPECT_EQ(texts_at(c).size(), 1u);
  connect(c, b);
  ASSERT_TRUE(wait([&] { return texts_at(c).size() == 2; }));
  EXPECT_EQ(texts_at(c).back(), "while away");
  EXPECT_EQ(held_for(b, c.id()), 0u);
  // The same id is handled once: nothing more arrives.
  (void)wait([] { return false; }, 500ms);
  EXPECT_EQ(texts_at(c).size(), 2u);
  EXPECT_EQ(texts_at(b).size(), 2u);
}

}  // namespace
}  // namespace vovere::peer
