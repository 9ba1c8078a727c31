/*
 * Derives the key of a media stream and opens the stream's packets with it. The stream label, call
 * address, sender and stream id are hashed into a stream root, which salts an HKDF extraction of
 * the media root; one expansion then gives the packet key. The media root is either the one stored
 * for a link or a static one hashed from two peer ids and their shared secret, which is cached per
 * peer. The tables belong to the caller, and no lock is taken here.
 */
#include "crypto/media_keys.hpp"

#include "crypto/hkdf.hpp"
#include "crypto/sealed_box.hpp"
#include "crypto/sha256.hpp"

namespace vovere::crypto {

std::string VoiceTarget::key() const {
  std::string out = kind == Kind::Direct ? "direct:" : "hub:";
  out += core::to_hex(first);
  out += ':';
  out += core::to_hex(second);
  return out;
}

core::ByteArray<32> derive_media_stream_root(std::string_view stream_label,
                                             const VoiceTarget& target,
                                             const core::PeerId& sender_id,
                                             const StreamId& stream_id) {
  // The parts are hashed without lengths or separators, so both ends must feed the same bytes in
  // the same order.
  Sha256 h;
  h.update(stream_label);
  h.update(target.kind == VoiceTarget::Kind::Direct ? std::string_view("direct")
                                                    : std::string_view("hub"));
  // The ids go in as stored: a direct call with its two peers swapped gets a different root, and
  // so a different key.
  h.update(target.first);
  h.update(target.second);
  h.update(sender_id);
  h.update(stream_id);
  return h.finish();
}

// The stream root is only the salt; the secrecy comes from media_root. All packets of one sender's
// stream share the resulting key, so a sender must not use the same pair of nonce words twice in a
// stream. The epoch label is the same for voice and video, and stream_label is what keeps their
// keys apart.
SecretKey media_packet_key(std::string_view stream_label, const VoiceTarget& target,
                           const core::PeerId& sender_id, const StreamId& stream_id,
                           KeyView media_root) {
  auto root = derive_media_stream_root(stream_label, target, sender_id, stream_id);
  SecretKey prk = hkdf_extract(root, media_root);
  return hkdf_expand32(prk, kMediaEpochLabel);
}

std::string media_decrypt_error(const CryptoError& error) {
  return "media payload decrypt failed: " + error.display();
}

std::expected<core::Bytes, std::string> open_voice_packet(
    KeyView media_root, const VoiceTarget& target, const core::PeerId& sender_id,
    const StreamId& stream_id, std::uint32_t sequence, core::ByteView ciphertext) {
  // Voice packets have no fragments, so the index is fixed at 0: sequence 7 opens with the nonce
  // words (7, 0).
  return open_stream_packet(kVoiceStreamLabel, media_root, target, sender_id, stream_id, sequence,
                            0, ciphertext);
}

std::expected<core::Bytes, std::string> open_stream_packet(
    std::string_view stream_label, KeyView media_root, const VoiceTarget& target,
    const core::PeerId& sender_id, const StreamId& stream_id, std::uint32_t frame_number,
    std::uint16_t fragment_index, core::ByteView ciphertext) {
  // The key is derived afresh for each packet, which leaves no per-stream state to drop when a
  // media root changes.
  SecretKey key = media_packet_key(stream_label, target, sender_id, stream_id, media_root);
  auto plain = open_with_counter_nonce(key, ciphertext, frame_number, fragment_index);
  if (!plain) return std::unexpected(media_decrypt_error(plain.error()));
  return std::move(*plain);
}

SecretKey derive_relay_static_media_root(const core::PeerId& local_id, const core::PeerId& peer_id,
                                         KeyView shared_secret) {
  // Each end calls itself local, so the ids are sorted first. For ids A < B, both ends hash A and
  // then B and reach the same root.
  const core::PeerId& lower = local_id < peer_id ? local_id : peer_id;
  const core::PeerId& higher = local_id < peer_id ? peer_id : local_id;
  Sha256 h;
  h.update(kRelayStaticMediaRootLabel);
  h.update(lower);
  h.update(higher);
  h.update(core::ByteView(shared_secret));
  // The digest is the root itself in a plain array, so it is wiped once the SecretKey has been
  // built from it.
  auto digest = h.finish();
  SecretKey root(digest);
  wipe(digest);
  return root;
}

std::optional<SecretKey> relay_static_media_root(MediaRootTables& tables,
                                                 const core::PeerId& local_id,
                                                 const core::PeerId& peer_id,
                                                 const PeerAgreement& dh_with_peer_encryption_key) {
  // A cached root is used without running the agreement again, so if the peer's encryption key
  // changes, the entry has to be removed from the table for the new key to count.
  if (auto cached = tables.relay_static_media_roots.find(peer_id);
      cached != tables.relay_static_media_roots.end()) {
    return cached->second;
  }
  auto shared = dh_with_peer_encryption_key(peer_id);
  // A missing agreement is not cached, so a later call succeeds once the peer's key is known.
  if (!shared) return std::nullopt;
  SecretKey root = derive_relay_static_media_root(local_id, peer_id, *shared);
  tables.relay_static_media_roots.insert_or_assign(peer_id, root);
  return root;
}

std::optional<SecretKey> relay_media_root_for_peer(
    MediaRootTables& tables, std::optional<std::uint64_t> current_link,
    const core::PeerId& local_id, const core::PeerId& peer_id,
    const PeerAgreement& dh_with_peer_encryption_key) {
  // A link with no stored root is treated like no link at all and falls through to the static
  // root.
  if (current_link) {
    if (auto link_root = tables.link_media_roots.find(*current_link);
        link_root != tables.link_media_roots.end()) {
      return link_root->second;
    }
  }
  return relay_static_media_root(tables, local_id, peer_id, dh_with_peer_encryption_key);
}

}  // namespace vovere::crypto
