// The render step over the real screens in headless frames: a frame equal to the last one
// shown submits nothing, and each kind of change (input, a change of state, the pointer over
// a button, an event that brings a message, a texture made or uploaded, a resize, another
// framebuffer) submits the frame, after which the frames are the same again.
#include "gui/window/frame_present.hpp"

#include <gtest/gtest.h>

#include "gui/screens/window_screens.hpp"
#include "gui/window/texture_host.hpp"
#include "state_support.hpp"
#include "window_harness.hpp"

namespace vovere::gui {
namespace {

using testing::filled;
using testing::StateFixture;

CachedMessage message(std::uint8_t id, std::string text) {
  CachedMessage m;
  m.author = "Ann";
  m.text = std::move(text);
  m.time = 1'700'000'000'000ULL + id;
  m.message_id = filled(id);
  return m;
}

// The running window's panels over a channel with messages, and a picture drawn from a
// texture, presented as the window does it into a framebuffer of `fb` pixels.
struct Presenting {
  StateFixture f;
  vovere::testing::WindowHarness harness;
  RecordingTextureHost textures;
  std::unique_ptr<Screens> screens = screens::make_window_screens();
  TextureHandle picture;
  HubId hub{};
  ChannelId channel{};
  int submits = 0;
  int fb_w = 1200, fb_h = 800;
  FrameCauses causes;
  FramePresenter presenter{[this](ImDrawData&, int, int) { ++submits; }, &textures};

  Presenting() {
    ui::ui().textures = &textures;
    hub = *f.node->create_hub("Team");
    channel = f.node->create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
    f.state->refresh_hub_lists();
    f.state->select_channel(hub, channel, false);
    // The composer without the focus: a blinking cursor is a change of its own.
    f.state->focus_composer = false;
    f.clear_commands();
    std::vector<CachedMessage> messages;
    for (std::uint8_t i = 1; i <= 40; ++i)
      messages.push_back(message(i, "line " + std::to_string(i)));
    f.state->insert_cached_message(hub, channel, std::move(messages), true);
    picture = *textures.create(2, 2, std::vector<std::uint8_t>(16, 90));
    harness.set_draw([this] {
      GuiState& state = *f.state;
      state.pump_node_events();
      screens->panels(state);
      screens->dialogs(state);
      ImGui::SetNextWindowPos(ImVec2(500, 300));
      ImGui::Begin("picture", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::Image(textures.imgui_id(picture), ImVec2(64, 64));
      ImGui::End();
    });
  }
  ~Presenting() { ui::ui().textures = nullptr; }

  // One frame; true when it was submitted. As the application does, a frame that changed the
  // state (an event applied) says so.
  bool frame() {
    const std::uint64_t stamp = f.state->change_stamp();
    harness.frame();
    if (f.state->change_stamp() != stamp) causes.changed = true;
    return presenter.present(*ImGui::GetDrawData(), fb_w, fb_h, std::exchange(causes, {}));
  }
  // Frames until two in a row are the same (the scroll to the end and the first layout
  // settle); then `n` more, which must submit nothing.
  int settled_submits(int n) {
    for (int i = 0; i < 10; ++i) frame();
    const int before = submits;
    for (int i = 0; i < n; ++i) frame();
    return submits - before;
  }
};

TEST(FramePresent, AnUnchangedFrameSubmitsNothing) {
  Presenting p;
  EXPECT_TRUE(p.frame());  // the first frame is always shown
  EXPECT_EQ(p.settled_submits(20), 0);
  EXPECT_GT(p.presenter.skipped(), 20u);
}

TEST(FramePresent, EachKindOfChangeSubmitsTheFrameOnce) {
  struct Case {
    const char* name;
    std::function<void(Presenting&)> change;
  } cases[] = {
      // A key with nothing to show for it is input all the same.
      {"input", [](Presenting& p) { p.causes.input = true; }},
      {"a change of state", [](Presenting& p) { p.causes.changed = true; }},
      {"the pointer over a button",
       [](Presenting& p) {
         const auto* button = p.harness.last().find("Create a Hub", "button");
         ASSERT_NE(button, nullptr);
         ImGui::GetIO().MousePos = ImVec2(button->rect.cx(), button->rect.cy());
       }},
      {"an event bringing a message",
       [](Presenting& p) {
         p.f.send(NodeEvent(NodeEvent::ChannelMessage{p.hub, p.channel, filled(200), "Bob",
                                                      "arrived while idle", 1'700'000'001'000ULL,
                                                      filled(0xB0)}));
       }},
      {"a texture upload in place",
       [](Presenting& p) {
         ASSERT_TRUE(p.textures.update(p.picture, 2, 2, std::vector<std::uint8_t>(16, 200)));
       }},
      {"a texture made", [](Presenting& p) { (void)p.textures.create(1, 1, core::Bytes(4, 1)); }},
      {"a resize", [](Presenting&) { ImGui::GetIO().DisplaySize = ImVec2(1100, 760); }},
      {"a framebuffer of another scale",
       [](Presenting& p) {
         p.fb_w *= 2;
         p.fb_h *= 2;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Presenting p;
    ASSERT_EQ(p.settled_submits(3), 0);
    c.change(p);
    EXPECT_TRUE(p.frame());
    // Shown once: the frames after it are the same again.
    EXPECT_EQ(p.settled_submits(5), 0);
  }
}

TEST(FramePresent, AFrameAfterInvalidateIsShownAndADifferentOneAfterASkip) {
  Presenting p;
  ASSERT_EQ(p.settled_submits(3), 0);
  p.presenter.invalidate();  // the font texture was made anew
  EXPECT_TRUE(p.frame());
  EXPECT_FALSE(p.frame());
  // The comparison is against the last frame shown, not the last one skipped.
  p.f.state->insert_cached_message(p.hub, p.channel, {message(201, "one more")}, true);
  EXPECT_TRUE(p.frame());
}

}  // namespace
}  // namespace vovere::gui
