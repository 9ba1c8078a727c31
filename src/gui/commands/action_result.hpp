#pragma once
// The answer of every window action: accepted (its success path ran: an event authored, a
// command taken or queued, a lookup or join started) or refused (only its text was written).
#include <cstdint>

namespace vovere::gui {

enum class ActionResult : std::uint8_t { Accepted, Refused };

inline bool accepted(ActionResult result) {
  return result == ActionResult::Accepted;
}

}  // namespace vovere::gui
