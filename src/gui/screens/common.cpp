/*
 * Maps a presence status to the word and colour that stand for it on screen.
 */
#include "gui/screens/common.hpp"

namespace vovere::gui::screens {

PresenceLook presence_look(net::PresenceStatus status) {
  switch (status) {
    case net::PresenceStatus::Online:
      return {"online", ui::colour::kGreen};
    case net::PresenceStatus::Idle:
      return {"idle", ui::colour::kAmber};
    case net::PresenceStatus::DoNotDisturb:
      return {"busy", ui::colour::kRed};
    case net::PresenceStatus::Offline:
      return {"offline", ui::colour::kMuted};
  }
  // Reached only by a value outside the four enumerators, which then looks like Online.
  return {"online", ui::colour::kGreen};
}

}  // namespace vovere::gui::screens
