// Decodes every primitive of the compact encoding from arbitrary bytes and checks that what
// decodes re-encodes to bytes that decode to the same value.
#include "core/compact.hpp"

#include <cstdlib>

#include "check.hpp"

using namespace vovere::core;

namespace {

template <typename T, typename Reader, typename Writer>
void round_trip(ByteView input, Reader&& read, Writer&& write) {
  Cursor in(input);
  auto first = read(in);
  if (!first) return;
  check(in.remaining() <= input.size());
  Bytes encoded;
  write(encoded, *first);
  Cursor again(encoded);
  auto second = read(again);
  check(second.has_value() && again.empty());
  check(*second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  round_trip<std::uint16_t>(input, decode_u16, encode_varint_u16);
  round_trip<std::uint32_t>(input, decode_u32, encode_varint_u32);
  round_trip<std::uint64_t>(input, decode_u64, encode_varint_u64);
  round_trip<bool>(input, decode_bool, encode_bool);
  round_trip<Bytes>(input, decode_bytes, [](Bytes& o, const Bytes& v) { encode_bytes(o, ByteView(v)); });
  round_trip<std::string>(input, decode_string,
                          [](Bytes& o, const std::string& v) { encode_bytes(o, std::string_view(v)); });
  round_trip<std::vector<Id32>>(input, decode_id_list, encode_id_list);
  round_trip<std::optional<Id32>>(input, decode_optional_id, encode_optional_id);
  round_trip<std::vector<std::string>>(input, decode_string_list, encode_string_list);
  round_trip<std::vector<SocketAddr>>(input, decode_address_list, encode_address_list);

  // The wire form drops flow information and scope id; compare what it keeps.
  Cursor in(input);
  if (auto addr = decode_socket_addr_wire(in)) {
    Bytes encoded;
    encode_socket_addr_wire(encoded, *addr);
    Cursor again(encoded);
    auto back = decode_socket_addr_wire(again);
    check(back && back->ip == addr->ip && back->port == addr->port);
  }
  return 0;
}
