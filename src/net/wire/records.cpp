/*
 * Turns the peer protocol's records into bytes and back. Most functions pass straight to the field
 * codec's write and read, which walk a record through its fields() list, so changing that list
 * changes both directions at once. VoiceTarget has no fields() here and gets its own put_record
 * and get_record, placed in its own namespace so that argument lookup finds them. Writers append
 * to the caller's buffer; readers take from a shared cursor, so calls must follow wire order.
 */
#include "net/wire/records.hpp"

#include <fmt/format.h>

namespace vovere::crypto {

void put_record(core::Bytes& out, const VoiceTarget& target) {
  // The kind goes first because it decides what the two ids mean: hub then channel for 0, caller's
  // own id first for 1. Swapping the ids names a different target.
  core::encode_enum_index(out, static_cast<std::uint32_t>(target.kind));
  core::encode_array(out, target.first);
  core::encode_array(out, target.second);
}

core::DecodeResult<void> get_record(core::Cursor& in, VoiceTarget& target) {
  // The 2 is the number of kinds, so a new kind needs it raised here.
  VOVERE_TRY(std::uint32_t kind, core::decode_enum_index(in, 2));
  VOVERE_TRY(target.first, core::decode_array<32>(in));
  VOVERE_TRY(target.second, core::decode_array<32>(in));
  // Set last, so an error on either id returns with the old kind but possibly a new first id; use
  // the target only on success.
  target.kind = static_cast<VoiceTarget::Kind>(kind);
  return {};
}

}  // namespace vovere::crypto

namespace vovere::net {

using core::Cursor;
using core::DecodeResult;

void encode_voice_target(Bytes& out, const VoiceTarget& target) {
  wire_detail::write(out, target);
}
DecodeResult<VoiceTarget> decode_voice_target(Cursor& in) {
  return wire_detail::read<VoiceTarget>(in);
}

void encode_endpoint_candidates(Bytes& out, const std::vector<EndpointCandidate>& candidates) {
  wire_detail::write(out, candidates);
}
DecodeResult<std::vector<EndpointCandidate>> decode_endpoint_candidates(Cursor& in) {
  return wire_detail::read<std::vector<EndpointCandidate>>(in);
}

void encode_optional_addr(Bytes& out, const std::optional<SocketAddr>& addr) {
  wire_detail::write(out, addr);
}

void encode_hello(Bytes& out, const HelloPayload& hello) {
  wire_detail::write(out, hello);
}
DecodeResult<HelloPayload> decode_hello(Cursor& in) {
  return wire_detail::read<HelloPayload>(in);
}

void encode_peer_records(Bytes& out, const std::vector<PeerRecordEntry>& records) {
  wire_detail::write(out, records);
}
DecodeResult<std::vector<PeerRecordEntry>> decode_peer_records(Cursor& in) {
  return wire_detail::read<std::vector<PeerRecordEntry>>(in);
}

void encode_dht_record(Bytes& out, const DhtRecord& record) {
  wire_detail::write(out, record);
}
DecodeResult<DhtRecord> decode_dht_record(Cursor& in) {
  return wire_detail::read<DhtRecord>(in);
}

void encode_dht_contacts(Bytes& out, const std::vector<DhtContact>& contacts) {
  wire_detail::write(out, contacts);
}
DecodeResult<std::vector<DhtContact>> decode_dht_contacts(Cursor& in) {
  return wire_detail::read<std::vector<DhtContact>>(in);
}

void encode_dht_message(Bytes& out, const DhtMessage& message) {
  wire_detail::write(out, message);
}
DecodeResult<DhtMessage> decode_dht_message(Cursor& in) {
  return wire_detail::read<DhtMessage>(in);
}

// Builds a BlobMessage from a bare manifest without copying it into one. Read the result with
// decode_blob_message, since decode_blob_manifest expects no leading index.
void encode_blob_manifest(Bytes& out, const BlobManifest& manifest, bool reply) {
  constexpr auto offer_index = 0;
  constexpr auto reply_index = 2;
  // Reordering the variant stops the build here instead of silently changing the index sent.
  static_assert(std::is_same_v<std::variant_alternative_t<offer_index, BlobMessage::Variant>,
                               BlobMessage::Manifest>);
  static_assert(std::is_same_v<std::variant_alternative_t<reply_index, BlobMessage::Variant>,
                               BlobMessage::ManifestReply>);
  core::encode_enum_index(out, reply ? reply_index : offer_index);
  wire_detail::write(out, manifest);
}
DecodeResult<BlobManifest> decode_blob_manifest(Cursor& in) {
  return wire_detail::read<BlobManifest>(in);
}

void encode_blob_message(Bytes& out, const BlobMessage& message) {
  wire_detail::write(out, message);
}
DecodeResult<BlobMessage> decode_blob_message(Cursor& in) {
  return wire_detail::read<BlobMessage>(in);
}

// value_a and value_b share a type, so only their place in fields() tells them apart.
DecodeResult<HubSnapshot> decode_hub_snapshot(Cursor& in) {
  return wire_detail::read<HubSnapshot>(in);
}
DecodeResult<Frontier> decode_frontier(Cursor& in) {
  return wire_detail::read<Frontier>(in);
}

}  // namespace vovere::net
