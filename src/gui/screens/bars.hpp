#pragma once
// The top bar (program name, own name, online count, status line) and the bottom bar (version).
#include <string>

#include "gui/gui_state.hpp"
#include "gui/ui/theme.hpp"

namespace vovere::gui::screens {

inline constexpr std::string_view kVersionLabel = "VOVERE 0.5.1";

// "No one online", "1 online", "{} online".
std::string online_count_text(std::size_t peers);

struct TopBarModel {
  std::string own_name;  // the registry name, else the short id
  std::string online;
  ui::Rgb online_colour;
  std::string status;
};

TopBarModel top_bar_model(const GuiState& state);
void show_top_bar(const TopBarModel& model);
void show_status_bar();

}  // namespace vovere::gui::screens
