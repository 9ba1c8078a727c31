#pragma once
// Knocks at the pipe: the sealed note that asks a peer to meet at a rendezvous pipe, its
// daily topic and the pipe tokens both sides derive.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "crypto/secret.hpp"

namespace vovere::net::discovery {

using core::Bytes;
using core::ByteView;

inline constexpr std::string_view kKnockTagContext = "raqajh isgkx wylf r8";
inline constexpr std::string_view kKnockSealContext = "kfpqjk gvfxs zape i9";
inline constexpr std::string_view kPipeTokenContext = "gafkbj mxmv lmarh z4";
// Our own context of the daily knock topic; every node must use the same bytes.
inline constexpr std::string_view kKnockTopicContext = "vovere knock topic v1";
inline constexpr std::string_view kInvitePipeTokenContext = "vovere invite pipe token v1";
inline constexpr std::string_view kKnockLabel = "vovere-knock-v1";
static_assert(kKnockTagContext.size() == 20 && kKnockSealContext.size() == 20 &&
              kPipeTokenContext.size() == 20 && kKnockTopicContext.size() == 21 &&
              kKnockLabel.size() == 15);

inline constexpr std::uint8_t kKnockWireVersion = 0x01;
inline constexpr std::size_t kMaxKnockUrl = 256;
// Everything of a packet but the URL.
inline constexpr std::size_t kKnockPacketFixed = 138;
inline constexpr std::uint64_t kMillisPerDay = 86'400'000;

struct KnockPacket {
  core::PeerId sender{};
  core::ByteArray<32> sender_key{};
  core::ByteArray<32> nonce{};
  std::uint64_t sent_at = 0;
  std::string pipe_url;
  core::ByteArray<32> mac{};
  bool operator==(const KnockPacket&) const = default;
};

// The 106 + n bytes the tag covers (everything before `mac`). The URL must fit in 256 bytes.
[[nodiscard]] Bytes knock_packet_head(const KnockPacket& packet);
// 138 + n bytes: the head, then `mac`.
[[nodiscard]] Bytes encode_knock_packet(const KnockPacket& packet);
// Exactly 138 + n bytes with n at most 256; the URL is not checked for UTF-8 here.
[[nodiscard]] std::optional<KnockPacket> decode_knock_packet(ByteView bytes);

// Keyed BLAKE3 under derive_key(tag context, SS) over E || recipient key || data.
[[nodiscard]] core::ByteArray<32> knock_auth_tag(crypto::KeyView static_secret,
                                                 crypto::KeyView first_public,
                                                 crypto::KeyView second_public, ByteView data);
// derive_key(seal context, E || recipient key || ES).
[[nodiscard]] crypto::SecretKey knock_seal_key(crypto::KeyView ephemeral_public,
                                               crypto::KeyView recipient_public,
                                               crypto::KeyView ephemeral_secret);
// 32 lowercase hex characters naming the knock stream of `static_public` on `day`.
[[nodiscard]] std::string knock_topic(crypto::KeyView static_public, std::uint64_t day);
[[nodiscard]] constexpr std::uint64_t knock_day(std::uint64_t unix_ms) {
  return unix_ms / kMillisPerDay;
}
// The three topics of days d-1 (0 when d is 0), d and d+1, joined with ",".
[[nodiscard]] std::string knock_follow_topics(crypto::KeyView static_public, std::uint64_t day);
// Milliseconds until 1000 ms after the next UTC midnight.
[[nodiscard]] std::uint64_t knock_day_timer_ms(std::uint64_t unix_ms);
// Seconds the follower waits before following again.
[[nodiscard]] std::uint64_t knock_follow_backoff_seconds(std::uint32_t failures);

// 32 URL-safe base64 characters of the first 24 bytes of derive_key(pipe context, a || b).
[[nodiscard]] std::string pipe_token(crypto::KeyView a, crypto::KeyView b);
// The pipe meeting of an invite: inviter id first on both sides.
[[nodiscard]] std::string invite_pipe_token(const core::PeerId& inviter, const core::PeerId& joiner,
                                            ByteView invite_token);

struct KnockSealInput {
  core::PeerId own_id{};
  crypto::KeyView own_static_secret;
  crypto::KeyView own_static_public;
  crypto::KeyView recipient_public;
  crypto::KeyView ephemeral_secret;
  core::ByteArray<32> nonce{};
  std::uint64_t sent_at = 0;
  std::string_view pipe_url;
};

struct SealedKnock {
  // Standard base64 with padding of 0x01 || E || sealed packet.
  std::string text;
  std::string topic;
  std::string pipe_token;
};

// Errors: "pipe URL too long", "seal: {}". Secrets are wiped before returning.
[[nodiscard]] std::expected<SealedKnock, std::string> seal_knock(const KnockSealInput& in);

// A knock text as it arrives on the follow stream (already taken out of its line): opened
// with the own static key pair and authenticated, or nullopt.
[[nodiscard]] std::optional<KnockPacket> open_knock(std::string_view text,
                                                    crypto::KeyView own_static_secret,
                                                    crypto::KeyView own_static_public);

}  // namespace vovere::net::discovery
