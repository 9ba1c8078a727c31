/*
 * Draws the conversation with one peer: a header, the cached messages and a composer row, all from
 * texts that direct_header_model builds anew for each drawing. Clicks on Call and Send are only
 * noted while drawing and acted on after the last widget. Sending goes through submit_dm_draft,
 * which posts the draft and sets the focus flag that the next drawing consumes.
 */
#include "gui/screens/direct_view.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "gui/commands/text_rules.hpp"
#include "gui/screens/common.hpp"
#include "gui/screens/composer.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/services/text_format.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"
#include "net/discovery/white_space.hpp"

namespace vovere::gui::screens {

using namespace ui;

// One cleaned label feeds the title, the empty line and the hint, so line breaks in a peer's name
// cannot split them. The colour matters only when presence holds a word.
DirectHeaderModel direct_header_model(const GuiState& state, const PeerId& peer) {
  DirectHeaderModel m;
  const std::string label_text = display_line(state.peer_display_label(peer));
  m.title = fmt::format("Message {}", label_text);
  if (auto it = state.presence.find(peer); it != state.presence.end()) {
    const PresenceLook look = presence_look(it->second.status);
    m.presence = look.word;
    m.presence_colour = look.colour;
  }
  m.empty_line = fmt::format("This is the start of your conversation with {}.", label_text);
  m.hint = fmt::format("Message {} ...", label_text);
  // The full id keeps the field's widget identity separate for two peers that share a label.
  m.field_id = "##dm_input_" + full_hex(peer);
  return m;
}

void show_direct_placeholder() {
  space(80);
  centred_label("Messages", heading(colour::kBright));
  space(12);
  centred_wrapped(
      "Pick a peer from the Messages sidebar or the peer panel to start a direct conversation.",
      body(colour::kMuted));
}

void show_direct_conversation(GuiState& state, const PeerId& peer) {
  const DirectHeaderModel m = direct_header_model(state, peer);
  // The title takes what the Call button and the presence word leave of the line.
  const ImGuiStyle& style = ImGui::GetStyle();
  // The title is drawn first, so what follows it is measured beforehand. With 500 available, a
  // "Call" 30 wide, padding 8 and spacing 8, 54 is reserved and the title gets 446.
  float after = text_size("Call").x + style.FramePadding.x * 2 + style.ItemSpacing.x;
  if (m.presence) after += text_size(*m.presence, small()).x + style.ItemSpacing.x;
  fitted_label(m.title, strong_at(TextSize::Size15, colour::kBright),
               ImGui::GetContentRegionAvail().x - after);
  ImGui::SameLine();
  bool call = small_button("Call");
  if (m.presence) {
    ImGui::SameLine();
    label(*m.presence, small(m.presence_colour));
  }
  separator(6);
  // Leaves 40 for the separator and composer, but never goes below 64: 300 left gives 260, 90 left
  // gives 64.
  const float height = std::max(64.0f, ImGui::GetContentRegionAvail().y - 40);
  if (ImGui::BeginChild("##dm_messages", ImVec2(0, height), false)) {
    StickyEnd sticky;
    const auto found = state.dm_cache.find(peer);
    const std::vector<CachedMessage>* messages =
        found == state.dm_cache.end() ? nullptr : &found->second;
    if (messages == nullptr || messages->empty()) {
      space(20);
      label_wrapped(m.empty_line, body_italic(colour::kMuted));
    } else {
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
      int index = 0;
      for (const CachedMessage& message : *messages) {
        // Stops before PushID, so leaving early keeps the id stack balanced and still reaches
        // PopStyleVar.
        if (!vertex_room()) break;
        ImGui::PushID(index++);
        FlowRow row;
        row.text(format_message_time(message.time, *state.clocks), small(colour::kMuted));
        if (message.message_id)
          row.text(fmt::format("#{}", message_label(*message.message_id)), small(colour::kMuted));
        row.line(display_line(message.author), body_strong(colour::kAccent));
        row.text(message.text, body(colour::kRowText));
        ImGui::PopID();
      }
      ImGui::PopStyleVar();
    }
    sticky.finish(state.scroll_messages_to_bottom);
    // Cleared only when the list was really drawn; a request made while the child is clipped waits
    // for a later frame.
    state.scroll_messages_to_bottom = false;
  }
  ImGui::EndChild();
  separator(6);
  // The composer row.
  if (state.focus_composer) {
    // Must come before the field is drawn, since it applies to the next one.
    focus_next_field();
    state.focus_composer = false;
  }
  FieldOptions field;
  field.id = m.field_id;
  field.hint = m.hint;
  field.width = std::max(ImGui::GetContentRegionAvail().x - 56, 120.0f);
  field.text_colour = colour::kBright;
  const FieldResult r = text_field(state.dm_draft, field);
  ImGui::SameLine();
  const bool send = button("Send");
  // Runs after text_field, so the draft already holds this frame's typing.
  if (r.enter || send) submit_dm_draft(state, peer);
  if (call) state.dial_peer(peer);
}

// Posts a trimmed copy: "  hi " goes out as "hi", while a refused draft keeps its spaces. Focus
// returns to the composer either way, except for a blank draft.
void submit_dm_draft(GuiState& state, const PeerId& peer) {
  const std::string text(net::discovery::trim_white_space(state.dm_draft));
  if (text.empty()) return;
  // Slash commands run only from the channel composer: here "/x" is text.
  if (state.post(SupervisorCommand(SupervisorCommand::SendDirectMessage{text, peer})) ==
      PostOutcome::NotTaken) {
    state.status_text = not_sent_text(state);
    state.focus_composer = true;
    return;
  }
  state.dm_draft.clear();
  state.focus_composer = true;
}

}  // namespace vovere::gui::screens
