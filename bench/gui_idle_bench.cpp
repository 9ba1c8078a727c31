// The window's CPU while nobody touches it, under Xvfb on OpenGL 3, each case beside a bare
// GLFW + toolkit loop that draws one label at the same delay:
// - locked: the unlock screen, redrawn every 500 ms;
// - running: the main window with 1,000 messages in the open channel, redrawn every 100 ms.
// The product's shell runs the frames; the process's CPU time (user + system, the software
// renderer's threads included) is taken over the run. VOVERE_IDLE_SECONDS shortens the run
// (default 20, 1 in the smoke run).
#include <sys/resource.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "gui/screens/window_screens.hpp"
#include "gui/state_support.hpp"
#include "gui/window/glfw_shell.hpp"
#include "media/video_xvfb.hpp"
#include "smoke.hpp"

namespace {

using namespace vovere;
using namespace vovere::gui;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLockedDelayMs = 500;
constexpr std::uint32_t kRunningDelayMs = 100;

std::chrono::seconds run_length() {
  if (const char* s = std::getenv("VOVERE_IDLE_SECONDS"); s != nullptr && std::atoi(s) > 0)
    return std::chrono::seconds(std::atoi(s));
  return std::chrono::seconds(vovere::bench::smoke_or(20, 1));
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

vovere::media::testing::Xvfb& server() {
  static vovere::media::testing::Xvfb xvfb;
  return xvfb;
}

// The CPU from the end of the first frame (the window, its context and the font atlas are
// set up by then) to the end of the run.
struct IdleRun {
  std::chrono::seconds length{};
  Clock::time_point end{};
  double cpu_at_start = -1;
  double cpu = -1;
  int frames = 0;
  void frame_done() {
    if (++frames == 1) {
      cpu_at_start = cpu_seconds();
      end = Clock::now() + length;
    }
  }
  bool over() {
    if (frames == 0 || Clock::now() < end) return false;
    if (cpu < 0) cpu = cpu_seconds() - cpu_at_start;
    return true;
  }
};

// The locked phase's frame: the unlock screen at its delay.
class LockedApp final : public FrameApp {
 public:
  explicit LockedApp(IdleRun& run) : run_(run) {}
  void update(FrameHost& host, Screens& screens, bool) override {
    host.request_repaint_after(kLockedDelayMs);
    (void)screens.unlock_screen(form_);
    run_.frame_done();
  }
  bool running() const override { return false; }
  bool finished() const override { return run_.over(); }
  std::filesystem::path profile_dir() const override { return {}; }

 private:
  IdleRun& run_;
  startup::UnlockForm form_;
};

// The running phase's frame over a GUI state with 1,000 messages in the open channel.
class RunningApp final : public FrameApp {
 public:
  explicit RunningApp(IdleRun& run) : run_(run) {
    auto hub = fixture_.node->create_hub("Team");
    auto made = fixture_.node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
    fixture_.state->refresh_hub_lists();
    fixture_.state->select_channel(*hub, made->first, false);
    fixture_.clear_commands();
    std::vector<CachedMessage> messages;
    for (std::uint32_t i = 0; i < 1000; ++i) {
      CachedMessage m;
      m.author = "Ann";
      m.text = "message number " + std::to_string(i) + " with a few words in it";
      m.time = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i) * 1000;
      MessageId id{};
      id[0] = 1;
      std::memcpy(id.data() + 1, &i, sizeof i);
      m.message_id = id;
      messages.push_back(std::move(m));
    }
    fixture_.state->insert_cached_message(*hub, made->first, std::move(messages), true);
  }
  void update(FrameHost& host, Screens& screens, bool) override {
    GuiState& state = *fixture_.state;
    state.window = &host;
    state.pump_node_events();
    screens.panels(state);
    screens.dialogs(state);
    host.request_repaint_after(kRunningDelayMs);
    run_.frame_done();
  }
  bool running() const override { return true; }
  bool finished() const override { return run_.over(); }
  std::filesystem::path profile_dir() const override { return {}; }

 private:
  IdleRun& run_;
  gui::testing::StateFixture fixture_;
};

// The product's shell for one run.
template <typename App>
IdleRun shell_run(std::chrono::seconds length) {
  IdleRun run;
  run.length = length;
  GlfwShell shell(
      Renderer::OpenGl3,
      [&run](startup::AppObject) -> std::unique_ptr<FrameApp> {
        return std::make_unique<App>(run);
      },
      screens::make_window_screens());
  if (!shell.run([] { return startup::AppObject{}; })) run.cpu = -1;
  return run;
}

// The floor: a bare window loop with one label at `delay_ms`.
IdleRun bare_run(std::chrono::seconds length, std::uint32_t delay_ms) {
  IdleRun run;
  run.length = length;
  if (glfwInit() != GLFW_TRUE) return run;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(1200, 800, "bare", nullptr, nullptr);
  if (window == nullptr) {
    glfwTerminate();
    return run;
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // the bare loop writes no file, as the window does not
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 150");
  while (!run.over()) {
    glfwWaitEventsTimeout(static_cast<double>(delay_ms) / 1000.0);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::Begin("bare", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("idle");
    ImGui::End();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    run.frame_done();
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context);
  glfwDestroyWindow(window);
  glfwTerminate();
  return run;
}

// Arg 0: locked, 1: running. The window and the bare loop take turns.
void BM_IdleWindowCpu(benchmark::State& st) {
  if (!server().running()) return st.SkipWithError("Xvfb did not start");
  ::setenv("DISPLAY", server().display().c_str(), 1);
  const bool running = st.range(0) != 0;
  const auto length = run_length();
  const std::uint32_t delay = running ? kRunningDelayMs : kLockedDelayMs;
  double window = 0, bare = 0;
  int window_frames = 0, bare_frames = 0;
  for (auto _ : st) {
    const IdleRun w = running ? shell_run<RunningApp>(length) : shell_run<LockedApp>(length);
    const IdleRun b = bare_run(length, delay);
    if (w.cpu < 0 || b.cpu < 0) return st.SkipWithError("no OpenGL 3 window");
    window += w.cpu;
    bare += b.cpu;
    window_frames += w.frames;
    bare_frames += b.frames;
  }
  const double seconds = static_cast<double>(length.count()) * static_cast<double>(st.iterations());
  st.counters["window_cpu_ms_per_s"] = 1000.0 * window / seconds;
  st.counters["bare_cpu_ms_per_s"] = 1000.0 * bare / seconds;
  st.counters["ratio"] = bare > 0 ? window / bare : 0;
  st.counters["window_frames"] = window_frames;
  st.counters["bare_frames"] = bare_frames;
}
BENCHMARK(BM_IdleWindowCpu)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
