#pragma once
// What several screens share: the presence words and colours, and a few text forms.
#include <string>
#include <string_view>

#include "gui/gui_state.hpp"
#include "gui/ui/theme.hpp"

namespace vovere::gui::screens {

struct PresenceLook {
  std::string word;
  ui::Rgb colour;
};

// 0 "online" green, 1 "idle" amber, 2 "busy" red, 3 "offline" muted.
PresenceLook presence_look(net::PresenceStatus status);

// A peer name cut to its first 12 bytes, never inside a character.
inline std::string name_cut_12(std::string_view name) {
  return cut_to_bytes(name, 12);
}

// 64 lowercase hex digits.
inline std::string full_hex(const Id32& id) {
  return core::to_hex(id);
}

}  // namespace vovere::gui::screens
