// Decodes an identity binding from arbitrary bytes; a decoded binding re-encodes to the bytes
// it was read from, and verifying it never crashes.
#include <cstdlib>

#include "crypto/handshake.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::ByteView input(data, size);
  core::Cursor in(input);
  auto binding = crypto::decode_identity_binding(in);
  if (!binding) return 0;
  core::Bytes encoded;
  crypto::encode_identity_binding(encoded, *binding);
  std::size_t used = size - in.remaining();
  if (encoded.size() != used || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  (void)crypto::verify_identity_binding(*binding);
  return 0;
}
