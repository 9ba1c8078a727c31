#pragma once
// Invite short codes, invite links ("vovere://invite/", also read "vovere://join/") and punch
// links ("vovere://punch/"): compact binary payloads in URL-safe base64.

#include <cstdint>
#include <expected>
#include <optional>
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

inline constexpr std::string_view kInviteLinkPrefix = "vovere://invite/";
inline constexpr std::string_view kOldInviteLinkPrefix = "vovere://join/";
inline constexpr std::string_view kPunchLinkPrefix = "vovere://punch/";

// Key-derivation context of the short code; also the salt of the invite-code mailbox.
inline constexpr std::string_view kShortCodeContext = "marble fjord lynx 058";
static_assert(kShortCodeContext.size() == 21);

inline constexpr std::string_view kShortCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";

struct InviteLink {
  std::uint8_t version = 2;
  core::PeerId peer_id{};
  SocketAddr addr;
  core::HubId hub_id{};
  Bytes token;
  std::vector<EndpointCandidate> candidates;
  // Unix milliseconds from which on the invite is no longer valid.
  std::optional<std::uint64_t> expires_at;
  std::optional<core::ByteArray<32>> invite_key;
  bool operator==(const InviteLink&) const = default;
};

struct PunchLink {
  std::uint8_t version = 2;
  core::PeerId peer_id{};
  SocketAddr addr;
  core::HubId hub_id{};
  std::vector<EndpointCandidate> candidates;
  bool operator==(const PunchLink&) const = default;
};

// The nine-character code "XXXX-XXXX" of an invite token.
[[nodiscard]] std::string short_invite_code(ByteView token);
// A typed code in its hyphenated form, or nullopt when the text is not a code.
[[nodiscard]] std::optional<std::string> read_typed_code(std::string_view typed);

// (addr, Quic, 200) then (addr, Tcp, 100).
[[nodiscard]] std::vector<EndpointCandidate> default_candidates(const SocketAddr& addr);

// Appends the varint length and the standard text of `addr`.
void write_addr_text(Bytes& out, const SocketAddr& addr);
// Appends the count, then per candidate its address text, transport byte and priority.
void write_candidates(Bytes& out, const std::vector<EndpointCandidate>& candidates);

[[nodiscard]] std::expected<std::string, std::string> encode_invite_link(
    const core::PeerId& peer_id, const SocketAddr& addr, const core::HubId& hub_id, ByteView token,
    const std::vector<EndpointCandidate>& candidates, std::uint64_t expires_at,
    const std::optional<core::ByteArray<32>>& invite_key);
[[nodiscard]] std::expected<InviteLink, std::string> decode_invite_link(std::string_view text);

[[nodiscard]] std::expected<std::string, std::string> encode_punch_link(
    const core::PeerId& peer_id, const SocketAddr& addr, const core::HubId& hub_id,
    const std::vector<EndpointCandidate>& candidates);
[[nodiscard]] std::expected<PunchLink, std::string> decode_punch_link(std::string_view text);

// URL-safe base64 without padding.
[[nodiscard]] std::string encode_base64_url(ByteView bytes);
// URL-safe unpadded, URL-safe padded, standard unpadded, standard padded: the first that reads.
[[nodiscard]] std::expected<Bytes, std::string> decode_base64_any(std::string_view text);
// Standard base64 with canonical padding only.
[[nodiscard]] std::optional<Bytes> decode_base64_padded(std::string_view text);

// Lowercase hexadecimal of 16 bytes.
[[nodiscard]] std::string hex16(const core::ByteArray<16>& bytes);

}  // namespace vovere::net::discovery
