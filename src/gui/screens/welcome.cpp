/*
 * Shows the start page with its short instructions, two buttons and the latest activity lines.
 * welcome_model copies the lines out of the state as finished text, show_welcome_screen draws them
 * and returns the clicks, and run_welcome_requests turns those clicks into window flags in the
 * state. Drawing itself thus never touches the state.
 */
#include "gui/screens/welcome.hpp"

#include <fmt/format.h>

#include "gui/screens/dialogs/one_line.hpp"
#include "gui/services/text_format.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

using namespace ui;

WelcomeModel welcome_model(const GuiState& state) {
  WelcomeModel m;
  const auto& log = state.activity_log;
  for (std::size_t i = 0; i < log.size() && i < 10; ++i) {
    // Counts back from the end: with 12 entries the indices run from 11 down to 2. An empty log
    // never enters the loop, so the unsigned subtraction cannot wrap.
    const CachedMessage& entry = log[log.size() - 1 - i];
    m.activity.push_back(fmt::format("[{}] {}", format_message_time(entry.time, *state.clocks),
                                     display_line(entry.text)));
  }
  return m;
}

namespace {

bool centred_button(std::string_view text) {
  // The width must be known before the button is drawn, so it is worked out from the text and the
  // padding on both sides.
  centre_next(text_size(text).x + ImGui::GetStyle().FramePadding.x * 2);
  return button(text);
}

}  // namespace

WelcomeRequests show_welcome_screen(const WelcomeModel& m) {
  WelcomeRequests r;
  space(80);
  centred_label("Welcome to VOVERE", heading(colour::kBright));
  space(12);
  centred_wrapped("End-to-end encrypted communication, on an identity you own.",
                  body(colour::kMuted));
  space(24);
  centred_wrapped("To connect two devices:", body(colour::kRowText));
  space(8);
  centred_wrapped("1. On one, create a hub, then press Create Invite.", body(colour::kMuted));
  centred_wrapped("2. On the other, press Join with a Code and type it.", body(colour::kMuted));
  space(12);
  r.create_hub = centred_button("Create a Hub");
  space(4);
  r.join_with_code = centred_button("Join with a Code");
  space(24);
  if (!m.activity.empty()) {
    separator(6);
    centred_label("Activity Log", small_strong(colour::kMuted));
    space(4);
    for (const auto& line : m.activity) centred_wrapped(line, small(colour::kMuted));
  }
  return r;
}

void run_welcome_requests(GuiState& state, const WelcomeRequests& r) {
  // Flags are only raised here: a false request leaves a window that is already open as it is.
  if (r.create_hub) state.show_create_hub = true;
  if (r.join_with_code) state.show_join_with_code = true;
}

}  // namespace vovere::gui::screens
