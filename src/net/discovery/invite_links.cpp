/*
 * Turns invites and punch data into text links and back, and derives the short code of an invite
 * token. Encoding appends the fields to a byte buffer in a fixed order, then adds the prefix to
 * its base64 form. Decoding trims the text, strips the prefix, undoes the base64 and hands the
 * bytes to the version 2 reader, then to the version 1 reader if that fails. The payload carries
 * no field names, so each writer and its version 2 reader must keep the same field order. Short
 * codes take a separate path: they are hashed from the token and can't be decoded back into it.
 */
#include "net/discovery/invite_links.hpp"

#include <array>

#include <fmt/format.h>

#include "core/compact.hpp"
#include "crypto/blake3.hpp"
#include "net/discovery/white_space.hpp"

namespace vovere::net::discovery {
namespace {

using core::Cursor;
using core::DecodeResult;

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes with one alphabet and one padding rule, and is strict about length, symbols and leftover
// bits. Empty text gives empty bytes.
std::expected<Bytes, std::string> decode_base64(std::string_view text, std::string_view alphabet,
                                                bool padded) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast to unsigned char, here and in the lookup, keeps bytes from 0x80 up from becoming
    // negative indexes.
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("invalid padded length"));
    std::size_t pad = 0;
    // Strips two signs at most. In "A===" the third one remains as data and is refused below as an
    // invalid symbol.
    while (pad < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pad;
    }
    if (data_len % 4 == 1) return std::unexpected(std::string("invalid padding"));
    if (pad != (4 - data_len % 4) % 4) return std::unexpected(std::string("invalid padding"));
  } else if (data_len % 4 == 1) {
    // One leftover symbol carries only 6 bits, too few for a byte.
    return std::unexpected(std::string("invalid length"));
  }
  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return std::unexpected(fmt::format("invalid symbol {} at offset {}",
                                         static_cast<unsigned>(static_cast<unsigned char>(text[i])),
                                         i));
    }
    // At most 6 bits wait in acc before this shift, so it never holds more than 12.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, so that each byte string has one spelling per alphabet and padding
  // rule. "QUI" gives 0x41 0x42, while "QUJ" leaves the bits 01 and is refused. A nonzero acc also
  // means data_len is at least 1, so the offset can't wrap.
  if (acc != 0) {
    return std::unexpected(fmt::format("invalid last symbol at offset {}", data_len - 1));
  }
  return out;
}

void write_candidate(Bytes& out, const EndpointCandidate& c) {
  write_addr_text(out, c.addr);
  core::encode_u8(out, static_cast<std::uint8_t>(c.transport));
  core::encode_varint_u16(out, c.priority);
}

// Reads in the order of write_candidate; a change to one needs the same change in the other.
DecodeResult<EndpointCandidate> read_candidate(Cursor& in) {
  EndpointCandidate c;
  VOVERE_TRY(c.addr, core::decode_socket_addr_text(in));
  VOVERE_TRY(std::uint32_t transport, core::decode_enum_index(in, 2));
  c.transport = static_cast<TransportKind>(transport);
  VOVERE_TRY(c.priority, core::decode_u16(in));
  return c;
}

DecodeResult<std::vector<EndpointCandidate>> read_candidates(Cursor& in) {
  return core::decode_list<EndpointCandidate>(in, read_candidate);
}

// Mirrors encode_invite_link field by field. That writer always includes an expiry, but a link
// without one can be read too.
DecodeResult<InviteLink> read_invite_v2(ByteView bytes) {
  Cursor in(bytes);
  InviteLink link;
  VOVERE_TRY(link.version, in.take_byte());
  VOVERE_TRY(link.peer_id, core::decode_id(in));
  VOVERE_TRY(link.addr, core::decode_socket_addr_text(in));
  VOVERE_TRY(link.hub_id, core::decode_id(in));
  VOVERE_TRY(link.token, core::decode_bytes(in));
  VOVERE_TRY(link.candidates, read_candidates(in));
  VOVERE_TRY(link.expires_at,
             core::decode_option<std::uint64_t>(in, [](Cursor& c) { return core::decode_u64(c); }));
  VOVERE_TRY(link.invite_key, core::decode_option<core::ByteArray<32>>(
                                  in, [](Cursor& c) { return core::decode_array<32>(c); }));
  return link;
}

// The older layout has no version byte and starts at the peer id, so the version is set by hand.
// It carries no candidates either: they are built from the address, while expires_at and
// invite_key stay empty.
DecodeResult<InviteLink> read_invite_v1(ByteView bytes) {
  Cursor in(bytes);
  InviteLink link;
  link.version = 1;
  VOVERE_TRY(link.peer_id, core::decode_id(in));
  VOVERE_TRY(link.addr, core::decode_socket_addr_text(in));
  VOVERE_TRY(link.hub_id, core::decode_id(in));
  VOVERE_TRY(link.token, core::decode_bytes(in));
  link.candidates = default_candidates(link.addr);
  return link;
}

DecodeResult<PunchLink> read_punch_v2(ByteView bytes) {
  Cursor in(bytes);
  PunchLink link;
  VOVERE_TRY(link.version, in.take_byte());
  VOVERE_TRY(link.peer_id, core::decode_id(in));
  VOVERE_TRY(link.addr, core::decode_socket_addr_text(in));
  VOVERE_TRY(link.hub_id, core::decode_id(in));
  VOVERE_TRY(link.candidates, read_candidates(in));
  return link;
}

// As with the older invite, the version is set here and the candidates come from the address.
DecodeResult<PunchLink> read_punch_v1(ByteView bytes) {
  Cursor in(bytes);
  PunchLink link;
  link.version = 1;
  VOVERE_TRY(link.peer_id, core::decode_id(in));
  VOVERE_TRY(link.addr, core::decode_socket_addr_text(in));
  VOVERE_TRY(link.hub_id, core::decode_id(in));
  link.candidates = default_candidates(link.addr);
  return link;
}

// Trims, strips the prefix (or the older one) and decodes the base64 payload.
std::expected<Bytes, std::string> link_payload(std::string_view text, std::string_view prefix,
                                               std::string_view older_prefix) {
  text = trim_white_space(text);
  // Any text starts with an empty string, so an empty older_prefix has to be ruled out before it
  // is compared; otherwise text without a prefix would pass.
  if (text.starts_with(prefix)) {
    text.remove_prefix(prefix.size());
  } else if (!older_prefix.empty() && text.starts_with(older_prefix)) {
    text.remove_prefix(older_prefix.size());
  } else {
    return std::unexpected(fmt::format("expected link starting with {}", prefix));
  }
  return decode_base64_any(text);
}

// Shared by invite and punch links. Each reader opens its own cursor on the payload, so version 1
// starts again from the first byte after version 2 fails. If both fail, the caller sees only the
// version 1 error.
template <typename Link, typename V2, typename V1>
std::expected<Link, std::string> read_link(std::string_view text, std::string_view prefix,
                                           std::string_view older_prefix, V2 v2, V1 v1) {
  auto payload = link_payload(text, prefix, older_prefix);
  if (!payload) return std::unexpected(payload.error());
  if (auto link = v2(*payload)) return *link;
  auto older = v1(*payload);
  if (older) return *older;
  return std::unexpected(fmt::format("deserialize: {}", older.error().text()));
}

}  // namespace

// The same token always gives the same code. Each of the first eight key bytes picks one of 30
// symbols by remainder: a byte of 65 gives 65 % 30 = 5, which is '7'.
std::string short_invite_code(ByteView token) {
  const auto k = crypto::blake3_derive_key(kShortCodeContext, token);
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    code += kShortCodeAlphabet[k[i] % kShortCodeAlphabet.size()];
  }
  return code;
}

// Drops white space and hyphens wherever they stand and raises a to z to capitals, so "k7mq 2xzb"
// becomes "K7MQ-2XZB".
std::optional<std::string> read_typed_code(std::string_view typed) {
  std::string kept;
  for (std::size_t i = 0; i < typed.size();) {
    if (std::size_t n = white_space_at(typed, i)) {
      i += n;
      continue;
    }
    char c = typed[i++];
    if (c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    kept += c;
    // Stops at the ninth character, so a long pasted text is neither copied nor scanned to its
    // end.
    if (kept.size() > 8) return std::nullopt;
  }
  if (kept.size() != 8) return std::nullopt;
  for (char c : kept) {
    // Characters outside the alphabet, such as 0, 1, I, L, O and U, are refused and not mapped to
    // a lookalike.
    if (kShortCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  }
  return kept.substr(0, 4) + "-" + kept.substr(4);
}

std::vector<EndpointCandidate> default_candidates(const SocketAddr& addr) {
  return {{addr, TransportKind::Quic, 200}, {addr, TransportKind::Tcp, 100}};
}

void write_addr_text(Bytes& out, const SocketAddr& addr) {
  core::encode_bytes(out, addr.to_string());
}

void write_candidates(Bytes& out, const std::vector<EndpointCandidate>& candidates) {
  core::encode_varint_u64(out, candidates.size());
  for (const auto& c : candidates) write_candidate(out, c);
}

std::expected<std::string, std::string> encode_invite_link(
    const core::PeerId& peer_id, const SocketAddr& addr, const core::HubId& hub_id, ByteView token,
    const std::vector<EndpointCandidate>& candidates, std::uint64_t expires_at,
    const std::optional<core::ByteArray<32>>& invite_key) {
  // The writers append to memory and cannot fail.
  Bytes out;
  // The version byte, which read_invite_v2 takes first.
  core::encode_u8(out, 2);
  core::encode_id(out, peer_id);
  write_addr_text(out, addr);
  core::encode_id(out, hub_id);
  core::encode_bytes(out, token);
  // An empty list is replaced by the defaults, so decoding such a link returns two candidates
  // instead of none.
  write_candidates(out, candidates.empty() ? default_candidates(addr) : candidates);
  // The tag of a present option. The expiry is a plain argument here, but the reader expects an
  // optional value.
  core::encode_u8(out, 1);
  core::encode_varint_u64(out, expires_at);
  // The tag is written even without a key, because the reader looks for it in either case.
  core::encode_option_tag(out, invite_key.has_value());
  if (invite_key) core::encode_array(out, *invite_key);
  return std::string(kInviteLinkPrefix) + encode_base64_url(out);
}

std::expected<InviteLink, std::string> decode_invite_link(std::string_view text) {
  return read_link<InviteLink>(text, kInviteLinkPrefix, kOldInviteLinkPrefix, read_invite_v2,
                               read_invite_v1);
}

// Follows the invite layout without the token, expiry and key; read_punch_v2 must match it.
std::expected<std::string, std::string> encode_punch_link(
    const core::PeerId& peer_id, const SocketAddr& addr, const core::HubId& hub_id,
    const std::vector<EndpointCandidate>& candidates) {
  Bytes out;
  core::encode_u8(out, 2);
  core::encode_id(out, peer_id);
  write_addr_text(out, addr);
  core::encode_id(out, hub_id);
  write_candidates(out, candidates.empty() ? default_candidates(addr) : candidates);
  return std::string(kPunchLinkPrefix) + encode_base64_url(out);
}

std::expected<PunchLink, std::string> decode_punch_link(std::string_view text) {
  return read_link<PunchLink>(text, kPunchLinkPrefix, "", read_punch_v2, read_punch_v1);
}

std::string encode_base64_url(ByteView bytes) {
  std::string out;
  // The exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 symbols.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
    out += kUrlAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // The missing low bits are filled with zeros, as decode_base64 demands: the single byte 0x41
  // becomes "QQ".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The alphabets differ in their last two symbols only, so text without those decodes alike in
// both. When all four attempts fail, the error is that of the last one, whichever form the text
// was meant to have.
std::expected<Bytes, std::string> decode_base64_any(std::string_view text) {
  if (auto b = decode_base64(text, kUrlAlphabet, false)) return b;
  if (auto b = decode_base64(text, kUrlAlphabet, true)) return b;
  if (auto b = decode_base64(text, kStdAlphabet, false)) return b;
  auto last = decode_base64(text, kStdAlphabet, true);
  if (last) return last;
  return std::unexpected(fmt::format("base64 decode: {}", last.error()));
}

// Has no fallback: missing padding or a '-' or '_' gives nullopt.
std::optional<Bytes> decode_base64_padded(std::string_view text) {
  auto bytes = decode_base64(text, kStdAlphabet, true);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string hex16(const core::ByteArray<16>& bytes) {
  return core::to_hex(core::ByteView(bytes.data(), bytes.size()));
}

}  // namespace vovere::net::discovery
