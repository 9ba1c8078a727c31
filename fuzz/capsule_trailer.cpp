// The capsule trailer reader from arbitrary bytes: a capsule it finds lies inside the file,
// and opening one with a cheap key derivation never crashes.
#include "app/capsule.hpp"
#include "check.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto capsule = app::parse_capsule(core::ByteView(data, size));
  if (!capsule || !*capsule) return 0;
  const auto& c = **capsule;
  check(c.plain_len + c.payload_len + app::kCapsuleTrailerBytes == size);
  check(c.payload.size() == c.payload_len);
  const app::CapsuleKdf cheap = [](core::ByteView, core::ByteView salt, std::span<std::uint8_t, 32> out) {
    for (std::size_t i = 0; i < 32; ++i) out[i] = salt[i];
  };
  (void)app::open_profile_capsule("pw", c, cheap);
  return 0;
}
