#include "gui/screens/window_screens.hpp"

#include "gui/gui_state.hpp"
#include "gui/screens/calls/calls_view.hpp"
#include "gui/screens/diagnostics/diagnostics.hpp"
#include "gui/screens/dialogs/dialogs.hpp"
#include "gui/screens/sidebar/sidebar.hpp"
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
    const bool submitted = show_unlock_screen(form);
    layout.end();
    ui::probe_values("locked", "", form.notice);
    return submitted;
  }
  void panels(GuiState& state) override {
    ui::probe_values("running", state.status_text, "");
    ui::PanelLayout layout;
    static const ui::PanelSpec sidebar{"sidebar", ui::PanelSide::Left, 220, 160, 0,
                                       8,         ui::colour::kSidePanel, true};
    layout.begin(sidebar);
    show_sidebar(state);
    layout.end();
    static const ui::PanelSpec central{"central", ui::PanelSide::Central, 0,    0, 0,
                                       12,        ui::colour::kPanel,     false};
    const ImRect rest = layout.remaining();
    central_centre_ = ImVec2((rest.Min.x + rest.Max.x) / 2, (rest.Min.y + rest.Max.y) / 2);
    layout.begin(central);
    if (state.show_diagnostics) {
      show_diagnostics_view(state);
    } else if (state.sidebar_tab == SidebarTab::Calls) {
      show_calls_view(state);
    }
    layout.end();
  }
  void dialogs(GuiState& state) override { show_dialogs(state, central_centre_); }
  void wipe_secret_fields() override {
    ui::wipe_secret_field_copies();
    ui::wipe_text_edit_state();
  }

 private:
  ImVec2 central_centre_{0, 0};
};

}  // namespace

std::unique_ptr<Screens> make_window_screens() {
  return std::make_unique<WindowScreens>();
}

}  // namespace vovere::gui::screens
