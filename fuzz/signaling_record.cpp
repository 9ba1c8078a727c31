// Feeds arbitrary text to the answer-line filter and the signaling record reader. A record that
// reads must write to JSON that reads back as the same record.
#include <string_view>

#include "check.hpp"
#include "net/discovery/signaling.hpp"

using namespace vovere::net::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = message_of_line(text)) check(message->size() <= size);
  if (auto record = read_signaling_json(text)) {
    check(read_signaling_json(write_signaling_json(*record)) == record);
  }
  return 0;
}
