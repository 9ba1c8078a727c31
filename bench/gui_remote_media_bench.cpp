// The remote media block under Xvfb on OpenGL 3: eight 320 x 240 camera streams and one
// 1280 x 720 screen share, each with a fresh picture every frame, drawn by
// draw_remote_screen_shares (header, screen tile, camera row) with glFinish at the frame's end;
// beside the floor, the same texture uploads and an empty toolkit frame. The two take turns.
#include <chrono>
#include <memory>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "gui/screens/video_tiles/video_tiles.hpp"
#include "gui/state_support.hpp"
#include "gui/ui/toolkit.hpp"
#include "gui/ui/widgets.hpp"
#include "gui/window/texture_host.hpp"
#include "media/remote_video.hpp"
#include "media/video_xvfb.hpp"

namespace {

using namespace vovere;
using namespace vovere::gui;
using Clock = std::chrono::steady_clock;

// Started at the first call and kept until the process ends, so repetitions share one display
// server.
vovere::media::testing::Xvfb& server() {
  static vovere::media::testing::Xvfb xvfb;
  return xvfb;
}

class VideoPort : public gui::testing::RecordingMediaPort {
 public:
  media::RemoteVideo* remote_video() override { return &video; }
  media::RemoteVideo video{[](const PeerId&) { return std::optional<std::string>(); }};
};

// A flat picture with the shade in all four bytes of a pixel, alpha included: 320 x 240 x 4 is
// 307,200 bytes. The cast comes first so that the product is not formed in 32 bits.
media::RgbaPicture picture(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  media::RgbaPicture p;
  p.width = w;
  p.height = h;
  p.pixels.assign(static_cast<std::size_t>(w) * h * 4, shade);
  return p;
}

// A GL 3.2 core window with the toolkit and the window's texture host.
struct Window {
  GLFWwindow* window = nullptr;
  ImGuiContext* context = nullptr;
  std::optional<GlTextureHost> textures;
  bool ok = false;

  // DISPLAY is set before glfwInit, which connects to the display. An early return leaves ok
  // false, so the caller must check it before drawing.
  Window() {
    ::setenv("DISPLAY", server().display().c_str(), 1);
    if (glfwInit() != GLFW_TRUE) return;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    window = glfwCreateWindow(1600, 1000, "media", nullptr, nullptr);
    if (window == nullptr) return;
    glfwMakeContextCurrent(window);
    // No wait for the display's refresh, which would otherwise hide the cost of a frame.
    glfwSwapInterval(0);
    context = ui::create_toolkit_context(1.0f, nullptr);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ok = ImGui_ImplOpenGL3_Init("#version 150");
    textures.emplace();
    ui::ui().textures = &*textures;
  }
  // Undoes the set-up while the GL context still exists: the shared toolkit pointer to this
  // object's host is cleared first, then the host, the backends, the toolkit context and the
  // window follow. Without a window none of these were set up.
  ~Window() {
    if (window == nullptr) return;
    ui::ui().textures = nullptr;
    textures->invalidate();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context);
    glfwDestroyWindow(window);
  }

  template <typename F>
  void frame(F&& draw) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ui::begin_ui_frame();
    draw();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // Waits until GL has carried out the uploads and drawing, so their cost falls in the frame
    // that caused it and not in the other side's turn.
    glFinish();
    glfwSwapBuffers(window);
    ui::end_ui_frame(Clock::now());
  }
};

void BM_RemoteMediaBlockOverUploads(benchmark::State& st) {
  if (!server().running()) return st.SkipWithError("Xvfb did not start");
  // Declared before the fixture and the port, so it is destroyed after them.
  Window window;
  if (!window.ok) return st.SkipWithError("no OpenGL 3 window");
  gui::testing::StateFixture fixture;
  auto port = std::make_shared<VideoPort>();
  GuiState& state = *fixture.state;
  state.media = port;
  const PeerId caller = gui::testing::filled(0x51);
  state.call_target = VoiceTarget::direct(fixture.local(), caller);

  std::vector<media::RemoteVideoStream*> streams;
  for (int i = 0; i < 8; ++i) {
    const PeerId peer = gui::testing::filled(static_cast<std::uint8_t>(0x60 + i));
    port->video.ensure(peer, gui::testing::stream(static_cast<std::uint8_t>(i + 1)), 1, false);
    // The pointer stays in streams while further streams are added, so ensure must not move
    // existing entries.
    auto* s = port->video.find(peer, false);
    s->image = picture(320, 240, static_cast<std::uint8_t>(40 + i * 20));
    s->width = 320;
    s->height = 240;
    streams.push_back(s);
  }
  port->video.ensure(caller, gui::testing::stream(20), 1, true);
  auto* screen = port->video.find(caller, true);
  screen->image = picture(1280, 720, 200);
  screen->width = 1280;
  screen->height = 720;
  streams.push_back(screen);

  // Marks every stream as having a new picture at the current time of the state's clock, so that
  // each block frame has uploads to do. The nine pictures come to 6,144,000 bytes a frame.
  const auto fresh = [&] {
    for (auto* s : streams) {
      s->fresh_image = true;
      s->last_frame_at = state.clocks->monotonic();
    }
  };
  const auto block = [&] {
    fresh();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1600, 1000));
    ImGui::Begin("calls", nullptr, ImGuiWindowFlags_NoDecoration);
    screens::draw_remote_screen_shares(state);
    ImGui::End();
  };
  // The floor's uploads go to the textures the block made.
  const auto uploads = [&] {
    for (auto* s : streams) {
      if (s->texture)
        (void)window.textures->update(TextureHandle{*s->texture}, s->image->width, s->image->height,
                                      s->image->pixels);
    }
  };
  // These untimed frames let the block create its textures, which the floor then writes to. The
  // floor skips a stream without a texture and would look too cheap, hence the check that follows.
  for (int i = 0; i < 5; ++i) window.frame(block);
  for (auto* s : streams) {
    if (!s->texture) return st.SkipWithError("a picture got no texture");
  }

  constexpr int kFrames = 20;
  Clock::duration t_block{}, t_floor{};
  for (auto _ : st) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i) window.frame(block);
    const auto t1 = Clock::now();
    // An empty frame follows the uploads so that both sides pay for the toolkit's frame, the
    // clear, glFinish and the swap.
    for (int i = 0; i < kFrames; ++i) {
      uploads();
      window.frame([] {});
    }
    const auto t2 = Clock::now();
    t_block += t1 - t0;
    t_floor += t2 - t1;
  }
  // 5 iterations of 20 frames make 100, the divisor for both times; it cancels out in the ratio.
  const double frames = static_cast<double>(st.iterations()) * kFrames;
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / frames;
  };
  st.counters["block_ms"] = ms(t_block);
  st.counters["floor_ms"] = ms(t_floor);
  st.counters["ratio"] = ms(t_block) / ms(t_floor);
}
BENCHMARK(BM_RemoteMediaBlockOverUploads)
    ->Iterations(5)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
