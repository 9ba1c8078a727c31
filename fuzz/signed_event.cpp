// Decodes signed event records and lists of them from arbitrary bytes; whatever decodes must
// re-encode to no more bytes than it was read from (varints may have been padded) and decode
// again to the same event.
#include <cstdlib>

#include "check.hpp"
#include "events/event_codec.hpp"

using namespace vovere::core;
using namespace vovere::events;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  {
    Cursor in(input);
    auto event = decode_signed_event(in);
    if (event) {
      const std::size_t used = size - in.remaining();
      Bytes encoded;
      encode_signed_event(*event, encoded);
      check(encoded.size() <= used);
      Cursor again(encoded);
      auto second = decode_signed_event(again);
      check(second.has_value() && again.empty() && *second == *event);
      (void)event->id();
    }
  }
  {
    Cursor in(input);
    auto events = decode_signed_events(in);
    if (events) {
      Bytes encoded;
      encode_signed_events(*events, encoded);
      check(encoded.size() <= size - in.remaining());
      Cursor again(encoded);
      auto second = decode_signed_events(again);
      check(second.has_value() && again.empty() && *second == *events);
    }
  }
  return 0;
}
