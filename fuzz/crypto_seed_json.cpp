// Parses arbitrary text as a seed file; what parses must write back to a form that parses
// to the same record.
#include <cstdlib>
#include <string_view>

#include "crypto/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vovere::crypto::parse_encrypted_seed(text);
  if (!parsed) return 0;
  auto again = vovere::crypto::parse_encrypted_seed(vovere::crypto::encode_encrypted_seed(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
