// Decodes arbitrary bytes as a knock packet and opens them as a knock text (as given, and
// in base64); decoded packets re-encode to the same bytes.
#include "net/discovery/knock.hpp"

#include "check.hpp"
#include "crypto/primitives.hpp"
#include "net/pipe/ws_handshake.hpp"

using namespace vovere;
using namespace vovere::net::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteView bytes(data, size);
  if (auto packet = decode_knock_packet(bytes)) {
    check(encode_knock_packet(*packet) == core::Bytes(bytes.begin(), bytes.end()));
  }
  core::ByteArray<32> secret;
  secret.fill(0x21);
  const auto pub = crypto::x25519_public_key(secret);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto opened = open_knock(text, secret, pub)) check(opened->pipe_url.size() <= kMaxKnockUrl);
  (void)open_knock(net::base64_encode(bytes), secret, pub);
  return 0;
}
