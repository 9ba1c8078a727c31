/*
 * Fills the Screens interface by forwarding to the free functions that draw the unlock form, the
 * running panels and the dialogs, and to the two ui calls that wipe field text. The unlock and
 * panels paths also pass values to the ui probe.
 */
#include "gui/screens/window_screens.hpp"

#include "gui/gui_state.hpp"
#include "gui/screens/frame.hpp"
#include "gui/screens/unlock.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/widgets.hpp"
#include "startup/launch.hpp"

namespace vovere::gui::screens {

namespace {

class WindowScreens final : public Screens {
 public:
  bool unlock_screen(startup::UnlockForm& form) override {
    ui::PanelLayout layout;
    const ui::PanelSpec central{"unlock", ui::PanelSide::Central, 0,    0, 0,
                                8,        ui::colour::kPanel,     false};
    layout.begin(central);
    // Kept in a local because the panel must still be closed and the probe fed before returning.
    const bool submitted = show_unlock_screen(form);
    layout.end();
    ui::probe_values("locked", "", form.notice);
    return submitted;
  }
  void panels(GuiState& state) override {
    ui::probe_values("running", state.status_text, "");
    show_running_panels(state);
  }
  void dialogs(GuiState& state) override { show_dialogs(state); }
  void wipe_secret_fields() override {
    ui::wipe_secret_field_copies();
    ui::wipe_text_edit_state();
  }
};

}  // namespace

std::unique_ptr<Screens> make_window_screens() {
  return std::make_unique<WindowScreens>();
}

}  // namespace vovere::gui::screens
