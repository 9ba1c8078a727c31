/*
 * Converts event ids to and from hex text and copies a set of ids into a vector; from_hex passes
 * on the nullopt of a text that does not decode to 32 bytes.
 */
#include "events/event_id.hpp"

namespace vovere::events {

std::string EventId::debug() const {
  return "EventId(" + to_hex() + ")";
}

std::optional<EventId> EventId::from_hex(std::string_view text) {
  auto bytes = core::array_from_hex<32>(text);
  if (!bytes) return std::nullopt;
  return EventId{*bytes};
}

std::string debug_list(const std::vector<EventId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ", ";
    out += ids[i].debug();
  }
  out += "]";
  return out;
}

std::vector<EventId> collect_event_ids(const EventIdSet& set) {
  return std::vector<EventId>(set.begin(), set.end());
}

}  // namespace vovere::events
