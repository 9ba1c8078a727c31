/*
 * Encodes, seals and opens the payloads that the two ends of a relay circuit exchange. A sender
 * wraps a PeerMessage with one of the seal functions and encodes the result; open_relay_payload
 * reverses this at the receiving end, asking EnvelopeKeys for the secret that fits the envelope's
 * variant. Sealer and opener build keys and associated data through the same helpers, so a change
 * to a helper affects both ends at once. Once opened, the inner message must still pass checks on
 * its kind, on how it was sealed and on the hubs it names before it is returned; otherwise an
 * EnvelopeDrop says why.
 */
#include "net/relay/envelope.hpp"

#include <algorithm>
#include <concepts>

#include "crypto/identity.hpp"
#include "crypto/sealed_box.hpp"
#include "crypto/sha256.hpp"

namespace vovere::net {

namespace {

// These labels are the first bytes of the associated data and of the hashed key material. Both
// ends must hold identical text, since changing one character makes payloads sealed by one end
// fail to open at the other.
constexpr std::string_view kHubContextLabel = "vovere-relay-hub-v1";
constexpr std::string_view kPeerContextLabel = "vovere-relay-peer-v1";
constexpr std::string_view kBootstrapMessageLabel = "vovere-relay-bootstrap-v1";
constexpr std::string_view kPeerSealKeyLabel = "ltqfcc-xfttm-usnl-zllh-m4";
constexpr std::string_view kBootstrapKeyLabel = "fmpnkf-ywhun-tzjsvhzow-bgr-t0";

std::string hex(const core::Id32& id) { return core::to_hex(id); }

core::DecodeResult<core::Id32> read_id(core::Cursor& in) { return core::decode_id(in); }

core::DecodeResult<RelayEnvelope> decode_fields(core::Cursor& in) {
  // The case numbers below must follow the order of the alternatives in RelayEnvelope::Variant,
  // because the encoder writes value.index() as the variant. With four variants, default stands
  // for index 3, PeerSealed.
  VOVERE_TRY(auto index, core::decode_enum_index(in, 4));
  switch (index) {
    case 0: {
      // An unsealed message has no length prefix: it takes whatever follows the variant. The
      // sealed forms read their ciphertext as a length-delimited field instead.
      VOVERE_TRY(auto message, decode_peer_message(in.rest()));
      return RelayEnvelope{relay_envelope::Unsealed{std::move(message)}};
    }
    case 1: {
      relay_envelope::HubSealed v;
      VOVERE_TRY(v.hub_id, read_id(in));
      VOVERE_TRY(v.sealed, core::decode_bytes(in));
      return RelayEnvelope{std::move(v)};
    }
    case 2: {
      relay_envelope::BootstrapSealed v;
      VOVERE_TRY(v.invite_id, read_id(in));
      VOVERE_TRY(v.sender, read_id(in));
      VOVERE_TRY(v.recipient, read_id(in));
      VOVERE_TRY(v.sender_x25519, read_id(in));
      VOVERE_TRY(v.sealed, core::decode_bytes(in));
      return RelayEnvelope{std::move(v)};
    }
    default: {
      relay_envelope::PeerSealed v;
      VOVERE_TRY(v.sender, read_id(in));
      VOVERE_TRY(v.recipient, read_id(in));
      VOVERE_TRY(v.sealed, core::decode_bytes(in));
      return RelayEnvelope{std::move(v)};
    }
  }
}

// Joins the label and the ids without separators. The boundaries stay unambiguous because the
// label is a constant and each id is exactly 32 bytes, but the order of the ids is significant and
// must match at both ends.
core::Bytes concat(std::string_view label, std::initializer_list<const core::Id32*> ids) {
  core::Bytes out(label.begin(), label.end());
  out.reserve(label.size() + 32 * ids.size());
  for (const auto* id : ids) out.insert(out.end(), id->begin(), id->end());
  return out;
}

}  // namespace

core::Bytes encode_relay_envelope(const RelayEnvelope& envelope) {
  core::Bytes out;
  core::encode_enum_index(out, static_cast<std::uint32_t>(envelope.value.index()));
  // Writes the fields in the order decode_fields reads them. Both functions have to change
  // together, and a new alternative needs its own branch here, since the last branch takes
  // everything that is not one of the first three.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, relay_envelope::Unsealed>) {
          encode_peer_message(v.message, out);
        } else if constexpr (std::is_same_v<T, relay_envelope::HubSealed>) {
          core::encode_id(out, v.hub_id);
          core::encode_bytes(out, core::ByteView(v.sealed));
        } else if constexpr (std::is_same_v<T, relay_envelope::BootstrapSealed>) {
          core::encode_id(out, v.invite_id);
          core::encode_id(out, v.sender);
          core::encode_id(out, v.recipient);
          core::encode_id(out, v.sender_x25519);
          core::encode_bytes(out, core::ByteView(v.sealed));
        } else {
          core::encode_id(out, v.sender);
          core::encode_id(out, v.recipient);
          core::encode_bytes(out, core::ByteView(v.sealed));
        }
      },
      envelope.value);
  return out;
}

core::DecodeResult<RelayEnvelope> decode_relay_envelope(core::ByteView bytes) {
  core::Cursor in(bytes);
  return decode_fields(in);
}

core::Bytes relay_hub_context(const core::Id32& hub_id) { return concat(kHubContextLabel, {&hub_id}); }

crypto::SecretKey relay_peer_seal_key(const core::Id32& a, const core::Id32& b, crypto::KeyView shared) {
  // Sorting the ids makes the key independent of who is sending: A sealing to B and B opening from
  // A pass the ids in opposite order and still hash the same bytes. One key therefore serves both
  // directions, and relay_peer_context tells the directions apart.
  const auto& lower = std::min(a, b);
  const auto& higher = std::max(a, b);
  crypto::Sha256 h;
  h.update(kPeerSealKeyLabel).update(core::ByteView(lower)).update(core::ByteView(higher));
  h.update(core::ByteView(shared.data(), shared.size()));
  return crypto::SecretKey(h.finish());
}

// Unlike the key, this keeps the direction. A payload sealed from A to B does not open as one from
// B to A, although both use the same key.
core::Bytes relay_peer_context(const core::Id32& sender, const core::Id32& recipient) {
  return concat(kPeerContextLabel, {&sender, &recipient});
}

// The ids are hashed in the order given, not sorted, so the direction is part of the key itself.
// The opener has to pass the envelope's sender first, not its own id.
crypto::SecretKey relay_bootstrap_key(const core::Id32& sender, const core::Id32& recipient,
                                      const core::Id32& invite_id, crypto::KeyView shared) {
  crypto::Sha256 h;
  h.update(kBootstrapKeyLabel)
      .update(core::ByteView(sender))
      .update(core::ByteView(recipient))
      .update(core::ByteView(invite_id))
      .update(core::ByteView(shared.data(), shared.size()));
  return crypto::SecretKey(h.finish());
}

// The order here is sender, recipient, invite, which differs from the encoded envelope, where the
// invite id comes first.
core::Bytes relay_bootstrap_message(const core::Id32& sender, const core::Id32& recipient,
                                    const core::Id32& invite_id) {
  return concat(kBootstrapMessageLabel, {&sender, &recipient, &invite_id});
}

// The hub id travels in the clear so that the receiver can look up the secret, and it is also
// bound in as associated data, so a payload does not open under a different hub id.
crypto::CryptoResult<RelayEnvelope> seal_hub_envelope(const core::Id32& hub_id, crypto::KeyView hub_secret,
                                                      const PeerMessage& message) {
  const auto plain = encode_peer_message(message);
  VOVERE_TRY(auto sealed, crypto::seal_with_label(hub_secret, plain, core::ByteView(relay_hub_context(hub_id))));
  return RelayEnvelope{relay_envelope::HubSealed{hub_id, std::move(sealed)}};
}

// The shared secret is never used directly as the sealing key; it is first hashed with both ids.
// The receiver must reach the same shared secret through EnvelopeKeys::peer_shared_secret.
crypto::CryptoResult<RelayEnvelope> seal_peer_envelope(const core::Id32& sender, const core::Id32& recipient,
                                                       crypto::KeyView shared, const PeerMessage& message) {
  const auto plain = encode_peer_message(message);
  const auto key = relay_peer_seal_key(sender, recipient, shared);
  VOVERE_TRY(auto sealed,
             crypto::seal_with_label(key, plain, core::ByteView(relay_peer_context(sender, recipient))));
  return RelayEnvelope{relay_envelope::PeerSealed{sender, recipient, std::move(sealed)}};
}

// The caller derives shared from the private half of sender_x25519 and the invite's public key.
// sender_x25519 is sent in the clear because the receiver combines it with the invite's secret to
// arrive at the same shared value.
crypto::CryptoResult<RelayEnvelope> seal_bootstrap_envelope(const core::Id32& invite_id, const core::Id32& sender,
                                                            const core::Id32& recipient,
                                                            const core::Id32& sender_x25519,
                                                            crypto::KeyView shared, const PeerMessage& message) {
  const auto plain = encode_peer_message(message);
  const auto key = relay_bootstrap_key(sender, recipient, invite_id, shared);
  VOVERE_TRY(auto sealed, crypto::seal_with_label(
                              key, plain, core::ByteView(relay_bootstrap_message(sender, recipient, invite_id))));
  return RelayEnvelope{
      relay_envelope::BootstrapSealed{invite_id, sender, recipient, sender_x25519, std::move(sealed)}};
}

bool is_relayable_tag(std::uint32_t tag) {
  using M = PeerMessage;
  // This is an allow list: a new message kind is dropped by open_relay_payload, even when properly
  // sealed, until it is added here.
  static constexpr auto kRelayable = PeerMessageKinds::of<
      M::HolePunchInfo, M::EventNotice, M::EventRequest, M::EventBatch, M::DirectMessage,
      M::ChannelMessage, M::FrontierExchange, M::SyncRequest, M::SyncResponse, M::PresenceUpdate,
      M::TypingUpdate, M::ReadReceipt, M::HubJoinRequest, M::HubJoinAnswer, M::VoiceJoin,
      M::VoiceLeave, M::VoiceData, M::VoiceActivity, M::VideoJoin, M::VideoLeave, M::VideoData,
      M::VideoKeyframeRequest, M::ScreenShareJoin, M::ScreenShareLeave, M::ScreenShareData,
      M::ScreenShareKeyframeRequest, M::MessageEdit, M::MessageDelete, M::ReactionAdd,
      M::ReactionRemove, M::Blob>();
  return kRelayable.contains(tag);
}

bool may_travel_unsealed(std::uint32_t tag) {
  using M = PeerMessage;
  // Each kind here is also in the relayable list. Adding one only here has no effect, because
  // open_relay_payload checks the relayable list first.
  static constexpr auto kUnsealed =
      PeerMessageKinds::of<M::HolePunchInfo, M::EventNotice, M::EventRequest, M::EventBatch>();
  return kUnsealed.contains(tag);
}

namespace {

// Matches only a hub_id member whose type is exactly Id32. An optional hub_id does not match, so a
// kind that carries its hub in another shape needs its own branch in hubs_named_by, or its hub
// goes unnoticed.
template <typename T>
concept NamesHub = requires(const T& m) {
  requires std::same_as<std::decay_t<decltype(m.hub_id)>, core::Id32>;
};
// Matches kinds whose target is a VoiceTarget, which may or may not point at a hub; the kind of
// target is tested at run time.
template <typename T>
concept NamesCallTarget = requires(const T& m) {
  requires std::same_as<std::decay_t<decltype(m.target)>, VoiceTarget>;
};

}  // namespace

// Collects hubs in message order and keeps duplicates, so a batch with three events of one hub
// yields that id three times. The caller compares each entry with one hub, so repeats do no harm.
// The first matching branch alone decides what is collected.
std::vector<core::Id32> hubs_named_by(const PeerMessage& message) {
  std::vector<core::Id32> hubs;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (NamesHub<T>) {
          hubs.push_back(m.hub_id);
        } else if constexpr (NamesCallTarget<T>) {
          // For a hub channel, first holds the hub id. Other target kinds add nothing.
          if (m.target.kind == VoiceTarget::Kind::HubChannel) hubs.push_back(m.target.first);
        } else if constexpr (std::is_same_v<T, PeerMessage::EventBatch>) {
          for (const auto& event : m.events) {
            if (event.hub_id) hubs.push_back(*event.hub_id);
          }
        } else if constexpr (std::is_same_v<T, PeerMessage::Blob>) {
          // Only the two blob messages that carry a manifest can name a hub, and only when the
          // manifest's optional hub is set.
          if (const auto* offer = std::get_if<blob_message::Manifest>(&m.message.value)) {
            if (offer->manifest.hub_id) hubs.push_back(*offer->manifest.hub_id);
          } else if (const auto* reply = std::get_if<blob_message::ManifestReply>(&m.message.value)) {
            if (reply->manifest.hub_id) hubs.push_back(*reply->manifest.hub_id);
          }
        }
      },
      message.value);
  return hubs;
}

namespace {

// The drop keeps a view of the message text, not a copy, so callers must pass text that outlives
// it, such as a string literal. The field names are views too, while the field values are owned
// strings.
EnvelopeDrop drop(std::string_view message, std::vector<std::pair<std::string_view, std::string>> fields) {
  return EnvelopeDrop{message, std::move(fields)};
}

std::string decode_text(const core::DecodeError& e) { return std::string(e.text()); }

}  // namespace

// Works in three stages: decode, unwrap according to the variant, then apply the rules that hold
// for all variants. Every failure returns at once with a drop, so the caller never sees a partly
// checked message.
std::expected<PeerMessage, EnvelopeDrop> open_relay_payload(core::ByteView payload, std::uint64_t circuit_id,
                                                            const core::Id32& relay,
                                                            const core::Id32& virtual_peer,
                                                            const EnvelopeKeys& keys) {
  const std::string circuit = std::to_string(circuit_id);
  auto envelope = decode_relay_envelope(payload);
  if (!envelope) {
    // A bare message, sent without an envelope.
    auto bare = decode_peer_message(payload);
    if (!bare) {
      return std::unexpected(drop("failed to decode relay-forward payload",
                                  {{"circuit_id", circuit}, {"relay", hex(relay)}, {"error", decode_text(bare.error())}}));
    }
    // Treating a bare message as Unsealed sends it through the same checks below, with proven
    // still false. If both readings fail, the error reported is the one from the bare reading.
    envelope = RelayEnvelope{relay_envelope::Unsealed{std::move(*bare)}};
  }

  // Whether a key ties the message to the far end (hub members or the two identities).
  bool proven = false;
  // Set only when a hub's secret opened the payload; it switches on the hub comparison at the end.
  std::optional<core::Id32> sealed_hub;
  PeerMessage inner;
  if (auto* plain = std::get_if<relay_envelope::Unsealed>(&envelope->value)) {
    inner = std::move(plain->message);
  } else if (auto* hub = std::get_if<relay_envelope::HubSealed>(&envelope->value)) {
    const std::string hub_hex = hex(hub->hub_id);
    // Calling an empty std::function would throw, so an unset callback is turned into an ordinary
    // missing-secret result. The invite and peer lookups below do the same.
    auto secret = keys.hub_secret ? keys.hub_secret(hub->hub_id)
                                  : std::expected<crypto::SecretKey, std::string>(std::unexpected("no hub secrets"));
    if (!secret) {
      return std::unexpected(drop("dropping sealed relay payload without hub secret",
                                  {{"circuit_id", circuit}, {"hub", hub_hex}, {"relay", hex(relay)}, {"error", secret.error()}}));
    }
    auto opened = crypto::open_with_label(*secret, hub->sealed, core::ByteView(relay_hub_context(hub->hub_id)));
    if (!opened) {
      return std::unexpected(drop("failed to open sealed relay payload",
                                  {{"circuit_id", circuit}, {"hub", hub_hex}, {"relay", hex(relay)}, {"error", opened.error().display()}}));
    }
    auto message = decode_peer_message(*opened);
    if (!message) {
      return std::unexpected(drop("failed to decode sealed relay payload",
                                  {{"circuit_id", circuit}, {"hub", hub_hex}, {"relay", hex(relay)}, {"error", decode_text(message.error())}}));
    }
    inner = std::move(*message);
    proven = true;
    sealed_hub = hub->hub_id;
  } else if (auto* boot = std::get_if<relay_envelope::BootstrapSealed>(&envelope->value)) {
    // The ids in the envelope are the sender's claim, so they must match the far end of this
    // circuit and this node before any key is looked up.
    if (boot->sender != virtual_peer || boot->recipient != keys.local_id) {
      return std::unexpected(drop("dropping relay payload with mismatched bootstrap envelope",
                                  {{"circuit_id", circuit},
                                   {"expected_sender", hex(virtual_peer)},
                                   {"envelope_sender", hex(boot->sender)},
                                   {"envelope_recipient", hex(boot->recipient)}}));
    }
    const std::string invite_hex = hex(boot->invite_id);
    auto invite = keys.invite_key ? keys.invite_key(boot->invite_id) : std::nullopt;
    if (!invite) {
      return std::unexpected(drop("dropping bootstrap-sealed relay payload without invite key",
                                  {{"circuit_id", circuit}, {"invite_id", invite_hex}}));
    }
    // Mirrors the sender's computation from the other side: the invite's secret with the sender's
    // public key gives the value the sender got from its own secret and the invite's public key.
    auto shared = crypto::x25519_shared_secret(*invite, boot->sender_x25519);
    if (!shared) {
      return std::unexpected(drop("failed to open bootstrap-sealed relay payload",
                                  {{"circuit_id", circuit}, {"invite_id", invite_hex}, {"error", shared.error().display()}}));
    }
    const auto key = relay_bootstrap_key(boot->sender, boot->recipient, boot->invite_id, *shared);
    auto opened = crypto::open_with_label(
        key, boot->sealed, core::ByteView(relay_bootstrap_message(boot->sender, boot->recipient, boot->invite_id)));
    if (!opened) {
      return std::unexpected(drop("failed to open bootstrap-sealed relay payload",
                                  {{"circuit_id", circuit}, {"invite_id", invite_hex}, {"error", opened.error().display()}}));
    }
    auto message = decode_peer_message(*opened);
    if (!message) {
      return std::unexpected(drop("failed to decode bootstrap-sealed relay payload",
                                  {{"circuit_id", circuit}, {"invite_id", invite_hex}, {"error", decode_text(message.error())}}));
    }
    // Anyone holding the invite can seal this way: it proves nothing about the sender.
    inner = std::move(*message);
  } else {
    // The three other alternatives were ruled out above, so std::get finds PeerSealed here.
    auto& peer = std::get<relay_envelope::PeerSealed>(envelope->value);
    if (peer.sender != virtual_peer || peer.recipient != keys.local_id) {
      return std::unexpected(drop("dropping relay payload with mismatched peer envelope",
                                  {{"circuit_id", circuit},
                                   {"expected_sender", hex(virtual_peer)},
                                   {"envelope_sender", hex(peer.sender)},
                                   {"envelope_recipient", hex(peer.recipient)}}));
    }
    auto shared = keys.peer_shared_secret ? keys.peer_shared_secret(virtual_peer) : std::nullopt;
    if (!shared) {
      auto dropped = drop("dropping peer-sealed relay payload without identity key",
                          {{"circuit_id", circuit}, {"virtual_peer", hex(virtual_peer)}});
      // Only this drop sets the flag. A payload that fails to open or decode keeps it false, so a
      // caller can tell a key that is still missing from a payload that is bad.
      dropped.awaits_identity_key = true;
      return std::unexpected(std::move(dropped));
    }
    // The ids are passed in the opposite order to the sealing side, which is fine because
    // relay_peer_seal_key sorts them. The context below must keep the envelope's order, sender
    // first.
    const auto key = relay_peer_seal_key(keys.local_id, virtual_peer, *shared);
    auto opened =
        crypto::open_with_label(key, peer.sealed, core::ByteView(relay_peer_context(peer.sender, peer.recipient)));
    if (!opened) {
      return std::unexpected(drop("failed to open peer-sealed relay payload",
                                  {{"circuit_id", circuit}, {"virtual_peer", hex(virtual_peer)}, {"error", opened.error().display()}}));
    }
    auto message = decode_peer_message(*opened);
    if (!message) {
      return std::unexpected(drop("failed to decode peer-sealed relay payload",
                                  {{"circuit_id", circuit}, {"virtual_peer", hex(virtual_peer)}, {"error", decode_text(message.error())}}));
    }
    inner = std::move(*message);
    proven = true;
  }

  // Runs on the inner message, so sealing does not widen what may pass through the tunnel.
  if (!is_relayable_tag(inner.tag())) {
    return std::unexpected(drop("dropping disallowed relay-tunnel payload",
                                {{"circuit_id", circuit}, {"virtual_peer", hex(virtual_peer)}}));
  }
  // Bootstrap payloads count as unproven as well. A DirectMessage sealed only with an invite is
  // dropped here, while a HolePunchInfo passes sealed or not.
  if (!proven && !may_travel_unsealed(inner.tag())) {
    return std::unexpected(drop("dropping unsealed relay payload of a kind that must be sealed",
                                {{"circuit_id", circuit}, {"virtual_peer", hex(virtual_peer)}}));
  }
  // Holding one hub's secret only entitles a sender to speak for that hub. A batch sealed for hub
  // A with one event of hub B is dropped whole; a message that names no hub passes.
  if (sealed_hub) {
    for (const auto& named : hubs_named_by(inner)) {
      if (named != *sealed_hub) {
        return std::unexpected(drop("dropping sealed relay payload for another hub",
                                    {{"circuit_id", circuit}, {"hub", hex(*sealed_hub)}}));
      }
    }
  }
  return inner;
}

}  // namespace vovere::net
