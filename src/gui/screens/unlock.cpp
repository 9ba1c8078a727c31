/*
 * Draws the form that either creates an identity or unlocks an existing one, and reports when it
 * is submitted. Each frame unlock_model derives the texts and the button state from the form,
 * show_unlock_screen lays out the header and the card, and the fields write straight back into the
 * same form. The model is taken before any field is drawn, so what the fields change cannot alter
 * the texts of the same frame. No password is checked or compared here; the caller does the work
 * after a true result.
 */
#include "gui/screens/unlock.hpp"

#include <algorithm>

#include <imgui.h>

#include "gui/ui/layout.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

using namespace ui;

UnlockModel unlock_model(const startup::UnlockForm& form) {
  UnlockModel m;
  m.first_run = !form.unlock_mode;
  m.title = m.first_run ? "Create your identity" : "Unlock VOVERE";
  m.button = m.first_run ? "Create identity" : "Unlock";
  // An empty notice leaves the optional unset, so the form draws neither the text nor the gap
  // above it.
  if (!form.notice.empty()) m.notice = form.notice;
  m.button_enabled = !form.busy;
  return m;
}

namespace {

void show_unlock_header() {
  space(48);
  centred_label("VOVERE", strong_at(TextSize::Size28));
  space(6);
  centred_label("End-to-end encrypted communication, on an identity you own.", body());
  space(24);
}

void wrapped_in(std::string_view text, float width, const TextStyle& style = {}) {
  // ImGui takes the wrap position as an x within the window, not as a width, so the cursor's x is
  // added. The push must be popped, or later text would wrap there too.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  label(text, style);
  ImGui::PopTextWrapPos();
}

void show_recovery_fields(startup::UnlockForm& form, float width) {
  wrapped_in(
      "The recovery name and password chosen before bring back the same identity. Leave both empty "
      "for a new "
      "one.",
      width);
  label("Recovery name");
  FieldOptions name;
  name.id = "recovery_name";
  name.width = width;
  text_field(form.recovery_user_name, name);
  label("Recovery password");
  FieldOptions password;
  password.id = "recovery_password";
  password.width = width;
  secret_field(form.recovery_password, password);
}

// The keyboard goes to the form's first field when the screen first shows.
void focus_first_field_once() {
  // The flag sits in the ImGui window's own storage, which lasts across frames. Without it the
  // focus would be pulled back to the first field in each frame and no other field could be typed
  // in.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID("##focused-first-field");
  if (storage->GetBool(key, false)) return;
  storage->SetBool(key, true);
  focus_next_field();
}

bool show_unlock_form(startup::UnlockForm& form, const UnlockModel& m, float width) {
  label(m.title, heading());
  // This has to come before the first field, as it acts on whichever field follows: the name on a
  // first run, the password otherwise.
  focus_first_field_once();
  if (m.first_run) {
    wrapped_in(
        "It lives on this PC, sealed with your password. No account, no email, no phone number.",
        width, body());
    space(4);
    label("Your name");
    FieldOptions name;
    name.id = "display_name";
    name.hint = "How others see you";
    name.width = width;
    name.max_code_points = kDisplayNameLimit;
    text_field(form.display_name, name);
  }
  label("Password");
  FieldOptions password;
  password.id = "password";
  password.width = width;
  secret_field(form.password, password);
  if (m.first_run) {
    label("Password again");
    FieldOptions again;
    again.id = "password_again";
    again.width = width;
    secret_field(form.password_again, again);
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::TreeNodeEx("Restore an identity", ImGuiTreeNodeFlags_SpanAvailWidth);
    probe_widget("section", "Restore an identity", "Restore an identity", ImGui::GetItemRectMin(),
                 ImGui::GetItemRectMax(), true, open);
    if (open) {
      // An open tree node indents its content, so the fields give up that much to keep their right
      // edge in line: a 420-wide form with an indent of 20 gets 400-wide fields. TreePop belongs
      // only to an open node.
      show_recovery_fields(form, width - ImGui::GetStyle().IndentSpacing);
      ImGui::TreePop();
    }
  }
  if (m.notice) {
    space(4);
    wrapped_in(*m.notice, width, body(colour::kNotice));
  }
  space(6);
  ButtonOptions button;
  button.min_size = ImVec2(140, 30);
  button.text = body_strong();
  button.enabled = m.button_enabled;
  return ui::button(m.button, button);
}

}  // namespace

bool show_unlock_screen(startup::UnlockForm& form) {
  const UnlockModel m = unlock_model(form);
  show_unlock_header();
  // The card is 460 wide or whatever the window has, if less. The form inside loses a margin on
  // both sides, so 460 leaves 420 and a 300-wide window leaves 260.
  const float card = std::min(460.0f, ImGui::GetContentRegionAvail().x);
  const float margin = 20;
  centre_next(card);
  bool clicked = false;
  {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    FramedBox box(ImVec2(margin, margin), ImVec2(margin, margin), WINDOW_THEME.window_background,
                  WINDOW_THEME.noninteractive.radius, WINDOW_THEME.noninteractive.outline, card);
    clicked = show_unlock_form(form, m, card - margin * 2);
    ImGui::PopStyleVar();
  }
  return clicked || enter_pressed();
}

}  // namespace vovere::gui::screens
