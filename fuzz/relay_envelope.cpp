// Decodes arbitrary bytes as a relay envelope and opens them as a payload from a far end
// whose keys the fuzzer does not know; decoded envelopes re-encode to the same envelope, and
// opening never yields a kind that may not cross a circuit.
#include <cstdlib>

#include "check.hpp"
#include "net/relay/envelope.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteView bytes(data, size);
  if (auto envelope = net::decode_relay_envelope(bytes)) {
    auto again = net::decode_relay_envelope(net::encode_relay_envelope(*envelope));
    check(again.has_value());
    check(*again == *envelope);
  }
  core::Id32 local{};
  local.fill(1);
  core::Id32 far{};
  far.fill(2);
  net::EnvelopeKeys keys;
  keys.local_id = local;
  keys.hub_secret = [](const core::Id32&) -> std::expected<crypto::SecretKey, std::string> {
    return crypto::SecretKey(core::Id32{});
  };
  keys.invite_key = [](const core::Id32&) { return std::optional<crypto::SecretKey>(crypto::SecretKey(core::Id32{})); };
  keys.peer_shared_secret = [](const core::Id32&) { return std::optional<crypto::SecretKey>(crypto::SecretKey(core::Id32{})); };
  auto opened = net::open_relay_payload(bytes, 1, far, far, keys);
  if (opened) check(net::is_relayable_tag(opened->tag()));
  return 0;
}
