/*
 * Derives the topics and tokens of a knock and turns a packet into sealed text and back.
 * seal_knock makes two X25519 secrets with the recipient's key: the ephemeral one keys the
 * sealing, the static one keys the tag over the packet head. open_knock repeats both exchanges
 * from the recipient's side and returns a packet only after the tag matches. Both directions must
 * feed the hashes in the same order, ephemeral key before recipient key. Nothing is kept between
 * calls.
 */
#include "net/discovery/knock.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/compact.hpp"
#include "crypto/blake3.hpp"
#include "crypto/identity.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sealed_box.hpp"
#include "net/discovery/invite_links.hpp"
#include "net/discovery/white_space.hpp"
#include "net/pipe/ws_handshake.hpp"

namespace vovere::net::discovery {
namespace {

// Most significant byte first: 258 is written as six zero bytes, then 0x01 and 0x02.
void put_u64_be(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads eight bytes without a size check, so the caller must pass at least that many.
std::uint64_t get_u64_be(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// The range is not checked: offset + N must lie within `b`, so callers test the size first.
template <std::size_t N>
core::ByteArray<N> array_at(ByteView b, std::size_t offset) {
  core::ByteArray<N> out;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

// The fields before the URL take 32 + 32 + 32 + 8 + 2 = 106 bytes. decode_knock_packet reads them
// at fixed offsets, so their order can only change on both sides together. `mac` is not read,
// which lets seal_knock call this before the tag exists.
Bytes knock_packet_head(const KnockPacket& p) {
  Bytes out;
  out.reserve(kKnockPacketFixed + p.pipe_url.size());
  append(out, p.sender);
  append(out, p.sender_key);
  append(out, p.nonce);
  put_u64_be(out, p.sent_at);
  // The length field and the copied bytes share this cut, so they agree even for an overlong URL.
  // A length of 256 is stored as 0x01 0x00.
  const auto n = static_cast<std::uint16_t>(std::min(p.pipe_url.size(), kMaxKnockUrl));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  append(out, core::as_bytes(std::string_view(p.pipe_url).substr(0, n)));
  return out;
}

Bytes encode_knock_packet(const KnockPacket& p) {
  Bytes out = knock_packet_head(p);
  append(out, p.mac);
  return out;
}

std::optional<KnockPacket> decode_knock_packet(ByteView b) {
  // Has to come before the length is read, since bytes 104 and 105 might not exist otherwise.
  if (b.size() < kKnockPacketFixed) return std::nullopt;
  const std::size_t n = (std::size_t{b[104]} << 8) | b[105];
  // The size must match exactly, so trailing bytes are refused: with n = 20 only 158 bytes pass.
  // This also keeps the reads below in range.
  if (n > kMaxKnockUrl || b.size() != kKnockPacketFixed + n) return std::nullopt;
  KnockPacket p;
  p.sender = array_at<32>(b, 0);
  p.sender_key = array_at<32>(b, 32);
  p.nonce = array_at<32>(b, 64);
  p.sent_at = get_u64_be(b.subspan(96, 8));
  p.pipe_url.assign(reinterpret_cast<const char*>(b.data()) + 106, n);
  p.mac = array_at<32>(b, 106 + n);
  return p;
}

core::ByteArray<32> knock_auth_tag(crypto::KeyView static_secret, crypto::KeyView first_public,
                                   crypto::KeyView second_public, ByteView data) {
  // The shared secret is not used as the MAC key directly; a key derived from it under the tag
  // context is, which separates it from other uses of the same secret.
  crypto::SecretKey key(crypto::blake3_derive_key(kKnockTagContext, ByteView(static_secret)));
  auto hasher = crypto::Blake3::keyed(key.view());
  hasher.update(ByteView(first_public)).update(ByteView(second_public)).update(data);
  return hasher.finalize();
}

crypto::SecretKey knock_seal_key(crypto::KeyView ephemeral_public, crypto::KeyView recipient_public,
                                 crypto::KeyView ephemeral_secret) {
  auto hasher = crypto::Blake3::derive_key(kKnockSealContext);
  hasher.update(ByteView(ephemeral_public))
      .update(ByteView(recipient_public))
      .update(ByteView(ephemeral_secret));
  return crypto::SecretKey(hasher.finalize());
}

std::string knock_topic(crypto::KeyView static_public, std::uint64_t day) {
  Bytes material(static_public.begin(), static_public.end());
  put_u64_be(material, day);
  const auto digest = crypto::blake3_derive_key(kKnockTopicContext, material);
  return hex16(array_at<16>(digest, 0));
}

// On day 0 there is no day before, so topic 0 appears twice and the list still has three entries;
// without the test, day - 1 would wrap around.
std::string knock_follow_topics(crypto::KeyView static_public, std::uint64_t day) {
  const std::uint64_t before = day == 0 ? 0 : day - 1;
  return fmt::format("{},{},{}", knock_topic(static_public, before), knock_topic(static_public, day),
                     knock_topic(static_public, day + 1));
}

// At midnight exactly the result is 86,401,000, a full day plus the extra second; one millisecond
// before midnight it is 1,001.
std::uint64_t knock_day_timer_ms(std::uint64_t unix_ms) {
  return (knock_day(unix_ms) + 1) * kMillisPerDay - unix_ms + 1000;
}

// Doubles from 1 second: 0 failures give 1, 6 give 64, and from 7 on 128 is cut to 120. Capping
// the exponent keeps the shift below the width of the type.
std::uint64_t knock_follow_backoff_seconds(std::uint32_t failures) {
  return std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(failures, 7), 120);
}

// The order of `a` and `b` matters: swapping them gives another token. 24 bytes encode to 32
// characters with no padding needed.
std::string pipe_token(crypto::KeyView a, crypto::KeyView b) {
  auto hasher = crypto::Blake3::derive_key(kPipeTokenContext);
  hasher.update(ByteView(a)).update(ByteView(b));
  auto digest = hasher.finalize();
  auto text = encode_base64_url(ByteView(digest.data(), 24));
  crypto::wipe(digest);
  return text;
}

std::string invite_pipe_token(const core::PeerId& inviter, const core::PeerId& joiner,
                              ByteView invite_token) {
  auto hasher = crypto::Blake3::derive_key(kInvitePipeTokenContext);
  hasher.update(ByteView(inviter)).update(ByteView(joiner)).update(invite_token);
  const auto digest = hasher.finalize();
  return encode_base64_url(ByteView(digest.data(), 24));
}

std::expected<SealedKnock, std::string> seal_knock(const KnockSealInput& in) {
  // Refused here because knock_packet_head would silently shorten the URL instead.
  if (in.pipe_url.size() > kMaxKnockUrl) return std::unexpected(std::string("pipe URL too long"));
  const auto ephemeral_public = crypto::x25519_public_key(in.ephemeral_secret);
  auto es = crypto::x25519_shared_secret(in.ephemeral_secret, in.recipient_public);
  if (!es) return std::unexpected(fmt::format("seal: {}", es.error().display()));
  // Uses the sender's static secret, so the recipient can compute the same value from its own
  // secret and the sender_key inside the packet.
  auto ss = crypto::x25519_shared_secret(in.own_static_secret, in.recipient_public);
  if (!ss) return std::unexpected(fmt::format("seal: {}", ss.error().display()));

  KnockPacket packet;
  packet.sender = in.own_id;
  std::copy(in.own_static_public.begin(), in.own_static_public.end(), packet.sender_key.begin());
  packet.nonce = in.nonce;
  packet.sent_at = in.sent_at;
  packet.pipe_url = std::string(in.pipe_url);
  // Every other field must be set by now, since the tag covers the whole head.
  packet.mac = knock_auth_tag(ss->view(), ephemeral_public, in.recipient_public,
                              knock_packet_head(packet));
  const auto key = knock_seal_key(ephemeral_public, in.recipient_public, es->view());
  auto sealed = crypto::seal_with_label(key.view(), encode_knock_packet(packet), kKnockLabel);
  if (!sealed) return std::unexpected(fmt::format("seal: {}", sealed.error().display()));

  Bytes wire;
  wire.reserve(33 + sealed->size());
  wire.push_back(kKnockWireVersion);
  append(wire, ephemeral_public);
  append(wire, *sealed);
  SealedKnock out;
  out.text = base64_encode(wire);
  // The topic follows the day of sent_at, not the clock at the time of the call.
  out.topic = knock_topic(in.recipient_public, knock_day(in.sent_at));
  out.pipe_token = pipe_token(ss->view(), in.nonce);
  return out;
}

std::optional<KnockPacket> open_knock(std::string_view text, crypto::KeyView own_static_secret,
                                      crypto::KeyView own_static_public) {
  auto wire = decode_base64_padded(trim_white_space(text));
  // 33 is the version byte plus the 32-byte ephemeral key; the size test guards both the version
  // read and the slices below.
  if (!wire || wire->size() < 33 || (*wire)[0] != kKnockWireVersion) return std::nullopt;
  const auto ephemeral_public = array_at<32>(*wire, 1);
  auto es = crypto::x25519_shared_secret(own_static_secret, ephemeral_public);
  if (!es) return std::nullopt;
  const auto key = knock_seal_key(ephemeral_public, own_static_public, es->view());
  auto plain = crypto::open_with_label(key.view(), ByteView(*wire).subspan(33), kKnockLabel);
  if (!plain) return std::nullopt;
  auto packet = decode_knock_packet(*plain);
  // Wiped before the decoding result is looked at, so the plaintext is cleared on the failure path
  // too.
  crypto::wipe(std::span<std::uint8_t>(plain->data(), plain->size()));
  if (!packet) return std::nullopt;
  auto ss = crypto::x25519_shared_secret(own_static_secret, packet->sender_key);
  if (!ss) return std::nullopt;
  const auto expected =
      knock_auth_tag(ss->view(), ephemeral_public, own_static_public, knock_packet_head(*packet));
  // The sender key came from the packet itself, so the packet counts as authenticated only once
  // this comparison holds.
  if (!crypto::equal_constant_time(ByteView(expected), ByteView(packet->mac))) return std::nullopt;
  if (!core::is_valid_utf8(core::as_bytes(std::string_view(packet->pipe_url)))) return std::nullopt;
  return packet;
}

}  // namespace vovere::net::discovery
