#pragma once
// Relay envelopes: the payload of a RelayData between the two ends of a circuit. A variant
// byte, then the fields; the sealed forms carry one encoded PeerMessage under a key that the
// relay in the middle does not have.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/compact.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/secret.hpp"
#include "net/wire/peer_message.hpp"

namespace vovere::net {

namespace relay_envelope {

// Variant 0: the message in the clear.
struct Unsealed {
  PeerMessage message;
  bool operator==(const Unsealed&) const = default;
};
// Variant 1: sealed under the hub's secret.
struct HubSealed {
  core::Id32 hub_id{};
  core::Bytes sealed;
  bool operator==(const HubSealed&) const = default;
};
// Variant 2: sealed to the holder of an invite's X25519 secret.
struct BootstrapSealed {
  core::Id32 invite_id{};
  core::Id32 sender{};
  core::Id32 recipient{};
  core::Id32 sender_x25519{};
  core::Bytes sealed;
  bool operator==(const BootstrapSealed&) const = default;
};
// Variant 3: sealed between two identities' encryption keys.
struct PeerSealed {
  core::Id32 sender{};
  core::Id32 recipient{};
  core::Bytes sealed;
  bool operator==(const PeerSealed&) const = default;
};

}  // namespace relay_envelope

struct RelayEnvelope {
  using Unsealed = relay_envelope::Unsealed;
  using HubSealed = relay_envelope::HubSealed;
  using BootstrapSealed = relay_envelope::BootstrapSealed;
  using PeerSealed = relay_envelope::PeerSealed;
  using Variant = std::variant<Unsealed, HubSealed, BootstrapSealed, PeerSealed>;
  Variant value;
  bool operator==(const RelayEnvelope&) const = default;
};

[[nodiscard]] core::Bytes encode_relay_envelope(const RelayEnvelope& envelope);
// Trailing bytes after the envelope are ignored.
[[nodiscard]] core::DecodeResult<RelayEnvelope> decode_relay_envelope(core::ByteView bytes);

// Keys and associated data of the sealed forms.
// "vovere-relay-hub-v1" || hub id: 51 bytes.
[[nodiscard]] core::Bytes relay_hub_context(const core::Id32& hub_id);
// SHA-256 of the label, the lower then the higher id, and the shared secret.
[[nodiscard]] crypto::SecretKey relay_peer_seal_key(const core::Id32& a, const core::Id32& b,
                                                    crypto::KeyView shared);
// "vovere-relay-peer-v1" || sender || recipient: 84 bytes.
[[nodiscard]] core::Bytes relay_peer_context(const core::Id32& sender, const core::Id32& recipient);
// SHA-256 of the label, sender, recipient, invite id and the shared secret.
[[nodiscard]] crypto::SecretKey relay_bootstrap_key(const core::Id32& sender, const core::Id32& recipient,
                                                    const core::Id32& invite_id, crypto::KeyView shared);
// "vovere-relay-bootstrap-v1" || sender || recipient || invite id: 121 bytes.
[[nodiscard]] core::Bytes relay_bootstrap_message(const core::Id32& sender, const core::Id32& recipient,
                                                  const core::Id32& invite_id);

// Sealing, for the sending end.
[[nodiscard]] crypto::CryptoResult<RelayEnvelope> seal_hub_envelope(const core::Id32& hub_id,
                                                                    crypto::KeyView hub_secret,
                                                                    const PeerMessage& message);
[[nodiscard]] crypto::CryptoResult<RelayEnvelope> seal_peer_envelope(const core::Id32& sender,
                                                                     const core::Id32& recipient,
                                                                     crypto::KeyView shared,
                                                                     const PeerMessage& message);
[[nodiscard]] crypto::CryptoResult<RelayEnvelope> seal_bootstrap_envelope(
    const core::Id32& invite_id, const core::Id32& sender, const core::Id32& recipient,
    const core::Id32& sender_x25519, crypto::KeyView shared, const PeerMessage& message);

// Kinds that may travel through a relay circuit: HolePunchInfo, the hub, message, presence,
// typing and receipt kinds from EventNotice to ReadReceipt, and every kind from
// HubJoinRequest on (tags 11, 13 to 23 and 26 to 44).
[[nodiscard]] bool is_relayable_tag(std::uint32_t tag);
// Kinds a sender ever sends without a key tying it to the far end: HolePunchInfo,
// EventNotice, EventRequest and EventBatch.
[[nodiscard]] bool may_travel_unsealed(std::uint32_t tag);
// The hubs an inner message names (its hub field, a hub call target, a manifest's hub, the
// hubs of a batch's events); empty for a message that names none.
[[nodiscard]] std::vector<core::Id32> hubs_named_by(const PeerMessage& message);

// What the receiving end needs from the node to open envelopes.
struct EnvelopeKeys {
  core::Id32 local_id{};
  // The hub's secret, or the node's error text.
  std::function<std::expected<crypto::SecretKey, std::string>(const core::Id32& hub)> hub_secret;
  // The X25519 secret of a live invite.
  std::function<std::optional<crypto::SecretKey>(const core::Id32& invite_id)> invite_key;
  // X25519 of the node's encryption key and the peer's device key, when the peer's key is known.
  std::function<std::optional<crypto::SecretKey>(const core::Id32& peer)> peer_shared_secret;
};

// Why a payload was dropped: the warn text and its fields, in order.
struct EnvelopeDrop {
  std::string_view message;
  std::vector<std::pair<std::string_view, std::string>> fields;
  // A peer-sealed payload whose sender's identity key this node does not hold yet: it may
  // open once the key arrives.
  bool awaits_identity_key = false;
};

// Reads a payload that arrived on a circuit ending here: the envelope (or a bare message),
// opened, checked against the far end and the tunnel rules. The result is the inner message,
// to be handled as coming from virtual_peer.
[[nodiscard]] std::expected<PeerMessage, EnvelopeDrop> open_relay_payload(
    core::ByteView payload, std::uint64_t circuit_id, const core::Id32& relay,
    const core::Id32& virtual_peer, const EnvelopeKeys& keys);

}  // namespace vovere::net
