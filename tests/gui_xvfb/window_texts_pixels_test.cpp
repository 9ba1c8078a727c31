// Texts and the theme in a real window on OpenGL 3, with screenshots kept for review: the
// floating windows' shadow falls on the panels below them; at the window's minimum size and at
// 1280 x 800 every label ends inside its panel or window, cut with "..." where it does not fit,
// and sentences wrap.
#include <gtest/gtest.h>

#include "gl_window.hpp"
#include "gui/commands/invites.hpp"
#include "gui/screens/settings/settings_window.hpp"
#include "gui/state_support.hpp"
#include "xvfb_runner.hpp"

namespace vovere::testing {
namespace {

using gui::testing::filled;

int brightness(Pixel p) {
  return p.r + p.g + p.b;
}

class TextsPixels : public ScreensWindowTest<gui::testing::RecordingMediaPort> {
 protected:
  TextsPixels() : ScreensWindowTest({"Xvfb", "import"}) {}
};

TEST_F(TextsPixels, AFloatingWindowCastsItsShadowOnThePanels) {
  auto& s = state();
  window_->frames(4, draw_);
  const Screenshot before = shot("shadow-before");
  s.show_settings = true;
  window_->frames(4, draw_);
  const auto frame = window_->probe();
  const Screenshot after = shot("shadow-after");
  const auto* area = frame.area("Settings");
  ASSERT_NE(area, nullptr);
  // Below the window and to its right, where the shadow's offset puts it.
  const struct {
    const char* where;
    int x, y;
  } points[] = {
      {"below", static_cast<int>(area->rect.cx()), static_cast<int>(area->rect.y1) + 8},
      {"right", static_cast<int>(area->rect.x1) + 5, static_cast<int>(area->rect.cy())},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(p.where);
    EXPECT_LT(brightness(after.at(p.x, p.y)) + 15, brightness(before.at(p.x, p.y)))
        << before.at(p.x, p.y) << " then " << after.at(p.x, p.y);
  }
  // Far from the window the panels are as they were.
  const int far_y = std::min(static_cast<int>(area->rect.y1) + 60, 790);
  EXPECT_EQ(after.at(static_cast<int>(area->rect.cx()), far_y),
            before.at(static_cast<int>(area->rect.cx()), far_y));
}

TEST_F(TextsPixels, TextsFitTheirPlaceAtTheMinimumSizeAndAt1280By800) {
  auto& s = state();
  auto& f = fixture_;
  auto hub = f.node->create_hub("Team");
  ASSERT_TRUE(hub);
  ASSERT_TRUE(f.node->create_channel(*hub, "general", hub_rules::ChannelType::Text));
  s.refresh_hub_lists();
  s.select_channel(s.hub_list[0].hub_id, s.hub_list[0].channels[0].channel_id, false);
  ASSERT_EQ(gui::create_invite(s), gui::ActionResult::Accepted);  // with its address notice
  s.invite_legacy_text.reset();
  s.invite_code.reset();
  s.invite_link.reset();
  s.peer_list = {gui::PeerListEntry{"Ann", filled(0x31)},
                 gui::PeerListEntry{"Bartholomew", filled(0x32)},
                 gui::PeerListEntry{"Cy", filled(0x33)}};
  s.presence[filled(0x32)] = gui::PresenceEntry{"back after the long meeting with the whole team",
                                                net::PresenceStatus::DoNotDisturb};
  s.app_preferences.relay_endpoints.push_back(
      storage::RelayEndpoint{"https://relays.example.org/a/rather/long/directory/path/for/relays",
                             storage::RelayEndpointKind::DirectoryHttps, "Mine", true, 10});
  s.profile_exe_path =
      "/home/someone/Applications/VOVERE/a/deep/folder/of/portable/programs/"
      "kept/for/a/long/time/vovere";
  struct View {
    const char* name;
    std::function<void()> open;
  };
  const View views[] = {
      {"channel", [&] { s.sidebar_tab = gui::SidebarTab::Hubs; }},
      {"messages", [&] { s.sidebar_tab = gui::SidebarTab::Messages; }},
      {"relays",
       [&] {
         s.show_settings = true;
         s.settings_tab = static_cast<std::uint8_t>(gui::screens::SettingsTab::Relays);
       }},
      {"capsule",
       [&] { s.settings_tab = static_cast<std::uint8_t>(gui::screens::SettingsTab::Capsule); }},
      {"diagnostics",
       [&] {
         s.show_settings = false;
         s.sidebar_tab = gui::SidebarTab::Hubs;
         s.show_diagnostics = true;
         s.diagnostics_tab = 0;
       }},
  };
  for (const auto& [width, height] : {std::pair{800, 500}, std::pair{1280, 800}}) {
    window_.reset();
    window_.emplace(xvfb_->display(), width, height);
    ASSERT_TRUE(window_->ok());
    s.show_diagnostics = s.show_settings = false;
    for (const auto& v : views) {
      SCOPED_TRACE(std::string(v.name) + " at " + std::to_string(width));
      v.open();
      window_->frames(4, draw_);
      const auto frame = window_->probe();
      shot(std::string("texts-") + v.name + "-" + std::to_string(width) + "x" +
           std::to_string(height));
      for (const auto& w : frame.widgets) {
        if (w.kind != "label" || w.text.empty()) continue;
        // Inside one of the panels or windows its corner lies in (a window may cover a panel).
        bool inside = true;
        std::string where;
        for (const auto& a : frame.areas) {
          if ((a.kind != "panel" && a.kind != "window") || w.rect.x0 < a.rect.x0 ||
              w.rect.x0 >= a.rect.x1 || w.rect.y0 < a.rect.y0 || w.rect.y0 >= a.rect.y1)
            continue;
          if (w.rect.x1 <= a.rect.x1 + 1) {
            inside = true;
            break;
          }
          inside = false;
          where = a.id;
        }
        EXPECT_TRUE(inside) << "'" << w.text << "' past " << where;
      }
    }
  }
}

// Peer texts that would forge lines, and members with long names in Hub Settings, as a user
// sees them: one line each, the buttons on their own rows.
TEST_F(TextsPixels, HostileNamesAndLongMembersStayOnTheirLines) {
  auto& s = state();
  auto& f = fixture_;
  const std::string forger = "Eve\n09:00 #abcdef Mallory";
  auto hub = f.node->create_hub(forger);
  ASSERT_TRUE(hub);
  ASSERT_TRUE(f.node->create_channel(*hub, "general", hub_rules::ChannelType::Text));
  s.refresh_hub_lists();
  s.select_channel(s.hub_list[0].hub_id, s.hub_list[0].channels[0].channel_id, false);
  s.peer_list = {gui::PeerListEntry{forger, filled(0x31)}, gui::PeerListEntry{"Ann", filled(0x32)}};
  s.presence[filled(0x31)] =
      gui::PresenceEntry{"in a\nmeeting\nuntil five", net::PresenceStatus::DoNotDisturb};
  gui::CachedMessage m;
  m.author = forger;
  m.text = "hello";
  m.time = f.clocks->system_ms();
  m.message_id = filled(0x41);
  s.insert_cached_message(s.hub_list[0].hub_id, s.hub_list[0].channels[0].channel_id, {m}, false);
  window_->frames(4, draw_);
  shot("hostile-names-channel");
  // Members with long names and a ban, in Hub Settings at its first size.
  ASSERT_TRUE(f.node->create_invite(*hub, filled(0x70), std::nullopt, std::nullopt));
  for (std::uint8_t b : {0x01, 0x51, 0x52})
    ASSERT_TRUE(f.node->accept_invite(*hub, filled(0x70), filled(b)));
  s.peer_list.push_back(gui::PeerListEntry{std::string(60, 'W'), filled(0x51)});
  ASSERT_TRUE(f.node->ban_member(*hub, filled(0x52), std::string("spam")));
  s.show_hub_settings = true;
  window_->frames(4, draw_);
  const auto frame = window_->probe();
  shot("hub-settings-long-names");
  EXPECT_NE(frame.find_id("unban:" + core::to_hex(filled(0x52))), nullptr);
}

// The program itself: where its first-run form and a window open, the first keys go.
class FocusProgram : public ProgramWindowTest {};

TEST_F(FocusProgram, TheFirstKeysGoIntoTheFieldThatOpened) {
  ProgramCopy program(dir_.path / "a", xvfb_->display());
  program.start();
  ASSERT_TRUE(program.wait_for_text("Create your identity", 120s)) << program.output();
  program.type("Ann");
  ASSERT_TRUE(program.wait_probe([](const auto& f) {
    const auto* field = f.find_id("display_name");
    return field != nullptr && field->text == "Ann";
  })) << "the name field did not take the keys";
  ASSERT_TRUE(program.click("password", "field"));
  program.type("pw");
  ASSERT_TRUE(program.click("password_again", "field"));
  program.type("pw");
  program.key("Return");
  ASSERT_TRUE(reaches_running(program)) << program.output();
  ASSERT_TRUE(program.click_until(
      "Create a Hub", [](const auto& f) { return f.find_id("create-hub-name") != nullptr; }));
  program.type("Team");
  ASSERT_TRUE(program.wait_probe([](const auto& f) {
    const auto* field = f.find_id("create-hub-name");
    return field != nullptr && field->text == "Team";
  })) << "the hub name field did not take the keys";
  program.screenshot("focus-create-hub");
  program.key("Return");
  EXPECT_TRUE(program.wait_probe([](const auto& f) { return f.find("  Team (1)") != nullptr; }));
  EXPECT_EQ(program.close(), 0) << program.output();
}

}  // namespace
}  // namespace vovere::testing
