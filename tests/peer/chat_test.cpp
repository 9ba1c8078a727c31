// Channel messages, message updates and voice over a real link: a scripted member of a real
// hub against the handler of a real supervisor with its own database.

#include <map>

#include <gtest/gtest.h>

#include "app/node_fixture.hpp"
#include "crypto/channel_ratchet.hpp"
#include "crypto/media_keys.hpp"
#include "crypto/sealed_box.hpp"
#include "storage/archive.hpp"
#include "storage/archive_updates.hpp"
#include "storage/db.hpp"
#include "supervisor/fixture.hpp"
#include "support/channel_message.hpp"
#include "support/scripted_peer.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using supervisor::NodeEvent;
using supervisor::SupervisorShared;
using supervisor::test::LogCapture;
using supervisor::test::run_until;
using M = net::PeerMessage;

core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// A hub of the node with a text and a voice channel, whose members are the scripted peer
// (holding manage_messages) and another author; a second hub with the peer in it.
struct ChatLink : ::testing::Test {
  ChatLink() {
    // The capture is shared by the tests of the process, so it is emptied here; the exact counts
    // below would otherwise include lines of earlier tests.
    LogCapture::get().clear();
    auto n = node.node.supervisor->node();
    hub = *n->create_hub("chat");
    other_hub = *n->create_hub("elsewhere");
    text = n->create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
    voice = n->create_channel(hub, "talk", hub_rules::ChannelType::Voice)->first;
    for (const auto& h : {hub, other_hub}) {
      const core::Id32 invite = filled(h == hub ? 0x51 : 0x52);
      EXPECT_TRUE(n->create_invite(h, invite, std::nullopt, std::nullopt));
      EXPECT_TRUE(n->accept_invite(h, invite, peer.id()));
      EXPECT_TRUE(n->accept_invite(h, invite, author));
    }
    EXPECT_TRUE(n->create_role(hub, "mods", hub_rules::Permissions::manage_messages));
    for (const auto& role : n->list_roles(hub)) {
      if (role.name == "mods") {
        EXPECT_TRUE(n->grant_role(hub, peer.id(), role.id));
      }
    }
    EXPECT_TRUE(peer.dial(node.node));
    EXPECT_TRUE(peer.send(node.node, M::Hello{peer.hello()}));
    peer.read_until(node.node, [&] { return !peer.received.empty(); });
    EXPECT_FALSE(peer.received.empty());
    if (const auto* ack =
            peer.received.empty() ? nullptr : peer.received[0].get_if<M::HelloAck>()) {
      // Finishing the handshake consumes the pending state and yields the link's media root, which
      // the voice tests seal with. The checks around it are EXPECTs that do not stop the
      // constructor, hence the separate guards against a missing ack or failed keys.
      auto keys =
          crypto::handshake_finish(std::move(*peer.pending), ack->payload.binding, peer.node_hash);
      EXPECT_TRUE(keys);
      if (keys) media_root = keys->media;
    }
    // Waits until the node reports the peer as connected, so that a test's first message does not
    // race the node's side of the handshake.
    EXPECT_TRUE(node.wait_event<NodeEvent::PeerConnected>());
  }

  storage::StorageKey storage_key() {
    storage::StorageKey key{};
    const auto secret = node.node.supervisor->node()->identity_keys().storage_key.view();
    std::copy(secret.begin(), secret.end(), key.begin());
    return key;
  }
  void archive(const core::Id32& id, const PeerId& sender) {
    auto db = storage::open_database(node.dir.path / "vovere.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::archive_insert_if_absent(*db, storage_key(), id, hub, text, sender,
                                                  "label", 1, "hello"));
  }
  std::optional<storage::StoredChannelMessage> row(const core::Id32& id) {
    auto db = storage::open_database(node.dir.path / "vovere.db");
    auto loaded = storage::load_archived_message(*db, id);
    return loaded ? *loaded : std::nullopt;
  }
  bool logged(std::string_view text, std::size_t times) {
    // Waits for at least this many lines, for up to 5 s, and returns as soon as they are there. A
    // test that needs an exact number has to check the count separately.
    return run_until(
        node.node.io, [&] { return LogCapture::get().count(text) >= times; }, 5s);
  }

  HandlerNode node;
  ScriptedPeer peer;
  // The keys are random and dropped at once; just the id is kept, so nothing in these tests can be
  // signed as this author.
  PeerId author = crypto::derive_identity_keys(crypto::random_array<32>()).peer_id();
  core::HubId hub{};
  core::HubId other_hub{};
  core::Id32 text{};
  core::Id32 voice{};
  crypto::SecretKey media_root;
};

TEST_F(ChatLink, UpdatesChangeOnlyTheirOwnRowAndOnlyAsTheirAuthorOrAModerator) {
  const auto theirs = filled(0x10);
  const auto mine = filled(0x11);
  archive(theirs, author);
  archive(mine, peer.id());
  struct Case {
    const char* name;
    M message;
    bool applied;
  };
  // The peer belongs to both hubs, so the cross-hub edit is refused because its row lies in the
  // other hub, not for lack of membership. The first and third rows aim at the same message:
  // managing messages lets the peer delete another author's message but not edit it.
  const std::vector<Case> cases = {
      {"edit of another's message", M::MessageEdit{filled(1), hub, text, theirs, core::Bytes{'x'}},
       false},
      {"cross-hub edit of its own message",
       M::MessageEdit{filled(2), other_hub, text, mine, core::Bytes{'x'}}, false},
      {"moderator deletes another's message", M::MessageDelete{filled(3), hub, text, theirs}, true},
      {"edit of its own message", M::MessageEdit{filled(4), hub, text, mine, core::Bytes{'y'}},
       true},
  };
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated refusals of one kind are warned once an interval: each case starts afresh.
    node.shared([&](SupervisorShared& s) { s.admission.warnings.forget(peer.id()); });
    ASSERT_TRUE(peer.send(node.node, c.message));
    if (c.applied) {
      std::optional<NodeEvent> shown;
      run_until(
          node.node.io,
          [&] {
            // Empties the queue on each poll and keeps the latest edit or delete. Other events are
            // thrown away, so nothing after this can wait for them.
            while (auto e = node.node.events->try_receive())
              if (e->get_if<NodeEvent::MessageEdited>() || e->get_if<NodeEvent::MessageDeleted>())
                shown = *e;
            return shown.has_value();
          },
          5s);
      EXPECT_TRUE(shown);
    } else {
      EXPECT_TRUE(logged("dropping message update for another author or hub", ++refused));
    }
  }
  EXPECT_TRUE(row(theirs)->deleted);
  EXPECT_TRUE(row(mine)->edited);
  // Two refused rows, two lines: the applied updates must not have logged a refusal as well.
  EXPECT_EQ(LogCapture::get().count("dropping message update for another author or hub"), 2u);
  node.shared([&](SupervisorShared& s) {
    // A refused update must leave its id unmarked; otherwise it could block a valid update that
    // carries the same id.
    EXPECT_FALSE(s.seen_ids.updates.contains(filled(1)));
    EXPECT_FALSE(s.seen_ids.updates.contains(filled(2)));
    EXPECT_TRUE(s.seen_ids.updates.contains(filled(3)));
  });
}

TEST_F(ChatLink, VoiceComesOnlyFromAMemberInTheCallAndOpensUnderTheLinksRoot) {
  const auto call = crypto::VoiceTarget::hub_channel(hub, voice);
  const crypto::StreamId stream{4};
  auto packet = [&](std::uint32_t sequence) {
    auto key = crypto::media_packet_key(crypto::kVoiceStreamLabel, call, peer.id(), stream,
                                        media_root.view());
    return M::VoiceData{
        call, stream, sequence,
        0,    0,      crypto::seal_with_counter_nonce(key.view(), core::Bytes{8, 9}, sequence, 0)};
  };
  // The peer is a member of the hub but has not joined the call yet, so membership alone does not
  // let its voice through.
  ASSERT_TRUE(peer.send(node.node, packet(1)));
  EXPECT_TRUE(logged("dropping voice data from unauthorized peer", 1));
  ASSERT_TRUE(peer.send(node.node, M::VoiceJoin{call, stream, 0}));
  ASSERT_TRUE(node.wait_event<NodeEvent::VoiceJoined>());
  ASSERT_TRUE(peer.send(node.node, packet(2)));
  auto frame = node.wait_event<NodeEvent::VoiceFrame>();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, core::Bytes({8, 9}));
  EXPECT_EQ(frame->peer, peer.id());
  // The link's end takes the peer out of the call.
  peer.write->close();
  // The close takes effect while the node's io runs, so the call records are read after the
  // disconnect has been reported.
  ASSERT_TRUE(node.wait_event<NodeEvent::PeerDisconnected>());
  node.shared([&](SupervisorShared& s) { EXPECT_FALSE(s.calls.joined(call, peer.id())); });
}

// A voice payload above the largest a codec of this system makes (an Opus packet of a 20 ms
// frame, or one 20 ms frame of raw PCM at 48 kHz mono) is refused where it enters; each
// refusal leaves no frame, and a run of them is one warning.
TEST_F(ChatLink, AVoicePayloadAboveTheLargestACodecMakesIsRefusedAtTheLink) {
  const auto call = crypto::VoiceTarget::hub_channel(hub, voice);
  const crypto::StreamId stream{5};
  auto packet = [&](std::uint32_t sequence, std::uint8_t codec, std::size_t bytes) {
    auto key = crypto::media_packet_key(crypto::kVoiceStreamLabel, call, peer.id(), stream,
                                        media_root.view());
    return M::VoiceData{
        call,     stream,
        sequence, 0,
        codec,    crypto::seal_with_counter_nonce(key.view(), core::Bytes(bytes, 7), sequence, 0)};
  };
  ASSERT_TRUE(peer.send(node.node, M::VoiceJoin{call, stream, 0}));
  ASSERT_TRUE(node.wait_event<NodeEvent::VoiceJoined>());
  struct Case {
    const char* name;
    std::uint8_t codec;
    std::size_t bytes;
    bool taken;
  };
  // The sizes are those of the payload before sealing. A 20 ms frame at 48 kHz is 960 samples, or
  // 1920 bytes at two bytes each. An Opus packet holding one frame is at most 1275 bytes after its
  // first byte, which makes 1276. The limit depends on the codec: 1277 bytes are refused under
  // Opus but would fit under raw PCM.
  const Case cases[] = {
      {"an Opus packet at its largest", 0, 1276, true},
      {"one byte more under Opus", 0, 1277, false},
      {"a raw PCM frame", 1, 1920, true},
      {"one byte more under raw PCM", 1, 1921, false},
      {"a megabyte", 1, 1 << 20, false},
  };
  // Filled by shown(), which drains the queue. Frames met while waiting for another sequence are
  // kept here, so the large packet's frame can still be looked up afterwards.
  std::map<std::uint32_t, std::size_t> frames;  // sequence -> payload bytes
  auto shown = [&](std::uint32_t sequence) {
    return run_until(
        node.node.io,
        [&] {
          while (auto e = node.node.events->try_receive())
            if (const auto* f = e->get_if<NodeEvent::VoiceFrame>())
              frames[f->sequence] = f->payload.size();
          return frames.contains(sequence);
        },
        5s);
  };
  std::uint32_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses two sequence numbers: the first row sends 1 and then 2 as its marker, the
    // second 3 and 4, the last 9 and 10. The link delivers in order, so a frame for 2 means that
    // packet 1 has been dealt with, and its absence from the map is a refusal, not a delay.
    const std::uint32_t sent = ++sequence;
    ASSERT_TRUE(peer.send(node.node, packet(sent, c.codec, c.bytes)));
    // A small frame after it: once that is shown, the one before was taken or refused.
    ASSERT_TRUE(peer.send(node.node, packet(++sequence, 1, 2)));
    ASSERT_TRUE(shown(sequence));
    EXPECT_EQ(frames.contains(sent), c.taken);
    if (c.taken) {
      EXPECT_EQ(frames[sent], c.bytes);
    }
  }
  // Three rows are refused and one line is logged, because repeated warnings of one kind are held
  // back for an interval.
  EXPECT_EQ(LogCapture::get().count("dropping oversized voice data"), 1u);
  node.shared([&](SupervisorShared& s) {
    // Oversized voice costs the peer neither its link nor a ban.
    EXPECT_TRUE(s.connections.contains(peer.id()));
    EXPECT_FALSE(s.admission.scores.is_banned(peer.id()));
  });
}

TEST_F(ChatLink, AForgedCopyOfAChannelMessageIdDoesNotShadowTheSignedOne) {
  M::ChannelMessage genuine;
  genuine.sender = peer.id();
  genuine.message_id = filled(0x33);
  genuine.hub_id = hub;
  genuine.channel_id = text;
  genuine.counter = 1;
  genuine.ciphertext = core::Bytes(40, 3);
  const auto signature = peer.keys.signing_key.sign(crypto::channel_message_signing_bytes(
      genuine.sender, genuine.message_id, genuine.hub_id, genuine.channel_id, genuine.counter,
      genuine.ciphertext));
  genuine.signature.assign(signature.begin(), signature.end());
  auto forged = genuine;
  // The copied signature covers the ciphertext, so changing that alone makes it invalid while the
  // message id stays the same.
  forged.ciphertext = core::Bytes(40, 4);
  ASSERT_TRUE(peer.send(node.node, forged));
  ASSERT_TRUE(logged("dropping channel message with an invalid signature", 1));
  node.shared(
      [&](SupervisorShared& s) { EXPECT_FALSE(s.seen_ids.messages.contains(genuine.message_id)); });
  // The signed copy is taken (it does not decrypt here, and is still marked and held).
  ASSERT_TRUE(peer.send(node.node, genuine));
  // The ciphertext is 40 filler bytes, so decryption has to fail. Getting that far shows that the
  // message passed the signature check and was not taken for a duplicate.
  ASSERT_TRUE(logged("channel message decrypt failed", 1));
  node.shared(
      [&](SupervisorShared& s) { EXPECT_TRUE(s.seen_ids.messages.contains(genuine.message_id)); });
  EXPECT_EQ(LogCapture::get().count("dropping duplicate channel message"), 0u);
}


TEST_F(ChatLink, AChannelMessageIsForwardedOverARelayRouteToASubscriberWithNoLink) {
  // The other author reaches the hub only through a route whose relay is the scripted peer.
  node.shared([&](SupervisorShared& s) {
    // Three entries have to agree for the forward to work: the hub lists the author as a
    // subscriber, the author's route is 5, and the relay of route 5 is the scripted peer. With no
    // connection registered for the author, the route is the one way to reach it.
    s.hub_peers.insert(author, events::PeerScope::hub(hub));
    s.relay.routes.insert_or_assign(author, std::uint64_t{5});
    s.relay.route_relays[5] = peer.id();
  });
  M::ChannelMessage m;
  m.sender = peer.id();
  m.message_id = filled(0x34);
  m.hub_id = hub;
  m.channel_id = text;
  m.counter = 1;
  m.ciphertext = core::Bytes(40, 3);
  const auto signature = peer.keys.signing_key.sign(crypto::channel_message_signing_bytes(
      m.sender, m.message_id, m.hub_id, m.channel_id, m.counter, m.ciphertext));
  m.signature.assign(signature.begin(), signature.end());
  // Drops what the handshake left behind, so the checks below see just what the node sends from
  // here on.
  peer.received.clear();
  ASSERT_TRUE(peer.send(node.node, m));
  const auto relayed = [&] {
    for (const auto& got : peer.received)
      if (const auto* data = got.get_if<M::RelayData>(); data && data->circuit_id == 5) return true;
    return false;
  };
  peer.read_until(node.node, relayed);
  EXPECT_TRUE(relayed()) << "the copy for the subscriber goes into its route";
  // Never back to the link it came from as a channel message.
  EXPECT_EQ(peer.count(M(m).tag()), 0u);
}

TEST_F(ChatLink, AMessageArchivedInAnEarlierRunIsNotShownAgain) {
  // A third member with a node of its own, which seals real messages for the hub.
  auto n = node.node.supervisor->node();
  vovere::testing::TempDir sealer_dir;
  app::Node sealer(sealer_dir.path, app::testing::keys_from(0x77), [] { return std::uint64_t{1}; });
  ASSERT_TRUE(n->create_invite(hub, filled(0x53), std::nullopt, std::nullopt));
  // The sealer joins before the ledger is copied, so the events it takes in include its own
  // membership.
  ASSERT_TRUE(n->accept_invite(hub, filled(0x53), sealer.identity_id()));
  // The sealer needs a hub entry before it can take in events. Topological order puts parents
  // before children, so no event arrives ahead of one it builds on. The hub secret comes last and
  // has to match the node's for its messages to open there.
  sealer.ensure_placeholder_hub(hub, n->identity_id());
  (void)sealer.ingest_events(*n->with_hub_ledger(hub, [](sync::HubLedger& ledger) {
    std::vector<events::EventEnvelope> out;
    for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
    return out;
  }));
  ASSERT_TRUE(sealer.set_hub_secret(hub, *n->hub_secret(hub)));
  const auto seal = [&](std::uint8_t id, std::string_view content) {
    auto fields = sealer.seal_channel_message(hub, text, filled(id), core::Bytes(content.begin(), content.end()));
    EXPECT_TRUE(fields);
    return vovere::testing::channel_message_of(*fields);
  };
  const auto shown_before = seal(0x40, "shown before the restart");
  const auto fresh = seal(0x41, "new after it");
  // The row of the first is what an earlier run left; this run's seen sets are empty.
  archive(shown_before.message_id, sealer.identity_id());
  ASSERT_TRUE(peer.send(node.node, shown_before));
  // Sent second as a marker: once it is shown, the archived message ahead of it on the same link
  // has been handled, so its absence is a decision and not a delay.
  ASSERT_TRUE(peer.send(node.node, fresh));
  std::vector<core::Id32> shown;
  run_until(
      node.node.io,
      [&] {
        for (auto& e : node.drain_events())
          if (const auto* m = e.get_if<NodeEvent::ChannelMessage>()) shown.push_back(m->message_id);
        return std::ranges::count(shown, fresh.message_id) > 0;
      },
      5s);
  // Compares the whole list, so it fails if the archived message was shown or if the fresh one was
  // shown twice.
  EXPECT_EQ(shown, std::vector<core::Id32>{fresh.message_id});
  node.shared([&](SupervisorShared& s) {
    EXPECT_TRUE(s.seen_ids.messages.contains(shown_before.message_id)) << "taken, only not shown";
  });
}

}  // namespace
}  // namespace vovere::peer
