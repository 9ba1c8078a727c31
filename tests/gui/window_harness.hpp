#pragma once
// Headless frames of the real toolkit with the production fonts and theme, without GL, on a
// fake clock. Input is given by probe label: clicks move the mouse to the widget's centre and
// press and release it over two frames; typing goes through the astral mapping; keys through
// io.KeysDown.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/ui/probe.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::testing {

class FakeClipboard final : public gui::ui::Clipboard {
 public:
  std::string get() override { return text; }
  void set(std::string_view t) override {
    text = std::string(t);
    ++sets;
  }
  std::string text;
  int sets = 0;
};

class WindowHarness {
 public:
  struct Options {
    ImVec2 size{1200, 800};
    bool vertex_offsets = true;
    bool emoji = true;  // the system's colour emoji face
    float scale = 1.0f;
  };
  WindowHarness();
  explicit WindowHarness(Options options);
  ~WindowHarness();
  WindowHarness(const WindowHarness&) = delete;
  WindowHarness& operator=(const WindowHarness&) = delete;

  // What each frame draws.
  void set_draw(std::function<void()> draw) { draw_ = std::move(draw); }
  // Runs one frame; returns what the probe saw.
  const gui::ui::ProbeFrame& frame();
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  const gui::ui::ProbeFrame& last() const;

  // Clicks the widget whose text (or id) is `label` in the last frame: two frames. False when
  // no such widget was drawn.
  bool click(std::string_view label, std::string_view kind = {});
  bool click_at(ImVec2 point);
  // Presses at `from`, moves to `to` over a few frames, releases.
  void drag(ImVec2 from, ImVec2 to, int steps = 4);
  // Queues characters for the next frame, through the mapping.
  void type(std::string_view utf8);
  // Presses and releases a key (a KeyMap entry) over two frames.
  void press(ImGuiKey key);
  // Holds Ctrl while pressing `key`.
  void press_ctrl(ImGuiKey key);

  FakeClipboard clipboard;
  std::chrono::steady_clock::time_point now{};
  std::chrono::milliseconds frame_time{100};

 private:
  ImGuiContext* context_ = nullptr;
  std::function<void()> draw_;
  Options options_;
};

}  // namespace vovere::testing
