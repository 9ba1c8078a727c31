/*
 * Puts a GuiApp behind the FrameApp interface and supplies the factory that builds one from an
 * AppObject. Each factory call fills the app's options, creates the app and hands it to a wrapper
 * that solely owns it, so dropping the wrapper destroys the app.
 */
#include "gui/window/frame_app.hpp"

#include "gui/gui_app.hpp"
#include "gui/live_media_port.hpp"

namespace vovere::gui {

namespace {

class GuiAppFrame final : public FrameApp {
 public:
  explicit GuiAppFrame(std::unique_ptr<GuiApp> app) : app_(std::move(app)) {}
  void update(FrameHost& host, Screens& screens, bool) override { app_->update(host, screens); }
  bool running() const override { return app_->phase() == AppPhase::Running; }
  bool finished() const override { return app_->done(); }
  std::filesystem::path profile_dir() const override {
    // Without a layout the path is empty; appending "ui.ini" to it would give a path relative to
    // the working directory.
    const auto& layout = app_->app_object().layout;
    return layout ? layout->profile_dir : std::filesystem::path();
  }

 private:
  std::unique_ptr<GuiApp> app_;
};

}  // namespace

FrameAppFactory gui_app_factory(const startup::LaunchOptions& options,
                                startup::ShutdownOptions shutdown) {
  // Captured by value, since the factory can outlive the caller's `options`.
  return [options, shutdown](startup::AppObject app) -> std::unique_ptr<FrameApp> {
    GuiAppOptions o;
    o.instance_dir = options.instance_dir;
    o.pending_link = options.pending_link;
    o.shutdown = shutdown;
    o.deps.media = std::make_shared<LiveMediaPort>();
    // This check is what allows `*deps` when the launch callback runs later.
    if (options.launch_deps) {
      o.launch = [deps = options.launch_deps, layout = options.layout](
                     const startup::UnlockForm& form, startup::IdentitySettings settings) {
        return startup::launch_node(layout, form.profile_dir, form.listen, form.advertised,
                                    std::move(settings), *deps);
      };
    }
    return std::make_unique<GuiAppFrame>(GuiApp::create(std::move(app), std::move(o)));
  };
}

}  // namespace vovere::gui
