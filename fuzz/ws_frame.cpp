// Decodes a pipe WebSocket frame from arbitrary bytes; what decodes must re-encode as a client
// frame that decodes to the same frame. The response-head and pairing-signal readers get the
// same bytes as text.
#include "net/pipe/ws_frame.hpp"

#include <cstdlib>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "net/pipe/ws_handshake.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteView input(data, size);
  auto header = net::parse_frame_header(input);
  if (auto* needed = std::get_if<std::size_t>(&header)) check(*needed > size && *needed <= 14);

  auto result = net::decode_frame(input);
  if (auto* decoded = std::get_if<net::WsDecoded>(&result)) {
    check(decoded->consumed <= size);
    const net::MaskKey key = {0xA5, 0x01, 0x7F, 0x33};
    const auto encoded = net::encode_frame(decoded->frame.opcode, decoded->frame.payload, key);
    auto again = net::decode_frame(encoded);
    auto* second = std::get_if<net::WsDecoded>(&again);
    check(second != nullptr && second->consumed == encoded.size());
    check(second->frame == decoded->frame);
  } else if (auto* error = std::get_if<std::error_code>(&result)) {
    check(*error == net::make_error_code(net::WsError::MessageTooLarge));
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto end = net::find_head_end(text)) {
    if (auto head = net::parse_response_head(text.substr(0, *end))) {
      (void)net::check_upgrade_answer(*head, "dGhlIHNhbXBsZSBub25jZQ==");
    }
  }
  (void)net::is_pairing_signal(input);
  return 0;
}
