// Seals its own executable over and over (cheap key derivation), for the crash-safety test
// that kills it at random moments. With "--check" it opens its own capsule and exits 0.
#include <cstdio>
#include <cstring>

#include "app/capsule.hpp"
#include "platform/platform.hpp"

using namespace vovere;

namespace {

void cheap_kdf(core::ByteView password, core::ByteView salt, std::span<std::uint8_t, 32> out) {
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(salt[i] ^ password[i % password.size()]);
}

}  // namespace

int main(int argc, char** argv) {
  auto exe = platform::current_exe_path();
  if (!exe) return 2;
  if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
    auto capsule = app::read_capsule_trailer(*exe);
    if (!capsule) return 3;
    if (!*capsule) return 0;
    return app::open_profile_capsule("pw", **capsule, cheap_kdf) ? 0 : 4;
  }
  for (std::uint64_t round = 0;; ++round) {
    const std::string text = std::to_string(round);
    auto archive = app::encode_profile_archive({{"round", core::Bytes(text.begin(), text.end())}});
    auto sealed = app::seal_profile_capsule("pw", std::move(archive), cheap_kdf);
    if (!sealed) return 5;
    auto next = app::write_sealed_exe(*exe, sealed->payload, sealed->trailer);
    if (!next) return 6;
    if (!app::swap_in_sealed_exe(*next, *exe)) return 7;
  }
}
