#pragma once
// Records carried inside peer messages: the handshake payload and identity binding, endpoint
// candidates, peer records, the DHT sub-protocol, call targets, attachment transfer and the
// sync records. Each lists its fields in wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/compact.hpp"
#include "core/socket_addr.hpp"
#include "crypto/handshake.hpp"
#include "crypto/media_keys.hpp"
#include "events/event_id.hpp"
#include "net/wire/field_codec.hpp"

// The wire form of a call's address: the kind as an enum index, then the two ids. Found by
// argument lookup from the field codec.
namespace vovere::crypto {
void put_record(core::Bytes& out, const VoiceTarget& target);
[[nodiscard]] core::DecodeResult<void> get_record(core::Cursor& in, VoiceTarget& target);
}  // namespace vovere::crypto

namespace vovere::net {

using core::Bytes;
using core::Id32;
using core::SocketAddr;

// Media stream id.
using StreamId = core::ByteArray<16>;

inline constexpr std::uint16_t kProtocolVersion = 11;
// `capabilities` bit of a node that volunteers as a relay.
inline constexpr std::uint64_t kCapabilityRelay = 1;
// `capabilities` bit of a node whose direct messages seal their message id with the text,
// and that reads the id in those it receives.
inline constexpr std::uint64_t kCapabilityDirectMessageIds = 2;

enum class TransportKind : std::uint8_t { Quic = 0, Tcp = 1 };
constexpr std::uint32_t wire_enum_count(TransportKind) {
  return 2;
}

enum class PresenceStatus : std::uint8_t { Online = 0, Idle = 1, DoNotDisturb = 2, Offline = 3 };
constexpr std::uint32_t wire_enum_count(PresenceStatus) {
  return 4;
}

struct EndpointCandidate {
  SocketAddr addr;
  TransportKind transport = TransportKind::Quic;
  std::uint16_t priority = 0;

  static auto fields(auto& s) { return wire_detail::fields(s.addr, s.transport, s.priority); }
  bool operator==(const EndpointCandidate&) const = default;
};

namespace wire_detail {

// The identity binding in its wire form: four raw keys, then the signature as a byte string
// of exactly 64 bytes.
template <typename T>
struct Binding {
  T& ref;
};
template <typename T>
Binding<T> binding(T& ref) {
  return {ref};
}
template <typename T>
void put_record(Bytes& out, const Binding<T>& b) {
  crypto::encode_identity_binding(out, b.ref);
}
template <typename T>
DecodeResult<void> get_record(Cursor& in, Binding<T>& b) {
  VOVERE_TRY(b.ref, crypto::decode_identity_binding(in));
  return {};
}

}  // namespace wire_detail

struct HelloPayload {
  std::uint16_t protocol_version = kProtocolVersion;
  Id32 node_id{};
  std::uint64_t capabilities = 0;
  std::optional<SocketAddr> advertised_addr;
  std::vector<EndpointCandidate> candidates;
  std::vector<Id32> shared_hubs;
  crypto::IdentityBinding binding;

  static auto fields(auto& s) {
    return wire_detail::fields(s.protocol_version, s.node_id, s.capabilities, s.advertised_addr,
                               s.candidates, s.shared_hubs, wire_detail::binding(s.binding));
  }
  bool operator==(const HelloPayload&) const = default;
};

struct PeerRecordEntry {
  Id32 node_id{};
  std::vector<SocketAddr> addresses;
  std::vector<EndpointCandidate> candidates;
  // Unix seconds.
  std::uint64_t last_seen = 0;
  std::uint64_t capabilities = 0;

  static auto fields(auto& s) {
    return wire_detail::fields(s.node_id, s.addresses, s.candidates, s.last_seen, s.capabilities);
  }
  bool operator==(const PeerRecordEntry&) const = default;
};

struct DhtRecord {
  Id32 key{};
  Bytes value;
  Id32 publisher{};
  // Unix seconds.
  std::uint64_t published_at = 0;
  std::uint64_t ttl_secs = 0;

  static auto fields(auto& s) {
    return wire_detail::fields(s.key, s.value, s.publisher, s.published_at, s.ttl_secs);
  }
  bool operator==(const DhtRecord&) const = default;
};

struct DhtContact {
  Id32 node_id{};
  SocketAddr addr;
  // Unix seconds.
  std::uint64_t last_seen = 0;

  static auto fields(auto& s) {
    return wire_detail::fields(s.node_id, wire_detail::addr_wire(s.addr), s.last_seen);
  }
  bool operator==(const DhtContact&) const = default;
};

namespace dht_message {

struct FindNode {
  Id32 target{};
  static auto fields(auto& s) { return wire_detail::fields(s.target); }
  bool operator==(const FindNode&) const = default;
};
struct Nodes {
  std::vector<DhtContact> contacts;
  static auto fields(auto& s) { return wire_detail::fields(s.contacts); }
  bool operator==(const Nodes&) const = default;
};
struct Store {
  DhtRecord record;
  static auto fields(auto& s) { return wire_detail::fields(s.record); }
  bool operator==(const Store&) const = default;
};
struct StoreAck {
  bool stored = false;
  static auto fields(auto& s) { return wire_detail::fields(s.stored); }
  bool operator==(const StoreAck&) const = default;
};
struct FindValue {
  Id32 key{};
  static auto fields(auto& s) { return wire_detail::fields(s.key); }
  bool operator==(const FindValue&) const = default;
};
struct Value {
  std::optional<DhtRecord> record;
  std::vector<DhtContact> closer;
  static auto fields(auto& s) { return wire_detail::fields(s.record, s.closer); }
  bool operator==(const Value&) const = default;
};
struct DhtPing {
  static auto fields(auto&) { return std::tuple<>(); }
  bool operator==(const DhtPing&) const = default;
};
struct DhtPong {
  static auto fields(auto&) { return std::tuple<>(); }
  bool operator==(const DhtPong&) const = default;
};

}  // namespace dht_message

struct DhtMessage {
  using FindNode = dht_message::FindNode;
  using Nodes = dht_message::Nodes;
  using Store = dht_message::Store;
  using StoreAck = dht_message::StoreAck;
  using FindValue = dht_message::FindValue;
  using Value = dht_message::Value;
  using DhtPing = dht_message::DhtPing;
  using DhtPong = dht_message::DhtPong;

  using Variant =
      std::variant<FindNode, Nodes, Store, StoreAck, FindValue, Value, DhtPing, DhtPong>;
  Variant value;

  DhtMessage() = default;
  template <wire_detail::AlternativeOf<Variant> T>
  DhtMessage(T&& v) : value(std::forward<T>(v)) {}

  bool operator==(const DhtMessage&) const = default;
};

// The address of a call (one type for the wire, the keys and the stores): kind 0 a hub
// channel (hub id, channel id), kind 1 a direct call (the caller puts its own id first).
using VoiceTarget = crypto::VoiceTarget;

struct BlobManifest {
  Id32 blob_id{};
  std::string file_name;
  std::uint64_t size = 0;
  std::uint32_t chunk_count = 0;
  std::vector<Id32> chunk_hashes;
  Id32 merkle_root{};
  // Unix seconds.
  std::uint64_t created_at = 0;
  Id32 sender{};
  std::optional<Id32> hub_id;
  std::optional<Id32> channel_id;

  static auto fields(auto& s) {
    return wire_detail::fields(s.blob_id, s.file_name, s.size, s.chunk_count, s.chunk_hashes,
                               s.merkle_root, s.created_at, s.sender, s.hub_id, s.channel_id);
  }
  bool operator==(const BlobManifest&) const = default;
};

namespace blob_message {

// Offered unasked.
struct Manifest {
  BlobManifest manifest;
  static auto fields(auto& s) { return wire_detail::fields(s.manifest); }
  bool operator==(const Manifest&) const = default;
};
struct ManifestRequest {
  Id32 blob_id{};
  static auto fields(auto& s) { return wire_detail::fields(s.blob_id); }
  bool operator==(const ManifestRequest&) const = default;
};
// In answer to a ManifestRequest.
struct ManifestReply {
  BlobManifest manifest;
  static auto fields(auto& s) { return wire_detail::fields(s.manifest); }
  bool operator==(const ManifestReply&) const = default;
};
struct ChunkRequest {
  Id32 blob_id{};
  std::uint32_t chunk_index = 0;
  static auto fields(auto& s) { return wire_detail::fields(s.blob_id, s.chunk_index); }
  bool operator==(const ChunkRequest&) const = default;
};
struct Chunk {
  Id32 blob_id{};
  std::uint32_t chunk_index = 0;
  Bytes data;
  static auto fields(auto& s) { return wire_detail::fields(s.blob_id, s.chunk_index, s.data); }
  bool operator==(const Chunk&) const = default;
};

}  // namespace blob_message

struct BlobMessage {
  using Manifest = blob_message::Manifest;
  using ManifestRequest = blob_message::ManifestRequest;
  using ManifestReply = blob_message::ManifestReply;
  using ChunkRequest = blob_message::ChunkRequest;
  using Chunk = blob_message::Chunk;

  using Variant = std::variant<Manifest, ManifestRequest, ManifestReply, ChunkRequest, Chunk>;
  Variant value;

  BlobMessage() = default;
  template <wire_detail::AlternativeOf<Variant> T>
  BlobMessage(T&& v) : value(std::forward<T>(v)) {}

  bool operator==(const BlobMessage&) const = default;
};

// Wire forms of the sync engine's snapshot and frontier records.
struct HubSnapshot {
  Id32 value_a{};
  std::vector<events::EventId> tips;
  Bytes body;
  Id32 value_b{};

  static auto fields(auto& s) { return wire_detail::fields(s.value_a, s.tips, s.body, s.value_b); }
  bool operator==(const HubSnapshot&) const = default;
};

struct Frontier {
  // Sorted by their bytes.
  std::vector<events::EventId> tips;
  // SHA-256 of the concatenated sorted tips.
  Id32 digest{};
  Id32 hub_id{};

  static auto fields(auto& s) { return wire_detail::fields(s.tips, s.digest, s.hub_id); }
  bool operator==(const Frontier&) const = default;
};

// ---- shared writers and readers ----

void encode_voice_target(Bytes& out, const VoiceTarget& target);
[[nodiscard]] core::DecodeResult<VoiceTarget> decode_voice_target(core::Cursor& in);

void encode_endpoint_candidates(Bytes& out, const std::vector<EndpointCandidate>& candidates);
[[nodiscard]] core::DecodeResult<std::vector<EndpointCandidate>> decode_endpoint_candidates(
    core::Cursor& in);

// Option byte, then the address text when present.
void encode_optional_addr(Bytes& out, const std::optional<SocketAddr>& addr);

void encode_hello(Bytes& out, const HelloPayload& hello);
[[nodiscard]] core::DecodeResult<HelloPayload> decode_hello(core::Cursor& in);

void encode_peer_records(Bytes& out, const std::vector<PeerRecordEntry>& records);
[[nodiscard]] core::DecodeResult<std::vector<PeerRecordEntry>> decode_peer_records(
    core::Cursor& in);

void encode_dht_record(Bytes& out, const DhtRecord& record);
[[nodiscard]] core::DecodeResult<DhtRecord> decode_dht_record(core::Cursor& in);
void encode_dht_contacts(Bytes& out, const std::vector<DhtContact>& contacts);
[[nodiscard]] core::DecodeResult<std::vector<DhtContact>> decode_dht_contacts(core::Cursor& in);
void encode_dht_message(Bytes& out, const DhtMessage& message);
[[nodiscard]] core::DecodeResult<DhtMessage> decode_dht_message(core::Cursor& in);

// The BlobMessage index (0 offer, 2 reply), then the manifest.
void encode_blob_manifest(Bytes& out, const BlobManifest& manifest, bool reply);
[[nodiscard]] core::DecodeResult<BlobManifest> decode_blob_manifest(core::Cursor& in);
void encode_blob_message(Bytes& out, const BlobMessage& message);
[[nodiscard]] core::DecodeResult<BlobMessage> decode_blob_message(core::Cursor& in);

[[nodiscard]] core::DecodeResult<HubSnapshot> decode_hub_snapshot(core::Cursor& in);
[[nodiscard]] core::DecodeResult<Frontier> decode_frontier(core::Cursor& in);

}  // namespace vovere::net
