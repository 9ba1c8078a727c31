#pragma once
// Keys of voice, camera and screen-share packets: per sender and stream, from a 32-byte
// media root (the link's handshake media key, or a static root of the two identities when
// the media goes through a relay). Packets use the counter-nonce AEAD.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/secret.hpp"

namespace vovere::crypto {

inline constexpr std::string_view kVoiceStreamLabel = "vovere-voice-stream-v1";
inline constexpr std::string_view kVideoStreamLabel = "vovere-video-stream-v1";
inline constexpr std::string_view kScreenShareStreamLabel = "vovere-screen-share-stream-v1";
inline constexpr std::string_view kMediaEpochLabel = "vovere-voice-epoch-v1";
inline constexpr std::string_view kRelayStaticMediaRootLabel = "vovere-relay-static-media-root-v1";

using StreamId = core::ByteArray<16>;

// The address of a call: a hub voice channel (hub id, channel id) or a direct call (two peer
// ids, in their stored order).
struct VoiceTarget {
  enum class Kind : std::uint8_t { HubChannel = 0, Direct = 1 };

  Kind kind = Kind::HubChannel;
  core::Id32 first{};
  core::Id32 second{};

  static VoiceTarget hub_channel(const core::HubId& hub_id, const core::Id32& channel_id) {
    return {Kind::HubChannel, hub_id, channel_id};
  }
  static VoiceTarget direct(const core::PeerId& a, const core::PeerId& b) {
    return {Kind::Direct, a, b};
  }
  // "hub:{hub}:{channel}" or "direct:{a}:{b}", ids in lowercase hex.
  std::string key() const;
  bool operator==(const VoiceTarget&) const = default;
};

// SHA-256 of label || "direct" or "hub" || first id || second id || sender || stream id.
core::ByteArray<32> derive_media_stream_root(std::string_view stream_label,
                                             const VoiceTarget& target,
                                             const core::PeerId& sender_id,
                                             const StreamId& stream_id);

SecretKey media_packet_key(std::string_view stream_label, const VoiceTarget& target,
                           const core::PeerId& sender_id, const StreamId& stream_id,
                           KeyView media_root);

// "media payload decrypt failed: {}" with the crypto error's text.
std::string media_decrypt_error(const CryptoError& error);

// Nonce words (sequence number, 0).
std::expected<core::Bytes, std::string> open_voice_packet(
    KeyView media_root, const VoiceTarget& target, const core::PeerId& sender_id,
    const StreamId& stream_id, std::uint32_t sequence, core::ByteView ciphertext);

// Video or screen share; nonce words (frame number, fragment index).
std::expected<core::Bytes, std::string> open_stream_packet(
    std::string_view stream_label, KeyView media_root, const VoiceTarget& target,
    const core::PeerId& sender_id, const StreamId& stream_id, std::uint32_t frame_number,
    std::uint16_t fragment_index, core::ByteView ciphertext);

// SHA-256 of the label, the lower and the higher of the two peer ids, and their X25519
// shared secret.
SecretKey derive_relay_static_media_root(const core::PeerId& local_id, const core::PeerId& peer_id,
                                         KeyView shared_secret);

// The media roots the supervisor's shared state keeps: per link (the handshake media key)
// and, per peer, the cached relay static roots.
struct MediaRootTables {
  std::unordered_map<std::uint64_t, SecretKey> link_media_roots;
  core::KeyedMap<core::PeerId, SecretKey> relay_static_media_roots;
};

// The local X25519 agreement with a peer's known encryption key, or none.
using PeerAgreement = std::function<std::optional<SecretKey>(const core::PeerId&)>;

// The cached relay static root of the peer, else derived (and cached); none when the peer's
// encryption key is unknown.
std::optional<SecretKey> relay_static_media_root(MediaRootTables& tables,
                                                 const core::PeerId& local_id,
                                                 const core::PeerId& peer_id,
                                                 const PeerAgreement& dh_with_peer_encryption_key);

// The media root of the peer's current link when the peer is connected and that link has
// one (`current_link` is the link id of a connected peer), else the relay static root.
std::optional<SecretKey> relay_media_root_for_peer(
    MediaRootTables& tables, std::optional<std::uint64_t> current_link,
    const core::PeerId& local_id, const core::PeerId& peer_id,
    const PeerAgreement& dh_with_peer_encryption_key);

}  // namespace vovere::crypto
