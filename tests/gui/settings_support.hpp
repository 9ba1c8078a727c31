#pragma once
// The settings screens' fixture: a running state over a real node drawn by the window's real
// screens in headless frames (the sidebar's fixture), with the commands' helpers, and a second
// node made a member of the owner's hub through the owner's invite and its acceptance.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cmd_support.hpp"
#include "gui/screens/window_screens.hpp"
#include "gui/window/texture_host.hpp"
#include "sidebar_support.hpp"
#include "window_harness.hpp"

namespace vovere::gui::testing {

class Screen : public Cmd {
 public:
  explicit Screen(std::uint8_t seed = 1, std::size_t command_capacity = 256)
      : Cmd(command_capacity, 256, seed) {
    state->media = port;
    ui::ui().textures = &textures;
    harness.set_draw([this] {
      screens->panels(*state);
      screens->dialogs(*state);
    });
  }
  ~Screen() { ui::ui().textures = nullptr; }

  const ui::ProbeFrame& frame() { return harness.frame(); }
  void frames(int n) { harness.frames(n); }
  const ui::ProbeFrame& last() const { return harness.last(); }
  // Clicks, then draws one more frame so that the next click finds the widgets where the
  // click's effect put them.
  bool click(std::string_view label, std::string_view kind = {}) {
    if (!harness.click(label, kind)) return false;
    harness.frame();
    return true;
  }
  // Clicks the field `id`, selects its text and types `text` over it, then clicks away.
  void type_into(std::string_view id, std::string_view text) {
    ASSERT_TRUE(click(id)) << id;
    harness.press_ctrl(ImGuiKey_A);
    harness.press(ImGuiKey_Delete);
    harness.type(text);
    frame();
    frame();
  }
  std::string field_text(std::string_view id) {
    const auto* w = last().find_id(id);
    return w ? w->text : std::string("<no field>");
  }

  std::shared_ptr<TilePort> port = std::make_shared<TilePort>();
  RecordingTextureHost textures;
  vovere::testing::WindowHarness harness;
  std::unique_ptr<Screens> screens = screens::make_window_screens();
};

// The member (seed 2) joins the owner's hub, and its state selects the hub.
inline void add_member(Cmd& owner, Cmd& member, const core::HubId& hub,
                       std::uint8_t invite_byte = 0x77) {
  join_as_member(owner, member, hub, invite_byte);
}

inline std::string hex(const core::Id32& id) {
  return core::to_hex(id);
}

}  // namespace vovere::gui::testing
