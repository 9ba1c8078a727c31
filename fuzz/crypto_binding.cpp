// Decodes an identity binding from arbitrary bytes; a decoded binding re-encodes to a form
// that decodes to the same binding (the length varint may have been written longer), and
// verifying it never crashes.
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
  if (encoded.size() != 4 * 32 + 1 + 64) std::abort();
  core::Cursor again(encoded);
  auto decoded = crypto::decode_identity_binding(again);
  if (!decoded || !(*decoded == *binding) || !again.empty()) std::abort();
  (void)crypto::verify_identity_binding(*binding);
  return 0;
}
