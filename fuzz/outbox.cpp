// The held-message outbox from arbitrary bytes; what decodes re-encodes to the same outbox.
#include <cstdlib>

#include "storage/store_forward.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto outbox = storage::decode_outbox(core::ByteView(data, size));
  if (!outbox) return 0;
  auto again = storage::decode_outbox(storage::encode_outbox(*outbox));
  if (!again || !(*again == *outbox)) std::abort();
  storage::StoreForwardCache cache;
  for (auto& m : outbox->held) (void)storage::add_store_forward_entry(cache, m);
  return 0;
}
