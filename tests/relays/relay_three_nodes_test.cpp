// Three nodes in one process: A and C share a hub and reach each other only through R, which
// is no member. Every message crosses R sealed, and the far end's real handlers take it.
#include <cstdio>

#include <gtest/gtest.h>

#include "app/node.hpp"
#include "crypto/identity.hpp"
#include "peer/relayed_payload.hpp"
#include "relay_fixture.hpp"
#include "relays/send.hpp"
#include "storage/blob_store.hpp"
#include "support/channel_message.hpp"
#include "support/temp_dir.hpp"

namespace vovere::relays::testing {
namespace {

using supervisor::ChannelId;
using supervisor::HubId;
using supervisor::NodeEvent;

// Seeds 1 and 3 give the two members different, repeatable identities.
crypto::IdentityKeys keys_from(std::uint8_t byte) {
  core::ByteArray<32> seed;
  seed.fill(byte);
  return crypto::derive_identity_keys(seed);
}

core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// The directory is declared first so that it is destroyed last, after the deps and the node that
// use files in it. The pointer is not owning: it refers to a node held by the net.
struct Member {
  vovere::testing::TempDir dir;
  std::shared_ptr<app::Node> node;
  TestNode* at = nullptr;
  relays::RelayDeps deps;
};

// The two members run real nodes, while the relay is only a test node with no app node, hub secret
// or handlers wired in. A test sends, pumps the net, and then reads the events at the far end.
class ThroughRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [member, seed] : {std::pair{&a, 1}, std::pair{&c, 3}}) {
      member->node = std::make_shared<app::Node>(
          member->dir.path, keys_from(static_cast<std::uint8_t>(seed)), wall_ms);
      // The address is kept while further nodes are added, so the net must not move its nodes when
      // it grows.
      member->at = &net.add(member->node->identity_id());
    }
    r = &net.add(make_id(0x72));
    hub = *a.node->create_hub("Garden");
    channel = a.node->create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
    ASSERT_TRUE(a.node->create_invite(hub, filled(0x11), std::nullopt, std::nullopt));
    ASSERT_TRUE(a.node->accept_invite(hub, filled(0x11), c.node->identity_id()));
    // C's copy of the hub is built by hand: a placeholder first, then A's events, then the secret.
    // No join runs over the net, so the tests start with membership already settled.
    c.node->ensure_placeholder_hub(hub, a.node->identity_id());
    auto events = a.node->with_hub_ledger(hub, [](sync::HubLedger& ledger) {
      std::vector<events::EventEnvelope> out;
      // Topological order puts an event after those it builds on, so C can take the list from
      // front to back.
      for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
      return out;
    });
    (void)c.node->ingest_events(*events);
    ASSERT_TRUE(c.node->set_hub_secret(hub, *a.node->hub_secret(hub)));
    // The result of the ingest is ignored above. This check is what shows that the events took
    // effect at C.
    ASSERT_TRUE(c.node->is_active_member(hub, a.node->identity_id()));

    // A and C are each linked to R and not to one another, so a message between them has to go
    // through R.
    net.link(*a.at, *r);
    net.link(*c.at, *r);
    for (Member* m : {&a, &c}) wire(*m);
  }

  // The end's seams: the real send step's flush and the real relayed-payload handler.
  void wire(Member& m) {
    m.deps = relays::RelayDeps{.node = m.node,
                               .shared = m.at->shared,
                               .events = m.at->events,
                               .commands = m.at->commands,
                               .advertised = {},
                               .listen = {},
                               .database_path = m.dir.path / "vovere.db",
                               .kept_database = {},
                               .data_dir = m.dir.path,
                               .file_executor = net.io.get_executor(),
                               .clock = wall_ms,
                               .interface_addrs = {}};
    m.at->keys = envelope_keys_for(m.node);
    // The lambdas capture their own copy. They are coroutines that read their captures through the
    // stored lambda object, so a seam must not be replaced while one of its calls is still
    // running.
    auto deps = m.deps;
    m.at->seams.flush_queued_relay_payloads = [deps](PeerId peer) -> asio::awaitable<void> {
      relays::flush_queued_relay_payloads(*deps.node, *deps.shared, peer, wall_ms());
      co_return;
    };
    m.at->seams.handle_relayed_payload =
        [deps](Msg message, PeerId from,
               std::uint64_t circuit_id) -> asio::awaitable<std::expected<void, std::string>> {
      co_await peer::handle_relayed_payload(deps, circuit_id, PeerId{}, from, std::move(message));
      co_return std::expected<void, std::string>{};
    };
  }

  // Passes the hub every time, so a presence, which names no hub itself, can still be sealed for a
  // hub member without the target's identity key.
  bool send(Member& from, Member& to, Msg message) {
    return relays::send_to_peer(*from.node, *from.at->shared, to.node->identity_id(),
                                std::move(message), hub, wall_ms());
  }

  Msg channel_message(Member& author, const core::Id32& message_id, std::string_view text) {
    auto fields = author.node->seal_channel_message(hub, channel, message_id,
                                                    core::Bytes(text.begin(), text.end()));
    EXPECT_TRUE(fields);
    return Msg{vovere::testing::channel_message_of(*fields)};
  }

  // Takes the events recorded so far and keeps only those of type T. The others are lost to later
  // calls, so a test that needs several kinds must read them in one go.
  template <typename T>
  std::vector<T> events_of(Member& m) {
    std::vector<T> out;
    for (auto& e : m.at->events_sent())
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(std::move(*v));
    return out;
  }

  RelayNet net;
  Member a, c;
  TestNode* r = nullptr;
  HubId hub{};
  ChannelId channel{};
};

TEST_F(ThroughRelay, ChannelMessagesCrossTheRelayBothWays) {
  // No route exists yet, so true only means that the message is queued behind a route request. The
  // pump carries the request, the answer and then the flushed message.
  ASSERT_TRUE(send(a, c, channel_message(a, filled(0x01), "hello C")));
  net.pump();
  auto at_c = events_of<NodeEvent::ChannelMessage>(c);
  ASSERT_EQ(at_c.size(), 1u);
  EXPECT_EQ(at_c[0].content, "hello C");
  // The relay opened a circuit and carried the payload without being a member.
  EXPECT_EQ(r->with([](SupervisorShared& s) { return s.relay.circuits.size(); }), 1u);

  ASSERT_TRUE(send(c, a, channel_message(c, filled(0x02), "hello A")));
  net.pump();
  auto at_a = events_of<NodeEvent::ChannelMessage>(a);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].content, "hello A");
}

TEST_F(ThroughRelay, TypingPresenceAndReceiptsArriveAsTheFarEnds) {
  // Opens the route first, so the three updates below go out directly in the order sent. The
  // events this message causes are then thrown away to keep the count at three.
  ASSERT_TRUE(send(a, c, channel_message(a, filled(0x03), "warm up")));
  net.pump();
  (void)c.at->events_sent();
  const PeerId a_id = a.node->identity_id();
  ASSERT_TRUE(send(a, c, Msg{Msg::TypingUpdate{filled(0x10), hub, channel, true, wall_ms()}}));
  ASSERT_TRUE(send(a, c, Msg{Msg::PresenceUpdate{net::PresenceStatus::DoNotDisturb, "away", wall_ms()}}));
  ASSERT_TRUE(
      send(a, c, Msg{Msg::ReadReceipt{filled(0x11), hub, channel, filled(0x03), wall_ms()}}));
  net.pump();
  auto events = c.at->events_sent();
  ASSERT_EQ(events.size(), 3u);
  // R delivered the message, but the event must name A: the handler has to use the far end's
  // identity and not that of the link it came in on.
  EXPECT_EQ(std::get<NodeEvent::TypingIndicator>(events[0].value).peer, a_id);
  EXPECT_EQ(std::get<NodeEvent::PresenceChanged>(events[1].value).peer, a_id);
  EXPECT_EQ(std::get<NodeEvent::ReadReceipt>(events[2].value).reader, a_id);
}

TEST_F(ThroughRelay, AnAttachmentCrossesTheRelayInVerifiedChunks) {
  // 1,048,593 bytes: four blocks of 262,144 and 17 more, so the transfer ends on a short piece.
  core::Bytes bytes(4 * 262'144 + 17);
  // The product alone repeats every 256 bytes, which would make the large blocks identical. The
  // quotient shifts them: byte 0 is 0, while byte 262,144 is 12, so blocks in the wrong order
  // would fail the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 977);
  const auto file = a.dir.path / "photo.bin";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto prepared = storage::prepare_attachment(a.node->blob_store(), a.node->identity_id(), hub,
                                              channel, file, wall_ms() / 1000);
  ASSERT_TRUE(prepared);
  const auto manifest = prepared->manifest;
  // Registered before the manifest is sent, so the entry is there when the pump lets C react to
  // it.
  a.at->with([&](SupervisorShared& s) {
    s.relay.blob_manifests.insert_or_assign(manifest.blob_id, manifest);
  });
  ASSERT_TRUE(send(a, c, Msg{Msg::Blob{net::BlobMessage{net::BlobMessage::Manifest{manifest}}}}));
  net.pump();
  auto done = events_of<NodeEvent::AttachmentDownloaded>(c);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].size, bytes.size());
  // The saved name joins the first eight characters of the blob id, an underscore and the original
  // file name.
  std::FILE* f = std::fopen((c.dir.path / "downloads" / (done[0].blob_id.substr(0, 8) + "_" + done[0].file_name)).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // One byte more than expected, so a file that is too long reads as longer and fails the
  // comparison instead of being cut to the right size.
  core::Bytes saved(bytes.size() + 1);
  saved.resize(std::fread(saved.data(), 1, saved.size(), f));
  std::fclose(f);
  EXPECT_EQ(saved, bytes);
}

}  // namespace
}  // namespace vovere::relays::testing
