#pragma once
// The direct conversation with one peer, or the placeholder that says where to pick one.
#include <optional>
#include <string>

#include "gui/gui_state.hpp"
#include "gui/ui/theme.hpp"

namespace vovere::gui::screens {

struct DirectHeaderModel {
  std::string title;                    // "Message {}"
  std::optional<std::string> presence;  // no word without a presence record
  ui::Rgb presence_colour;
  std::string empty_line;  // "This is the start of your conversation with {}."
  std::string hint;        // "Message {} ..."
  std::string field_id;    // "##dm_input_<64 hex>"
};

DirectHeaderModel direct_header_model(const GuiState& state, const PeerId& peer);

void show_direct_placeholder();
void show_direct_conversation(GuiState& state, const PeerId& peer);

// The send step: a blank draft does nothing; the draft is emptied only when the node took
// the message; otherwise it stays, with the reason on the status line.
void submit_dm_draft(GuiState& state, const PeerId& peer);

}  // namespace vovere::gui::screens
