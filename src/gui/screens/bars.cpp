/*
 * Draws the top bar and the bottom bar of the window. The top bar works in two steps: its texts
 * and colour are first gathered from the state into a plain model, then drawn from that model
 * alone, so the wording can be checked without a window. The bottom bar shows a fixed label and
 * needs no model.
 */
#include "gui/screens/bars.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app/node.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

using namespace ui;

std::string online_count_text(std::size_t peers) {
  if (peers == 0) return "No one online";
  if (peers == 1) return "1 online";
  return fmt::format("{} online", peers);
}

TopBarModel top_bar_model(const GuiState& state) {
  // Without a node there is no registry to ask, so the short id stands in for the name.
  TopBarModel m;
  m.own_name = display_line(
      state.node ? state.node->peer_display_name(state.local_peer_id()).value_or(state.own_short_id)
                 : state.own_short_id);
  m.online = online_count_text(state.peer_list.size());
  m.online_colour = state.peer_list.empty() ? colour::kMuted : colour::kGreen;
  // Texts that name peers, hubs or files, on the bar's one line.
  m.status = display_line(state.status_text);
  return m;
}

void show_top_bar(const TopBarModel& m) {
  const float line = ImGui::GetFrameHeight();
  auto centred = [&](std::string_view text, const TextStyle& style) {
    // Items of the row share one line, centred vertically.
    const float h = text_size(text, style).y;
    // Half of the height left over goes above the text: with a line of 24 and a text of 14, the
    // cursor moves down by 5. A text taller than the line is not moved up.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (line - h) / 2));
    label(text, style);
  };
  ImGui::BeginGroup();
  const float top = ImGui::GetCursorPosY();
  centred("VOVERE", strong_at(TextSize::Size16, colour::kBright));
  ImGui::SameLine(0, 0);
  // centred moves the cursor down, and SameLine keeps that height. Without going back to top
  // before each item, the shifts would add up along the row.
  ImGui::SetCursorPosY(top);
  vertical_separator(6);
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosY(top);
  centred(m.own_name, body(colour::kMuted));
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosY(top);
  vertical_separator(6);
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosY(top);
  centred(m.online, body(m.online_colour));
  ImGui::SameLine();
  ImGui::SetCursorPosY(top);
  // The status line fills the rest from the right; cut with "..." when it does not fit.
  const TextStyle status_style = body_italic(colour::kMuted);
  // Measured after the items on the left are placed, so the status gets just what they leave. In a
  // narrow window that can fall below zero, hence the lower limit.
  const std::string shown =
      fit_with_ellipsis(m.status, std::max(0.0f, ImGui::GetContentRegionAvail().x), status_style);
  right_align_next(text_size(shown, status_style).x);
  centred(shown, status_style);
  // Passes on the full status, not the text cut to fit.
  probe_values("running", m.status, "");
  ImGui::EndGroup();
}

void show_status_bar() {
  const TextStyle style = small(colour::kMuted);
  right_align_next(text_size(kVersionLabel, style).x);
  const float line = ImGui::GetFrameHeight();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() +
                       std::max(0.0f, (line - text_size(kVersionLabel, style).y) / 2));
  label(kVersionLabel, style);
}

}  // namespace vovere::gui::screens
