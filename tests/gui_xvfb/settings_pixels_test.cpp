// The settings screens under Xvfb, checked by the pixels of screenshots. In the program's own
// window: the Settings window's fill and its tab row wrapping once the window is dragged
// narrow, and the red of "Delete Channel". In a real GLFW window on OpenGL 3 drawing the
// window's screens over a GUI state that the program does not easily reach: the red of the
// recorded device errors and the Media tab's green, amber and red statuses.
#include <gtest/gtest.h>

#include "gl_window.hpp"
#include "gui/screens/devices/devices.hpp"
#include "gui/screens/settings/settings_window.hpp"
#include "gui/screens/window_screens.hpp"
#include "gui/state_support.hpp"
#include "xvfb_runner.hpp"

namespace vovere::testing {
namespace {

using gui::GuiState;
using gui::testing::filled;

constexpr Pixel kWindowFill{43, 45, 49};
constexpr Pixel kRed{237, 66, 69};
constexpr Pixel kGreen{87, 242, 135};
constexpr Pixel kAmber{250, 166, 26};

Pixel from_code(std::uint32_t rgb) {
  return {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
          static_cast<int>(rgb & 0xFF)};
}

class SettingsPixels : public ScreensWindowTest<gui::testing::RecordingMediaPort> {
 protected:
  SettingsPixels() : ScreensWindowTest({"Xvfb", "import"}) {}
  const gui::ui::ProbeWidget* label(const gui::ui::ProbeFrame& f, const std::string& text) {
    const auto* w = f.find(text, "label");
    EXPECT_NE(w, nullptr) << text;
    return w;
  }
};

std::vector<const gui::ui::ProbeWidget*> tabs_of(const gui::ui::ProbeFrame& f) {
  std::vector<const gui::ui::ProbeWidget*> out;
  for (const auto* w : f.all("selectable"))
    if (w->id.starts_with("settings-tab-")) out.push_back(w);
  return out;
}

TEST_F(SettingsPixels, RecordedDeviceErrorsAreRedLines) {
  auto& s = state();
  gui::screens::apply_device_listing(
      s,
      media::MediaDeviceLists{std::unexpected(std::string("no sound server")),
                              std::unexpected(std::string("no video devices"))},
      true);
  ASSERT_EQ(s.media_errors.size(), 2u);
  s.show_settings = true;
  s.settings_tab = static_cast<std::uint8_t>(gui::screens::SettingsTab::Devices);
  window_->frames(4, draw_);
  const auto frame = window_->probe();
  const Screenshot sh = shot("devices-errors");
  for (const char* text :
       {"Audio inventory error: no sound server", "Camera inventory error: no video devices"}) {
    SCOPED_TRACE(text);
    const auto* line = label(frame, text);
    ASSERT_NE(line, nullptr);
    EXPECT_GT(count_pixels(sh, *line, kRed), 0);
  }
  const auto* caption = label(frame, "Microphone");
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(count_pixels(sh, *caption, kRed), 0);
}

TEST_F(SettingsPixels, MediaTabStatusesInGreenAmberAndRed) {
  auto& s = state();
  // A hub call whose one participant is reached through a relay; capture runs, playback not.
  s.call_target = gui::VoiceTarget::hub_channel(filled(1), filled(2));
  gui::PeerListEntry bob;
  bob.display_name = "bob";
  bob.peer_id = filled(0xb0);
  bob.route = gui::PeerRoute::Relay;
  s.peer_list = {bob};
  s.voice_participants[bob.peer_id] = gui::VoiceParticipant{};
  gui::AudioEngineState engine;
  engine.started = true;
  engine.capture = true;
  engine.capture_device = "vovere_mic_a";
  engine.playback_error = "device busy";
  s.audio_engine = engine;
  s.show_diagnostics = true;
  s.diagnostics_tab = 4;
  window_->frames(4, draw_);
  const auto frame = window_->probe();
  const Screenshot sh = shot("media-tab");
  struct Case {
    const char* text;
    Pixel colour;
  };
  const Case cases[] = {
      {"Route: Relay-only route active", kAmber},
      {"Audio capture: Live (vovere_mic_a)", kGreen},
      {"Audio playback: Unavailable (device busy)", kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto* line = label(frame, c.text);
    ASSERT_NE(line, nullptr);
    EXPECT_GT(count_pixels(sh, *line, c.colour), 0);
    for (const auto& other : cases)
      if (other.text != c.text) {
        EXPECT_EQ(count_pixels(sh, *line, other.colour), 0) << other.text;
      }
  }
}

// The program itself after its first run: "User Settings" opens the Settings window in its
// fill, whose tab row wraps once the window's corner is dragged narrow; a new hub's "Channel
// Settings" shows "Delete Channel" in red.
class SettingsProgram : public ProgramWindowTest {};

TEST_F(SettingsProgram, SettingsWindowAndChannelSettingsInTheProgramsWindow) {
  ProgramCopy program(dir_.path / "a", xvfb_->display());
  program.start();
  ASSERT_NO_FATAL_FAILURE(first_run(program, "Ann"));
  ASSERT_TRUE(program.wait_probe(
      [](const auto& f) { return f.phase == "running" && f.find("User Settings") != nullptr; },
      180s))
      << program.log_text();

  ASSERT_TRUE(program.click_until("User Settings", [](const auto& f) {
    return f.area("Settings") != nullptr && tabs_of(f).size() == 8;
  }));
  const auto wide = program.wait_probe([](const auto& f) { return tabs_of(f).size() == 8; });
  ASSERT_TRUE(wide);
  const auto* window = wide->area("Settings");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(tabs_of(*wide)[0]->rect.y0, tabs_of(*wide)[7]->rect.y0);
  const auto sh = program.screenshot("program-settings");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->at(static_cast<int>(window->rect.x0) + 12, static_cast<int>(window->rect.y1) - 12),
            kWindowFill);
  EXPECT_EQ(sh->at(static_cast<int>(window->rect.cx()), static_cast<int>(window->rect.y1) - 40),
            kWindowFill);

  program.drag(window->rect.x1 - 3, window->rect.y1 - 3, window->rect.x0 + 330,
               window->rect.y1 - 3);
  const auto narrow = program.wait_probe([](const auto& f) {
    const auto* a = f.area("Settings");
    return a != nullptr && a->rect.width() < 360 && tabs_of(f).size() == 8;
  });
  ASSERT_TRUE(narrow) << "the drag did not resize the window";
  const auto* resized = narrow->area("Settings");
  const auto tabs = tabs_of(*narrow);
  EXPECT_LT(tabs[0]->rect.y1, tabs[7]->rect.y0 + 1);
  const auto ns = program.screenshot("program-settings-narrow");
  ASSERT_TRUE(ns);
  for (const auto* t : tabs) {
    SCOPED_TRACE(t->text);
    EXPECT_LE(t->rect.x1, resized->rect.x1);
    EXPECT_GT(count_pixels(*ns, *t, from_code(t->colour)), 0);
  }
  EXPECT_EQ(
      ns->at(static_cast<int>(resized->rect.x0) + 12, static_cast<int>(resized->rect.y1) - 12),
      kWindowFill);

  ASSERT_TRUE(create_hub(program, "Team")) << program.log_text();
  ASSERT_TRUE(program.click_until("Channel Settings", [](const auto& f) {
    return f.area("Channel Settings") != nullptr && f.find("Delete Channel", "button") != nullptr;
  }));
  const auto channel = program.wait_probe(
      [](const auto& f) { return f.find("Delete Channel", "button") != nullptr; });
  ASSERT_TRUE(channel);
  const auto cs = program.screenshot("program-channel-settings");
  ASSERT_TRUE(cs);
  EXPECT_GT(count_pixels(*cs, *channel->find("Delete Channel", "button"), kRed), 0);
  EXPECT_EQ(count_pixels(*cs, *channel->find("Rename", "button"), kRed), 0);
  ASSERT_EQ(program.close(120s), 0) << program.output();
}

}  // namespace
}  // namespace vovere::testing
