// The local secrets payload from arbitrary bytes; what decodes re-encodes to a payload that
// decodes to the same store.
#include "storage/local_secrets.hpp"

#include <cstdlib>

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = storage::decode_local_secrets_payload(core::ByteView(data, size));
  if (!store) return 0;
  const auto bytes = storage::encode_local_secrets_payload(*store);
  auto again = storage::decode_local_secrets_payload(bytes);
  if (!again || !(*again == *store)) std::abort();
  (void)storage::prune_expired_secrets(*store, 1'800'000'000'000);
  return 0;
}
