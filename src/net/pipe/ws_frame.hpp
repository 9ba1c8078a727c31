#pragma once
// WebSocket frames of the rendezvous pipe, client side, as pure byte transformations.
//
// Frames read: the low 4 bits of the first byte are the opcode (FIN and the reserved bits are
// ignored); the length comes in the 7-bit, 16-bit (126) or 64-bit (127) form, any form for any
// length; a 64-bit length above kMaxFrameLength is refused before any payload is read; masked
// payloads (bit 7 of the second byte) are unmasked with their 4-byte key.
// Frames written: FIN set, reserved bits clear, always masked, the shortest length form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <variant>

#include "core/bytes.hpp"

namespace vovere::net {

namespace ws_opcode {
inline constexpr std::uint8_t kContinuation = 0;
inline constexpr std::uint8_t kText = 1;
inline constexpr std::uint8_t kBinary = 2;
inline constexpr std::uint8_t kClose = 8;
inline constexpr std::uint8_t kPing = 9;
inline constexpr std::uint8_t kPong = 10;
}  // namespace ws_opcode

// Largest payload accepted in the 64-bit length form (33 MiB).
inline constexpr std::uint64_t kMaxFrameLength = 34'603'008;
// Bytes a written frame adds at most to its payload.
inline constexpr std::size_t kMaxFrameOverhead = 14;
// Payload of the close frame the pump sends: status 1000, no reason.
inline constexpr std::array<std::uint8_t, 2> kNormalClosePayload = {0x03, 0xE8};

using MaskKey = std::array<std::uint8_t, 4>;

// Errors of the frame reader and writer, with their texts.
enum class WsError {
  EarlyEof = 1,     // "early eof": the stream ended before or inside a frame
  MessageTooLarge,  // "message too large"
  Closed,           // "closed": a close frame while waiting for the pairing
  WriteZero,        // "write zero": a write accepted no byte
};
const std::error_category& ws_category();
std::error_code make_error_code(WsError error);

struct WsFrameHeader {
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  MaskKey key{};
  std::size_t size = 0;  // bytes of the header itself (2 to 14)
};

// The header at the start of `bytes`: a header, the number of bytes the header needs in all
// when `bytes` is shorter (std::size_t), or WsError::MessageTooLarge.
using WsHeaderParse = std::variant<WsFrameHeader, std::size_t, std::error_code>;
WsHeaderParse parse_frame_header(core::ByteView bytes);

// XORs byte i of `payload` with key byte (offset + i) mod 4.
void apply_mask(std::span<std::uint8_t> payload, const MaskKey& key, std::uint64_t offset = 0);

// One client frame: 0x80 | opcode, the length in its shortest form with the mask bit, `key`,
// the masked payload.
core::Bytes encode_frame(std::uint8_t opcode, core::ByteView payload, const MaskKey& key);

struct WsFrame {
  std::uint8_t opcode = 0;
  core::Bytes payload;
  bool operator==(const WsFrame&) const = default;
};

// Decodes one whole frame from the start of `bytes`: the frame and the bytes it took, nullopt
// when more bytes are needed, or the error of parse_frame_header.
struct WsDecoded {
  WsFrame frame;
  std::size_t consumed = 0;
};
using WsDecodeResult = std::variant<WsDecoded, std::nullopt_t, std::error_code>;
WsDecodeResult decode_frame(core::ByteView bytes);

}  // namespace vovere::net

template <>
struct std::is_error_code_enum<vovere::net::WsError> : std::true_type {};
