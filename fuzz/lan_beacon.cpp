// Decodes arbitrary bytes as a LAN beacon and as a DHT presence value; what decodes
// re-encodes to the same value, and dial targets stay bounded and dialable.
#include "net/discovery/lan_beacon.hpp"

#include "check.hpp"

using namespace vovere;
using namespace vovere::net::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteView bytes(data, size);
  if (auto beacon = decode_lan_beacon(bytes)) {
    check(decode_lan_beacon(encode_lan_beacon(*beacon)) == beacon);
  }
  if (auto presence = decode_presence_value(bytes)) {
    auto again = decode_presence_value(encode_presence_value(presence->candidates, presence->unix_ms));
    check(again.has_value());
    check(again->candidates == presence->candidates && again->unix_ms == presence->unix_ms);
  }
  const auto addrs = presence_dial_addrs(bytes);
  check(addrs.size() <= kMaxPresenceDials);
  for (const auto& addr : addrs) check(is_dialable_peer_addr(addr));
  return 0;
}
