// The Settings window in headless frames: the tab row wrapping in a narrow window while the
// scroll area fills the rest, a tab click shown in the same frame, and the priority drag value.
#include <gtest/gtest.h>

#include "gui/screens/settings/priority_drag.hpp"
#include "gui/screens/settings/settings_window.hpp"
#include "settings_support.hpp"

namespace vovere::gui::testing {
namespace {

using screens::SettingsTab;

TEST(SettingsFrames, TheTabRowWrapsAndTheScrollAreaFillsTheRest) {
  Screen s;
  s.state->show_settings = true;
  s.frame();
  // Collects the tab entries by id prefix, in drawing order, so index 0 is the first tab and index
  // 7 the last.
  const auto tabs_of = [](const ui::ProbeFrame& f) {
    std::vector<const ui::ProbeWidget*> out;
    for (const auto* w : f.all("selectable"))
      if (w->id.starts_with("settings-tab-")) out.push_back(w);
    return out;
  };
  auto wide = tabs_of(s.frame());
  ASSERT_EQ(wide.size(), 8u);
  EXPECT_EQ(wide[0]->text, "Profile");
  EXPECT_EQ(wide[5]->text, "Desktop");
  EXPECT_TRUE(wide[0]->selected);
  EXPECT_EQ(wide[0]->rect.y0, wide[7]->rect.y0);  // one line at 760 points

  ImGui::SetWindowSize("Settings", ImVec2(320, 500));
  // The new size needs a frame to settle before the layout is measured.
  s.frame();
  const auto& narrow = s.frame();
  const auto tabs = tabs_of(narrow);
  ASSERT_EQ(tabs.size(), 8u);
  // The last tab sits lower than the first, so the row has wrapped.
  EXPECT_LT(tabs[0]->rect.y0, tabs[7]->rect.y0);
  const auto* window = narrow.area("Settings");
  const auto* content = narrow.area("settings-content");
  ASSERT_NE(window, nullptr);
  ASSERT_NE(content, nullptr);
  EXPECT_GT(content->rect.y0, tabs[7]->rect.y1);
  // The scroll area ends at the window's bottom edge less its padding, give or take two points,
  // however many lines the tabs take.
  EXPECT_NEAR(content->rect.y1, window->rect.y1 - ImGui::GetStyle().WindowPadding.y, 2.0f);
  for (const auto* t : tabs) EXPECT_LE(t->rect.x1, window->rect.x1);
}

TEST(SettingsFrames, ATabClickShowsTheTabInTheSameFrameAndSurvivesClosing) {
  Screen s;
  s.state->show_settings = true;
  s.frame();
  const auto* relays = s.frame().find("Relays", "selectable");
  ASSERT_NE(relays, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  // Moving, pressing and releasing each get a frame of their own: ImGui has to see the hover
  // before the press, and the click counts on release.
  io.MousePos = ImVec2(relays->rect.cx(), relays->rect.cy());
  s.frame();
  io.MouseDown[0] = true;
  s.frame();
  io.MouseDown[0] = false;
  const auto& release = s.frame();
  EXPECT_EQ(s.state->settings_tab, static_cast<std::uint8_t>(SettingsTab::Relays));
  // The release frame already draws the new tab's content, so the choice must take effect before
  // the content is drawn.
  EXPECT_NE(release.find("Rendezvous & Relays", "label"), nullptr);
  s.state->show_settings = false;
  s.frame();
  s.state->show_settings = true;
  EXPECT_NE(s.frame().find("Rendezvous & Relays", "label"), nullptr);
}

// The drag value alone in a window.
class Drag : public ::testing::Test {
 protected:
  Drag() {
    // The callback runs every frame and overwrites result, so a test sees only what the latest
    // frame reported.
    h.set_draw([this] {
      ImGui::SetNextWindowPos(ImVec2(100, 100));
      ImGui::SetNextWindowSize(ImVec2(400, 200));
      ImGui::Begin("drag");
      result = screens::priority_drag("p", value);
      ImGui::End();
    });
    h.frames(2);
  }
  ImVec2 centre() {
    const auto* w = h.last().find_id("p");
    // Falls back to the window origin when the widget was not drawn, and a drag from there misses
    // it.
    return w ? ImVec2(w->rect.cx(), w->rect.cy()) : ImVec2(0, 0);
  }
  vovere::testing::WindowHarness h;
  std::uint16_t value = 100;
  screens::DragResult result;
};

TEST_F(Drag, PointsRightOrUpMoveIt) {
  const ImVec2 c = centre();
  // Four points make one step, so 40 points right take 100 to 110. With Shift the same way counts
  // a tenth, giving 111.
  h.drag(c, ImVec2(c.x + 40, c.y));
  EXPECT_EQ(value, 110);
  ImGui::GetIO().KeyShift = true;
  h.drag(c, ImVec2(c.x + 40, c.y));
  ImGui::GetIO().KeyShift = false;
  EXPECT_EQ(value, 111);
  h.drag(c, ImVec2(c.x, c.y - 40));
  EXPECT_EQ(value, 121);
  // Both axes add up: 12 left and 8 down are 20 points, or 5 steps, from 121 to 116.
  h.drag(c, ImVec2(c.x - 12, c.y + 8));
  EXPECT_EQ(value, 116);
  value = 995;
  h.frame();
  // 200 points would add 50 to 995, but the value stops at 1000. Each drag below then takes off
  // 75, and five of them leave 1000 - 375 = 625.
  h.drag(c, ImVec2(c.x + 200, c.y));
  EXPECT_EQ(value, 1000);
  h.drag(c, ImVec2(c.x - 300, c.y));
  h.drag(c, ImVec2(c.x - 300, c.y));
  h.drag(c, ImVec2(c.x - 300, c.y));
  h.drag(c, ImVec2(c.x - 300, c.y));
  h.drag(c, ImVec2(c.x - 300, c.y));
  EXPECT_EQ(value, 625);
}

TEST_F(Drag, AClickOpensTheTextEntry) {
  ASSERT_TRUE(h.click("p"));
  h.frame();
  // Selects the old number so that the typed one replaces it; 2000 is then cut to the maximum.
  h.press_ctrl(ImGuiKey_A);
  h.type("2000");
  h.frame();
  h.press(ImGuiKey_Enter);
  h.frame();
  EXPECT_EQ(value, 1000);

  value = 10;
  h.frame();
  ASSERT_TRUE(h.click("p"));
  h.frame();
  // Each arrow press is a quarter step, so four make 10 into 11. Were the fraction dropped after
  // each press, the value would never leave 10.
  for (int i = 0; i < 4; ++i) h.press(ImGuiKey_UpArrow);
  EXPECT_EQ(value, 11);
  h.press(ImGuiKey_DownArrow);
  EXPECT_EQ(value, 10);  // 10.75: the fraction is kept while the entry has the focus
  h.press(ImGuiKey_UpArrow);
  EXPECT_EQ(value, 11);
  h.press(ImGuiKey_Enter);
  h.frame();
  EXPECT_EQ(value, 11);
}

TEST_F(Drag, AStoredValueAboveTheRangeIsShownAndSavedAsTheMaximum) {
  value = 1500;
  const auto& f = h.frame();
  EXPECT_EQ(value, 1000);
  // The correction is reported as a finished edit without any input, so a caller that saves on
  // these flags stores the corrected value.
  EXPECT_TRUE(result.changed);
  EXPECT_TRUE(result.edit_ended);
  EXPECT_EQ(f.find_id("p")->text, "1000");
  h.frame();
  // The value is in range now, so it is not reported again on every frame.
  EXPECT_FALSE(result.changed);
}

}  // namespace
}  // namespace vovere::gui::testing
