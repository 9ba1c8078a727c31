#pragma once
// The welcome screen: how to connect two devices, the two ways to start, the newest notices.
#include <string>
#include <vector>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

struct WelcomeModel {
  std::vector<std::string> activity;  // "[{}] {}", newest first, at most 10
};

WelcomeModel welcome_model(const GuiState& state);

struct WelcomeRequests {
  bool create_hub = false;
  bool join_with_code = false;
};

WelcomeRequests show_welcome_screen(const WelcomeModel& model);
void run_welcome_requests(GuiState& state, const WelcomeRequests& requests);

}  // namespace vovere::gui::screens
