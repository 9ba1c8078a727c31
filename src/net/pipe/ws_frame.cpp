/*
 * Turns WebSocket frames into bytes and back without any I/O, and supplies the error category for
 * the failures. Decoding first parses the header, which can be retried on a growing buffer until
 * it is complete, and then waits for the whole payload. Encoding and decoding share one masking
 * routine, since a second XOR with the same key restores the bytes.
 */
#include "net/pipe/ws_frame.hpp"

#include <string>

namespace vovere::net {

namespace {

class WsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int value) const override {
    switch (static_cast<WsError>(value)) {
      case WsError::EarlyEof:
        return "early eof";
      case WsError::MessageTooLarge:
        return "message too large";
      case WsError::Closed:
        return "closed";
      case WsError::WriteZero:
        return "write zero";
    }
    return "websocket error";
  }
  // Lets callers compare with std::errc: EarlyEof equals connection_aborted, for instance.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<WsError>(value)) {
      case WsError::EarlyEof:
        return std::errc::connection_aborted;
      case WsError::MessageTooLarge:
        return std::errc::invalid_argument;
      default:
        return {value, *this};
    }
  }
};

std::uint64_t read_be(core::ByteView bytes) {
  std::uint64_t value = 0;
  for (auto b : bytes) value = (value << 8) | b;
  return value;
}

}  // namespace

const std::error_category& ws_category() {
  // Error codes compare their categories by address, so there must be a single instance.
  static const WsCategory category;
  return category;
}

std::error_code make_error_code(WsError error) {
  return {static_cast<int>(error), ws_category()};
}

WsHeaderParse parse_frame_header(core::ByteView bytes) {
  // The number asked for can grow: an empty buffer asks for 2 bytes, and those may then ask for 8
  // (2 + 2 length bytes + 4 key bytes).
  if (bytes.size() < 2) return std::size_t{2};
  WsFrameHeader header;
  header.opcode = bytes[0] & 0x0F;
  header.masked = (bytes[1] & 0x80) != 0;
  const std::uint8_t short_length = bytes[1] & 0x7F;
  std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  const std::size_t needed = 2 + length_bytes + (header.masked ? 4 : 0);
  if (bytes.size() < 2 + length_bytes) return needed;
  if (length_bytes == 0) {
    header.length = short_length;
  } else {
    header.length = read_be(bytes.subspan(2, length_bytes));
    // The 16-bit form ends at 65,535, far below the limit. The test comes before the key is
    // needed, so an oversized frame is refused after 10 bytes.
    if (length_bytes == 8 && header.length > kMaxFrameLength) {
      return make_error_code(WsError::MessageTooLarge);
    }
  }
  if (bytes.size() < needed) return needed;
  if (header.masked) {
    for (std::size_t i = 0; i < 4; ++i) header.key[i] = bytes[2 + length_bytes + i];
  }
  header.size = needed;
  return header;
}

void apply_mask(std::span<std::uint8_t> payload, const MaskKey& key, std::uint64_t offset) {
  // The offset allows masking in pieces: a piece that starts at payload byte 6 begins with key[2].
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[(offset + i) % 4];
}

core::Bytes encode_frame(std::uint8_t opcode, core::ByteView payload, const MaskKey& key) {
  core::Bytes frame;
  frame.reserve(payload.size() + kMaxFrameOverhead);
  frame.push_back(static_cast<std::uint8_t>(0x80 | (opcode & 0x0F)));
  const std::uint64_t length = payload.size();
  if (length <= 125) {
    frame.push_back(static_cast<std::uint8_t>(0x80 | length));
  } else if (length <= 0xFFFF) {
    // 0xFE is the mask bit plus 126, and 0xFF below is the mask bit plus 127. A 300-byte payload
    // gives FE 01 2C.
    frame.push_back(0xFE);
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
  } else {
    frame.push_back(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
  }
  frame.insert(frame.end(), key.begin(), key.end());
  const std::size_t start = frame.size();
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Only the payload is masked; the key before it travels as it is.
  apply_mask(std::span(frame).subspan(start), key);
  return frame;
}

WsDecodeResult decode_frame(core::ByteView bytes) {
  auto parsed = parse_frame_header(bytes);
  if (auto* error = std::get_if<std::error_code>(&parsed)) return *error;
  if (std::holds_alternative<std::size_t>(parsed)) return std::nullopt;
  const auto& header = std::get<WsFrameHeader>(parsed);
  // A parsed header lies wholly within the buffer, so this subtraction can't wrap.
  if (bytes.size() - header.size < header.length) return std::nullopt;
  const auto length = static_cast<std::size_t>(header.length);
  WsDecoded out;
  out.frame.opcode = header.opcode;
  out.frame.payload.assign(bytes.begin() + header.size, bytes.begin() + header.size + length);
  if (header.masked) apply_mask(out.frame.payload, header.key);
  out.consumed = header.size + length;
  return out;
}

}  // namespace vovere::net
