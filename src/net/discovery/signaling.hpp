#pragma once
// The signaling record two nodes exchange through a rendezvous service while joining by
// invite: its JSON form, sealing, the answer-line filter and the topic and key derivations.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/socket_addr.hpp"
#include "net/wire/records.hpp"

namespace vovere::net::discovery {

using core::Bytes;
using core::ByteView;
using core::SocketAddr;

inline constexpr std::string_view kSignalingKeyContext = "tggnhm wcsjtqxqm lzoaqmt doi i6";
static_assert(kSignalingKeyContext.size() == 31);
inline constexpr std::string_view kSignalingSealLabel = "vfgkzj-weruonaas-j6";
static_assert(kSignalingSealLabel.size() == 19);
inline constexpr std::string_view kSignalingTopicPrefix = "vovere-signaling-v1";

enum class SignalingKind : std::uint8_t { Inviter, Joiner };

struct SignalingMessage {
  SignalingKind kind = SignalingKind::Inviter;
  core::PeerId peer_id{};
  SocketAddr addr;
  core::HubId hub_id{};
  std::vector<EndpointCandidate> candidates;
  bool operator==(const SignalingMessage&) const = default;
};

using SignalingKey = core::ByteArray<32>;

// The compact JSON object, no white space.
[[nodiscard]] std::string write_signaling_json(const SignalingMessage& message);
// The lenient reader: object or array form; nullopt when the record is invalid.
[[nodiscard]] std::optional<SignalingMessage> read_signaling_json(std::string_view text);

// The "message" text of an answer line whose "event" is "message", or nullopt.
[[nodiscard]] std::optional<std::string> message_of_line(std::string_view line);

// JSON, sealed under `key`, in standard base64 with padding.
[[nodiscard]] std::expected<std::string, std::string> encode_signaling_message(
    const SignalingMessage& message, const SignalingKey& key);
// The records of `lines` that filter, decode, open under `key` and parse, in line order.
[[nodiscard]] std::vector<SignalingMessage> read_signaling_lines(std::span<const std::string> lines,
                                                                 const SignalingKey& key);

[[nodiscard]] SignalingKey signaling_message_key(ByteView token);
// 32 lowercase hexadecimal characters.
[[nodiscard]] std::string signaling_topic(ByteView token);

}  // namespace vovere::net::discovery
