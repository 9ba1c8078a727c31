// Opens arbitrary bytes as a sealed box and as a counter-nonce packet; both must refuse
// anything they did not seal, and what is sealed must open again.
#include <cstdlib>
#include <cstring>

#include "check.hpp"
#include "crypto/sealed_box.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::ByteArray<32> key{};
  std::size_t key_len = size < 32 ? size : 32;
  if (key_len > 0) std::memcpy(key.data(), data, key_len);
  core::ByteView input(data, size);
  core::ByteView label = input.subspan(key_len, (size - key_len) / 4);

  auto opened = crypto::open_with_label(key, input, label);
  check(!opened || opened->size() + 40 == size);
  check(!crypto::open_with_counter_nonce(key, input, static_cast<std::uint32_t>(size), 1));

  auto sealed = crypto::seal_with_label(key, input, label);
  check(sealed.has_value() && sealed->size() == size + 40);
  auto back = crypto::open_with_label(key, *sealed, label);
  check(back.has_value() && *back == core::Bytes(input.begin(), input.end()));
  auto packet = crypto::seal_with_counter_nonce(key, input, 3, static_cast<std::uint32_t>(size));
  auto unpacked = crypto::open_with_counter_nonce(key, packet, 3, static_cast<std::uint32_t>(size));
  check(unpacked.has_value() && *unpacked == core::Bytes(input.begin(), input.end()));
  return 0;
}
