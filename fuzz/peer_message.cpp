// Decodes arbitrary bytes as a peer message; whatever decodes must re-encode to bytes that
// decode to the same message and encode to the same bytes again.
#include "net/wire/peer_message.hpp"

#include <cstdlib>

#include "check.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = net::decode_peer_message(core::ByteView(data, size));
  if (!first) return 0;
  check(first->tag() < net::PeerMessage::kVariantCount);
  const core::Bytes encoded = net::encode_peer_message(*first);
  check(!encoded.empty());
  auto second = net::decode_peer_message(encoded);
  check(second.has_value());
  check(*second == *first);
  check(net::encode_peer_message(*second) == encoded);
  return 0;
}
