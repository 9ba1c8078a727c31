#pragma once
// A toolkit context with the program's fonts, sized like the window, without a renderer: the
// GUI benchmarks' frames.
#include <chrono>
#include <utility>

#include <imgui.h>

#include "gui/ui/toolkit.hpp"

namespace vovere::bench {

struct Headless {
  ImGuiContext* context;
  explicit Headless(float delta_time) {
    context = gui::ui::create_toolkit_context(1.0f, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1200, 800);
    io.DeltaTime = delta_time;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~Headless() { ImGui::DestroyContext(context); }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;
  template <typename F>
  void frame(F&& draw) {
    ImGui::SetCurrentContext(context);
    ImGui::NewFrame();
    gui::ui::begin_ui_frame();
    draw();
    ImGui::Render();
    gui::ui::end_ui_frame(std::chrono::steady_clock::now());
  }
  // The frame's duration in microseconds.
  template <typename F>
  double timed_frame(F&& draw) {
    const auto start = std::chrono::steady_clock::now();
    frame(std::forward<F>(draw));
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
  }
};

}  // namespace vovere::bench
