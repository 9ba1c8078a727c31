/*
 * Checks the relay envelope from its byte layout up to the decision to open or drop a payload. The
 * early tests cover encoding, key and context derivation, and which message tags may travel. The
 * later ones play a far node that seals messages, and a near node that opens them with keys looked
 * up through callbacks. A drop has to carry an exact reason and the circuit id, so changing a
 * message text in the opener breaks the table here.
 */
#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "crypto/random.hpp"
#include "net/relay/envelope.hpp"

namespace vovere::net {
namespace {

core::Id32 id(std::uint8_t n) {
  core::Id32 v{};
  v.fill(n);
  return v;
}

crypto::SecretKey key(std::uint8_t n) { return crypto::SecretKey(id(n)); }

// The hub is a parameter so that a case can put a different hub inside the message than the one
// its envelope names.
PeerMessage channel_message(const core::Id32& hub) {
  PeerMessage::ChannelMessage m;
  m.sender = id(0xa1);
  m.message_id = id(0xa2);
  m.hub_id = hub;
  m.channel_id = id(0xa3);
  m.ciphertext = {1, 2, 3};
  return m;
}

PeerMessage notice() { return PeerMessage::EventNotice{events::EventId{id(0x42)}}; }

TEST(RelayEnvelope, EveryVariantRoundTripsAndTrailingBytesAreIgnored) {
  const RelayEnvelope cases[] = {
      {relay_envelope::Unsealed{notice()}},
      {relay_envelope::HubSealed{id(1), {9, 8, 7}}},
      {relay_envelope::BootstrapSealed{id(1), id(2), id(3), id(4), {5}}},
      {relay_envelope::PeerSealed{id(2), id(3), {}}},
  };
  for (const auto& envelope : cases) {
    auto bytes = encode_relay_envelope(envelope);
    // The leading byte is the variant index, so reordering the variant's alternatives changes the
    // encoded form.
    EXPECT_EQ(bytes[0], envelope.value.index());
    bytes.push_back(0xff);
    auto back = decode_relay_envelope(bytes);
    ASSERT_TRUE(back.has_value()) << envelope.value.index();
    EXPECT_EQ(*back, envelope);
  }
  EXPECT_FALSE(decode_relay_envelope({}).has_value());
  // A second byte follows the unknown tag 4, so the refusal is not just the one for empty input.
  const std::uint8_t four[] = {4, 0};
  EXPECT_FALSE(decode_relay_envelope(four).has_value());
}

TEST(RelayEnvelope, KeysAndAssociatedData) {
  const auto shared = key(7);
  // Swapping the ids keeps the peer key, so both ends derive the same one, but changes the
  // context, which ties an envelope to its direction. The bootstrap key depends on the order of
  // its ids.
  EXPECT_EQ(relay_peer_seal_key(id(1), id(2), shared), relay_peer_seal_key(id(2), id(1), shared));
  EXPECT_NE(relay_peer_context(id(1), id(2)), relay_peer_context(id(2), id(1)));
  EXPECT_NE(relay_bootstrap_key(id(1), id(2), id(3), shared), relay_bootstrap_key(id(2), id(1), id(3), shared));
  // The sizes are a label plus 32-byte ids: 19 + 32 = 51 for the hub, 20 + 64 = 84 for the peer
  // and 25 + 96 = 121 for the bootstrap message.
  EXPECT_EQ(relay_hub_context(id(1)).size(), 51u);
  EXPECT_EQ(relay_peer_context(id(1), id(2)).size(), 84u);
  EXPECT_EQ(relay_bootstrap_message(id(1), id(2), id(3)).size(), 121u);
  const auto context = relay_hub_context(id(1));
  const std::string label(context.begin(), context.begin() + 19);
  EXPECT_EQ(label, "vovere-relay-hub-v1");
}

TEST(RelayTunnel, RelayableAndUnsealedKinds) {
  for (std::uint32_t tag = 0; tag < 45; ++tag) {
    // Tags 12, 24 and 25 are the gaps above 11. The four tags allowed unsealed are a subset of the
    // relayable ones.
    const bool relayable = tag == 11 || (tag >= 13 && tag <= 23) || tag >= 26;
    EXPECT_EQ(is_relayable_tag(tag), relayable) << tag;
    EXPECT_EQ(may_travel_unsealed(tag), tag == 11 || tag == 13 || tag == 14 || tag == 15) << tag;
  }
}

// Two nodes, "near" (this end) and "far" (the virtual peer), with identity encryption keys
// and an invite held by near.
struct Ends {
  core::Id32 near_id = id(0x10);
  core::Id32 far_id = id(0x20);
  core::Id32 relay = id(0x30);
  core::Id32 hub = id(0x40);
  core::Id32 invite_id = id(0x50);
  crypto::SecretKey hub_secret = key(0x41);
  crypto::SecretKey near_x = crypto::SecretKey(crypto::random_array<32>());
  crypto::SecretKey far_x = crypto::SecretKey(crypto::random_array<32>());
  crypto::SecretKey invite_x = crypto::SecretKey(crypto::random_array<32>());
  // Each switch makes one key lookup fail, which lets a case reach the drop reason for that
  // missing key.
  bool know_far_key = true;
  bool invite_live = true;
  bool have_hub = true;

  // X25519 gives both sides the same secret, so this one value serves far when sealing and near
  // when opening.
  crypto::SecretKey shared_near_far() const {
    return *crypto::x25519(near_x, crypto::x25519_public_key(far_x));
  }

  // The callbacks capture this object by pointer, so it must outlive the returned keys and stay
  // where it is. They read the switches at the time of the call.
  EnvelopeKeys keys() const {
    EnvelopeKeys k;
    k.local_id = near_id;
    k.hub_secret = [this](const core::Id32& h) -> std::expected<crypto::SecretKey, std::string> {
      if (!have_hub || h != hub) return std::unexpected("missing hub secret for " + core::to_hex(h));
      return hub_secret;
    };
    k.invite_key = [this](const core::Id32& i) -> std::optional<crypto::SecretKey> {
      if (!invite_live || i != invite_id) return std::nullopt;
      return invite_x;
    };
    k.peer_shared_secret = [this](const core::Id32& p) -> std::optional<crypto::SecretKey> {
      if (!know_far_key || p != far_id) return std::nullopt;
      return shared_near_far();
    };
    return k;
  }

  // What far sends, bootstrap-sealed to the invite.
  core::Bytes bootstrap(const PeerMessage& m, const core::Id32& recipient) const {
    const auto far_public = crypto::x25519_public_key(far_x);
    // Far combines its own secret with the invite's public key. Near holds only the invite secret,
    // so it needs far_public to reach the same value.
    const auto shared = *crypto::x25519(far_x, crypto::x25519_public_key(invite_x));
    return encode_relay_envelope(*seal_bootstrap_envelope(invite_id, far_id, recipient, far_public, shared, m));
  }
  // The key stays the near-far secret whatever sender is claimed, so a false sender is caught by
  // the identity check and not by a wrong key.
  core::Bytes peer_sealed(const PeerMessage& m, const core::Id32& sender) const {
    return encode_relay_envelope(*seal_peer_envelope(sender, near_id, shared_near_far(), m));
  }
  core::Bytes hub_sealed(const PeerMessage& m, const crypto::SecretKey& secret) const {
    return encode_relay_envelope(*seal_hub_envelope(hub, secret, m));
  }
};

TEST(RelayPayload, OpensEachFormOrDropsWithItsReason) {
  Ends e;
  // The lambdas in the table capture these messages by reference, so they must live until the loop
  // has finished.
  PeerMessage dm = PeerMessage::DirectMessage{};
  PeerMessage ping = PeerMessage::Ping{7};
  // Relay data inside a relay payload is refused even when it is correctly sealed to the hub.
  PeerMessage nested = PeerMessage::RelayData{1, {1}};
  struct Case {
    const char* name;
    std::function<void(Ends&)> setup;
    std::function<core::Bytes(const Ends&)> payload;
    std::string_view dropped;  // empty: opened
  };
  // Each failing case breaks one condition. The other-hub case opens with the right secret, but
  // its message names hub 0x99 while the envelope names 0x40. The channel message in a bootstrap
  // envelope is still refused as unsealed, so that envelope does not satisfy the sealing rule for
  // such kinds.
  const Case cases[] = {
      {"empty payload", {}, [](const Ends&) { return core::Bytes{}; }, "failed to decode relay-forward payload"},
      {"bare notice", {}, [](const Ends&) { return encode_peer_message(notice()); }, ""},
      {"bare channel message", {}, [](const Ends& x) { return encode_peer_message(channel_message(x.hub)); },
       "dropping unsealed relay payload of a kind that must be sealed"},
      {"plain ping", {}, [&](const Ends&) { return encode_relay_envelope({relay_envelope::Unsealed{ping}}); },
       "dropping disallowed relay-tunnel payload"},
      {"plain notice", {}, [](const Ends&) { return encode_relay_envelope({relay_envelope::Unsealed{notice()}}); },
       ""},
      {"hub sealed", {}, [](const Ends& x) { return x.hub_sealed(channel_message(x.hub), x.hub_secret); }, ""},
      {"hub sealed, no secret", [](Ends& x) { x.have_hub = false; },
       [](const Ends& x) { return x.hub_sealed(channel_message(x.hub), x.hub_secret); },
       "dropping sealed relay payload without hub secret"},
      {"hub sealed, wrong key", {}, [](const Ends& x) { return x.hub_sealed(channel_message(x.hub), key(1)); },
       "failed to open sealed relay payload"},
      {"hub sealed, other hub inside", {},
       [](const Ends& x) { return x.hub_sealed(channel_message(id(0x99)), x.hub_secret); },
       "dropping sealed relay payload for another hub"},
      {"hub sealed relay data", {}, [&](const Ends& x) { return x.hub_sealed(nested, x.hub_secret); },
       "dropping disallowed relay-tunnel payload"},
      {"bootstrap notice", {}, [](const Ends& x) { return x.bootstrap(notice(), x.near_id); }, ""},
      {"bootstrap channel message", {}, [](const Ends& x) { return x.bootstrap(channel_message(x.hub), x.near_id); },
       "dropping unsealed relay payload of a kind that must be sealed"},
      {"bootstrap for another node", {}, [](const Ends& x) { return x.bootstrap(notice(), id(0x77)); },
       "dropping relay payload with mismatched bootstrap envelope"},
      {"bootstrap, invite expired", [](Ends& x) { x.invite_live = false; },
       [](const Ends& x) { return x.bootstrap(notice(), x.near_id); },
       "dropping bootstrap-sealed relay payload without invite key"},
      {"peer sealed dm", {}, [&](const Ends& x) { return x.peer_sealed(dm, x.far_id); }, ""},
      {"peer sealed, claimed sender", {}, [&](const Ends& x) { return x.peer_sealed(dm, id(0x66)); },
       "dropping relay payload with mismatched peer envelope"},
      {"peer sealed, key unknown", [](Ends& x) { x.know_far_key = false; },
       [&](const Ends& x) { return x.peer_sealed(dm, x.far_id); },
       "dropping peer-sealed relay payload without identity key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set of ends for each case keeps a switch turned off by one from affecting the next.
    Ends ends;
    // An empty setup means the defaults stand; calling an empty std::function would throw.
    if (c.setup) c.setup(ends);
    const auto payload = c.payload(ends);
    // Far is passed as the peer at the other end of circuit 5, and the sender named in a peer
    // envelope has to match it.
    auto out = open_relay_payload(payload, 5, ends.relay, ends.far_id, ends.keys());
    if (c.dropped.empty()) {
      EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message, c.dropped);
      // This must stop the case, because the next lines index the first field.
      ASSERT_FALSE(out.error().fields.empty());
      EXPECT_EQ(out.error().fields[0].first, "circuit_id");
      EXPECT_EQ(out.error().fields[0].second, "5");
    }
  }
}

// The table above checks only that a payload opens; this compares the whole message that comes
// out.
TEST(RelayPayload, PeerSealedRoundTripKeepsTheMessage) {
  Ends e;
  PeerMessage::DirectMessage dm;
  dm.sender = e.far_id;
  dm.recipient = e.near_id;
  dm.ciphertext = {4, 5, 6};
  auto out = open_relay_payload(e.peer_sealed(dm, e.far_id), 1, e.relay, e.far_id, e.keys());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, PeerMessage(dm));
}

}  // namespace
}  // namespace vovere::net
