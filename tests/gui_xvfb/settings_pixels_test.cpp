// The Settings, Channel Settings and diagnostics screens in a real GLFW window on OpenGL 3
// under Xvfb, drawn by the window's screens over a GUI state, checked by the pixels of
// screenshots: the Settings window's fill and its tab row wrapping once the window is dragged
// narrow, the red of "Delete Channel" and of the device error lines, and the Media tab's
// green, amber and red statuses.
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
using gui::testing::StateFixture;

constexpr Pixel kWindowFill{43, 45, 49};
constexpr Pixel kRed{237, 66, 69};
constexpr Pixel kGreen{87, 242, 135};
constexpr Pixel kAmber{250, 166, 26};

Pixel from_code(std::uint32_t rgb) {
  return {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
          static_cast<int>(rgb & 0xFF)};
}

class SettingsPixels : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "import", "xdotool"}) {
      if (!tool_exists(tool)) {
        if (std::getenv("CI") != nullptr) FAIL() << "missing: " << tool;
        GTEST_SKIP() << "missing: " << tool;
      }
    }
    xvfb_ = shared_display();
    ASSERT_NE(xvfb_, nullptr);
    gui::ui::Probe::get().set_enabled(true);
    window_.emplace(xvfb_->display());
    ASSERT_TRUE(window_->ok());
    state().media = port_;
    draw_ = [this] {
      screens_->panels(state());
      screens_->dialogs(state());
    };
  }
  void TearDown() override {
    window_.reset();
    gui::ui::Probe::get().set_enabled(false);
  }
  GuiState& state() { return *fixture_.state; }
  Screenshot shot(const std::string& name) {
    auto s = Screenshot::take(xvfb_->display(), dir_.path / (name + ".png"));
    EXPECT_TRUE(s);
    std::error_code ec;
    fs::create_directories(SCREENSHOT_DIR, ec);
    fs::copy_file(dir_.path / (name + ".png"), fs::path(SCREENSHOT_DIR) / (name + ".png"),
                  fs::copy_options::overwrite_existing, ec);
    return s ? *s : Screenshot();
  }
  // How many pixels of the widget's rectangle have exactly `want` (text strokes are exact
  // where a glyph covers a pixel whole).
  static int count(const Screenshot& s, const gui::ui::ProbeWidget& w, Pixel want) {
    int n = 0;
    for (int y = static_cast<int>(w.rect.y0); y < static_cast<int>(w.rect.y1); ++y)
      for (int x = static_cast<int>(w.rect.x0); x < static_cast<int>(w.rect.x1); ++x)
        n += s.at(x, y) == want ? 1 : 0;
    return n;
  }
  const gui::ui::ProbeWidget* label(const gui::ui::ProbeFrame& f, const std::string& text) {
    const auto* w = f.find(text, "label");
    EXPECT_NE(w, nullptr) << text;
    return w;
  }

  TempDir dir_;
  Xvfb* xvfb_ = nullptr;
  std::optional<GlWindow> window_;
  StateFixture fixture_;
  std::shared_ptr<gui::testing::RecordingMediaPort> port_ =
      std::make_shared<gui::testing::RecordingMediaPort>();
  std::unique_ptr<gui::Screens> screens_ = gui::screens::make_window_screens();
  std::function<void()> draw_;
};

std::vector<const gui::ui::ProbeWidget*> tabs_of(const gui::ui::ProbeFrame& f) {
  std::vector<const gui::ui::ProbeWidget*> out;
  for (const auto* w : f.all("selectable"))
    if (w->id.starts_with("settings-tab-")) out.push_back(w);
  return out;
}

TEST_F(SettingsPixels, TheSettingsWindowFillAndItsTabRowWrappingWhenDraggedNarrow) {
  state().show_settings = true;
  window_->frames(4, draw_);
  const auto wide = window_->probe();
  const auto* window = wide.area("Settings");
  ASSERT_NE(window, nullptr);
  const auto wide_tabs = tabs_of(wide);
  ASSERT_EQ(wide_tabs.size(), 8u);
  EXPECT_EQ(wide_tabs[0]->rect.y0, wide_tabs[7]->rect.y0);
  const Screenshot sh = shot("settings-wide");
  // Below the Profile tab's rows, and in the margin left of the tab row.
  EXPECT_EQ(sh.at(static_cast<int>(window->rect.x0) + 12, static_cast<int>(window->rect.y1) - 12),
            kWindowFill);
  EXPECT_EQ(sh.at(static_cast<int>(window->rect.cx()), static_cast<int>(window->rect.y1) - 40),
            kWindowFill);
  EXPECT_EQ(
      sh.at(static_cast<int>(wide_tabs[0]->rect.x0) - 3, static_cast<int>(wide_tabs[0]->rect.cy())),
      kWindowFill);

  // The lower right corner dragged left: the window is resized by the toolkit's own grip.
  const float right = window->rect.x0 + 330;
  window_->drag(xvfb_->display(), ImVec2(window->rect.x1 - 3, window->rect.y1 - 3),
                ImVec2(right, window->rect.y1 - 3), draw_);
  window_->frames(2, draw_);
  const auto narrow = window_->probe();
  const auto* resized = narrow.area("Settings");
  ASSERT_NE(resized, nullptr);
  ASSERT_LT(resized->rect.width(), 360.0f) << "the drag did not resize the window";
  const auto tabs = tabs_of(narrow);
  ASSERT_EQ(tabs.size(), 8u);
  EXPECT_LT(tabs[0]->rect.y1, tabs[7]->rect.y0 + 1);  // a later line
  const auto* content = narrow.area("settings-content");
  ASSERT_NE(content, nullptr);
  EXPECT_GT(content->rect.y0, tabs[7]->rect.y1);
  const Screenshot ns = shot("settings-narrow");
  for (const auto* t : tabs) {
    SCOPED_TRACE(t->text);
    EXPECT_LE(t->rect.x1, resized->rect.x1);
    // Each label is drawn in its colour inside the narrowed window.
    EXPECT_GT(count(ns, *t, from_code(t->colour)), 0);
  }
  EXPECT_GT(count(ns, *tabs[0], Pixel{88, 101, 242}), 0);  // the selected tab's fill
  // Right of the narrowed window is no longer its fill.
  EXPECT_NE(ns.at(static_cast<int>(resized->rect.x1) + 20, static_cast<int>(tabs[0]->rect.cy())),
            kWindowFill);
  EXPECT_EQ(ns.at(static_cast<int>(resized->rect.x0) + 12, static_cast<int>(resized->rect.y1) - 12),
            kWindowFill);
}

TEST_F(SettingsPixels, DeleteChannelIsRed) {
  auto& s = state();
  gui::HubListEntry hub;
  hub.name = "Team";
  hub.hub_id = filled(1);
  gui::ChannelListEntry general;
  general.name = "general";
  general.channel_id = filled(2);
  hub.channels = {general};
  s.hub_list = {hub};
  s.selected_hub = 0;
  s.selected_channel = 0;
  s.show_channel_settings = true;
  window_->frames(4, draw_);
  const auto frame = window_->probe();
  const Screenshot sh = shot("channel-settings");
  ASSERT_NE(frame.area("Channel Settings"), nullptr);
  const auto* button = frame.find("Delete Channel", "button");
  ASSERT_NE(button, nullptr);
  EXPECT_GT(count(sh, *button, kRed), 0);
  const auto* rename = frame.find("Rename", "button");
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(count(sh, *rename, kRed), 0);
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
    EXPECT_GT(count(sh, *line, kRed), 0);
  }
  const auto* caption = label(frame, "Microphone");
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(count(sh, *caption, kRed), 0);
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
    EXPECT_GT(count(sh, *line, c.colour), 0);
    for (const auto& other : cases)
      if (other.text != c.text) EXPECT_EQ(count(sh, *line, other.colour), 0) << other.text;
  }
}

}  // namespace
}  // namespace vovere::testing
