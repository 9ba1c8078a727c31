// The diagnostics view's drawing: thin ImGui over the lines of each tab.
#include <imgui.h>
#include <imgui_internal.h>

#include "app/node.hpp"
#include "gui/screens/devices/devices.hpp"
#include "gui/screens/diagnostics/diagnostics.hpp"
#include "gui/screens/diagnostics/media_tab.hpp"
#include "gui/screens/settings/settings_ui.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

namespace {

using namespace ui;

constexpr TextStyle kValueLine{TextSize::Mono14, Weight::Regular, colour::kRowText};

void copy_to_clipboard(const std::string& text) {
  // The interface's own clipboard is used when one is set; otherwise the text goes to ImGui's.
  if (ui::ui().clipboard != nullptr) {
    ui::ui().clipboard->set(text);
  } else {
    ImGui::SetClipboardText(text.c_str());
  }
}

void show_share_address_row(const std::string& address) {
  label(address, TextStyle{TextSize::Mono14, Weight::Strong, Rgb{88, 200, 100}});
  ImGui::SameLine();
  if (small_button("Copy", settings_ui::with_id("copy-address"))) copy_to_clipboard(address);
}

// One row of the Peers tab; true when its "DM" was clicked.
bool show_peer_route_row(const DiagnosticsPeerRow& row) {
  label(row.text, kValueLine);
  ImGui::SameLine();
  // Built from the full id, so two peers shown with the same short name still have distinct
  // buttons.
  const std::string id = "dm:" + row.id;
  return small_button("DM", settings_ui::with_id(id));
}

}  // namespace

// Styles depend on the kind alone; `space` is read only for Space and `colour` only for Strong.
// There is no default case, so a new kind draws nothing until it gets one here.
void draw_lines(const DiagLines& lines) {
  for (const auto& line : lines) {
    switch (line.kind) {
      case DiagLine::Kind::Heading:
        label(line.text, body_strong(colour::kBright));
        break;
      case DiagLine::Kind::Value:
        label_wrapped(line.text, kValueLine);  // a long value (an id) wraps
        break;
      case DiagLine::Kind::Note:
        label(line.text, small(colour::kMuted));
        break;
      case DiagLine::Kind::Empty:
        label(line.text, body_italic(colour::kMuted));
        break;
      case DiagLine::Kind::HubHeading:
        label(line.text, body_strong(colour::kAccent));
        break;
      case DiagLine::Kind::Space:
        space(line.space);
        break;
      case DiagLine::Kind::Strong:
        label(line.text, body_strong(line.colour));
        break;
    }
  }
}

void show_diagnostics_tab_bar(std::uint8_t& tab) {
  // The position is the stored tab value, so this order has to match the cases in
  // show_diagnostics_panel: 0 is Node, 5 is Events. The loop below counts to the same 6.
  static constexpr const char* kTabs[] = {"Node", "DAG", "Peers", "Sync", "Media", "Events"};
  label("DIAGNOSTICS", strong_at(TextSize::Size15, colour::kBright));
  ImGui::SameLine();
  // The toolkit's vertical separator inside the row, 6 points each side.
  ImGui::Dummy(ImVec2(6 - ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
  ImGui::Dummy(ImVec2(6 - ImGui::GetStyle().ItemSpacing.x, 0));
  for (std::uint8_t value = 0; value < 6; ++value) {
    ImGui::SameLine();
    const bool selected = tab == value;
    ButtonOptions o;
    const std::string id = std::string("diag-tab-") + kTabs[value];
    o.id = id;
    o.selected = selected;
    o.text = body(selected ? colour::kBright : colour::kMuted);
    // Fits the text plus the padding on both sides: a text 30 wide with a padding of 4 gives 38.
    o.width = text_size(kTabs[value]).x + ImGui::GetStyle().FramePadding.x * 2;
    if (selectable(kTabs[value], o)) tab = value;
  }
}

// Builds only the selected tab, so the hubs lock is taken just for DAG and Sync, and the counters
// are refreshed just for Peers and Media.
void show_diagnostics_panel(GuiState& state) {
  switch (state.diagnostics_tab) {
    case 0: {
      const NodeTabModel m = node_tab_model(state);
      draw_lines(m.before_address);
      show_share_address_row(m.address);
      draw_lines(m.after_address);
      break;
    }
    case 1:
      // copy_hubs has returned, and with it the lock is released, before any line is built or
      // drawn.
      draw_lines(dag_tab_lines(copy_hubs(*state.node)));
      break;
    case 2: {
      // Has to come first: the topology lines of the model read the counters stored by this call.
      refresh_diagnostics_counters(state);
      const PeersTabModel m = peers_tab_model(state);
      label(m.heading, body_strong(colour::kBright));
      space(4);
      // Without peers the model's topology is empty as well, so leaving here drops nothing.
      if (m.rows.empty()) {
        label("No connected peers", body_italic(colour::kMuted));
        break;
      }
      std::optional<PeerId> requested;
      for (const auto& row : m.rows)
        if (show_peer_route_row(row)) requested = row.peer;
      if (requested) state.clear_unread_direct(*requested);
      draw_lines(m.topology);
      break;
    }
    case 3:
      // The emptiness comes from the interface's own hub list, not from the copy taken from the
      // node.
      draw_lines(sync_tab_lines(copy_hubs(*state.node), state.hub_list.empty()));
      break;
    case 4:
      show_media_tab(state);
      break;
    // Events is value 5, but an out-of-range value lands here too, so the panel is never left
    // blank by a bad tab number.
    default:
      draw_lines(events_tab_lines(state));
      break;
  }
}

void show_diagnostics_view(GuiState& state) {
  // Drawn before the body, so a click on a tab already shows the new body in the same frame.
  show_diagnostics_tab_bar(state.diagnostics_tab);
  separator(6);
  space(4);
  if (ImGui::BeginChild("diagnostics-body", ImVec2(0, 0), false)) show_diagnostics_panel(state);
  // ImGui requires EndChild even when BeginChild returned false. The size of 0 by 0 gives the
  // child all the remaining space.
  ImGui::EndChild();
}

void show_media_tab(GuiState& state) {
  refresh_diagnostics_counters(state);
  draw_lines(media_tab_top(state));
  space(8);
  show_device_settings(state);
  space(8);
  // Built after the device block, so a choice applied there in this frame is already in the state
  // these lines are made from.
  draw_lines(media_tab_bottom(state));
}

}  // namespace vovere::gui::screens
