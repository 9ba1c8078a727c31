/*
 * Connects the start-up application object to the window's frame loop: the factory wraps it in a
 * FrameApp that owns it, draws the unlock form or drains node events according to the phase, and
 * runs the shutdown on destruction.
 */
#include "gui/window/landed_app.hpp"

#include "core/log.hpp"

namespace vovere::gui {

namespace {

class LandedApp final : public FrameApp {
 public:
  LandedApp(startup::AppObject app, startup::ShutdownOptions shutdown)
      : app_(std::move(app)), shutdown_(std::move(shutdown)) {}
  ~LandedApp() override { startup::shutdown_app(app_, shutdown_); }

  void update(FrameHost& host, Screens& screens, bool) override {
    if (auto* form = std::get_if<startup::UnlockForm>(&app_.phase)) {
      host.request_repaint_after(500);
      if (screens.unlock_screen(*form) && !form->busy) {
        log::get("vovere::gui")
            ->info("the unlock form was submitted; its handling is not built yet");
        screens.wipe_secret_fields();
      }
      return;
    }
    // std::get throws on any alternative other than GuiState, so a further phase would need its
    // own branch above.
    auto& state = std::get<startup::GuiState>(app_.phase);
    // Empties the queue on every frame, so events do not pile up between repaints.
    while (state.handles->try_receive_event()) {
    }
    host.request_repaint_after(100);
  }
  bool running() const override { return app_.running(); }
  std::filesystem::path profile_dir() const override {
    return app_.layout ? app_.layout->profile_dir : std::filesystem::path();
  }

 private:
  startup::AppObject app_;
  startup::ShutdownOptions shutdown_;
};

}  // namespace

FrameAppFactory landed_app_factory(startup::ShutdownOptions shutdown) {
  return [shutdown](startup::AppObject app) -> std::unique_ptr<FrameApp> {
    return std::make_unique<LandedApp>(std::move(app), shutdown);
  };
}

}  // namespace vovere::gui
