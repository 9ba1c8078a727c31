// Decodes stored history plaintexts (app preferences, call details, file-transfer details)
// from arbitrary bytes; the first byte picks the record. What decodes must re-encode to bytes
// that decode to the same value.
#include <cstdlib>

#include "check.hpp"
#include "storage/history_direct_calls.hpp"
#include "storage/history_file_transfers.hpp"
#include "storage/preferences.hpp"

using namespace vovere;

namespace {

template <typename Decode, typename Encode>
void round_trip(core::ByteView input, Decode&& decode, Encode&& encode) {
  core::Cursor in(input);
  auto first = decode(in);
  if (!first) return;
  core::Bytes bytes;
  encode(bytes, *first);
  check(bytes.size() <= input.size());
  core::Cursor again(bytes);
  auto second = decode(again);
  check(second.has_value() && again.empty() && *second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  core::ByteView input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      round_trip(input, storage::decode_app_preferences_plaintext, storage::encode_app_preferences);
      break;
    case 1:
      round_trip(input, storage::decode_direct_call_details, storage::encode_direct_call_details);
      break;
    default:
      round_trip(input, storage::decode_file_transfer_details,
                 storage::encode_file_transfer_details);
      break;
  }
  return 0;
}
