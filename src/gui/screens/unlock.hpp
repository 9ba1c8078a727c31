#pragma once
// The first-run and unlock screen: its model from the form, and its drawing. The submission
// itself is the application object's.
#include <optional>
#include <string>

#include "startup/launch.hpp"

namespace vovere::gui::screens {

struct UnlockModel {
  bool first_run = false;
  std::string title;
  std::string button;
  std::optional<std::string> notice;
  bool button_enabled = true;
};

UnlockModel unlock_model(const startup::UnlockForm& form);

// The panel body: header, then the card with the form. True when the form was submitted this
// frame: the button, or Enter pressed anywhere in the window.
bool show_unlock_screen(startup::UnlockForm& form);

inline constexpr int kDisplayNameLimit = 64;

}  // namespace vovere::gui::screens
