/*
 * Runs the window's frames in one of two modes: until a launch succeeds it shows the unlock form
 * and handles its submission; afterwards it drives GuiState. An update first collects requests
 * left by later starts, then runs the locked or the running frame, chosen by whether state_
 * exists. A link from outside is parked in pending_link_ until a running frame can put it in the
 * Join window. A successful submit replaces the phase in app_ and builds state_ from it, and the
 * destructor takes these down in a fixed order.
 */
#include "gui/gui_app.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "gui/diagnostics_inputs.hpp"
#include "gui/ui/widgets.hpp"
#include "net/discovery/white_space.hpp"
#include "startup/instance.hpp"

namespace vovere::gui {

namespace {

auto logger() {
  return log::get("vovere::gui");
}

std::string trimmed(std::string_view text) {
  return std::string(net::discovery::trim_white_space(text));
}

}  // namespace

std::unique_ptr<GuiApp> GuiApp::create(startup::AppObject app, GuiAppOptions options) {
  return std::make_unique<GuiApp>(std::move(app), std::move(options));
}

// pending_link_ is read from options_, because the parameter has been moved from by then. The poll
// time starts at now, so the first inbox poll comes one interval after construction.
GuiApp::GuiApp(startup::AppObject app, GuiAppOptions options)
    : app_(std::move(app)), options_(std::move(options)), pending_link_(options_.pending_link) {
  if (!options_.deps.clocks) options_.deps.clocks = system_clocks();
  last_inbox_poll_ = options_.deps.clocks->monotonic();
  if (auto* launched = std::get_if<startup::GuiState>(&app_.phase)) {
    state_ = std::make_unique<GuiState>(parts_from_launch(*launched), options_.deps);
  }
}

GuiApp::~GuiApp() {
  // 1. The call first, while the node still listens.
  if (state_) state_->leave_call();
  // This extra reference keeps the runtime alive until state_ is gone, whatever shutdown_app does
  // to the phase.
  std::shared_ptr<startup::Runtime> runtime;
  if (auto* launched = std::get_if<startup::GuiState>(&app_.phase)) runtime = launched->runtime;
  // 2. Stop the node, wait for it, seal a stopped node.
  startup::shutdown_app(app_, options_.shutdown);
  // 3. The state's media and channels; 4. the runtime last.
  state_.reset();
  runtime.reset();
  if (auto* form = std::get_if<startup::UnlockForm>(&app_.phase)) {
    form->password.wipe();
    form->password_again.wipe();
    form->recovery_password.wipe();
  }
}

startup::UnlockForm* GuiApp::form() {
  if (state_) return nullptr;
  return std::get_if<startup::UnlockForm>(&app_.phase);
}

bool GuiApp::done() const {
  return app_.done && app_.done->ready();
}

void GuiApp::update(FrameHost& host, Screens& screens) {
  poll_inbox(host);
  if (state_) {
    running_frame(host, screens);
  } else {
    locked_frame(host, screens);
  }
  if (ui::focus_settling()) host.request_repaint_after(0);
}

void GuiApp::poll_inbox(FrameHost& host) {
  const Instant now = options_.deps.clocks->monotonic();
  // A clock reading before the last poll counts as too early. With a poll at 1000 ms, a frame at
  // 1400 ms returns here and one at 1500 ms polls.
  if (now < last_inbox_poll_ || now - last_inbox_poll_ < kInboxPollInterval) return;
  last_inbox_poll_ = now;
  auto requests = startup::take_handoff_requests(options_.instance_dir);
  for (auto& request : requests) {
    // A request without a link still raises the window below. Of several links the last one wins.
    if (!request.link) continue;
    logger()->info("received a link from a later start");
    if (startup::UnlockForm* f = form(); f && !f->busy)
      f->notice = std::string(startup::kInviteLinkNotice);
    pending_link_ = std::move(request.link);
  }
  if (!requests.empty()) host.restore_and_focus();
}

void GuiApp::open_pending_link() {
  if (!pending_link_) return;
  std::string link = std::move(*pending_link_);
  pending_link_.reset();
  // A link from outside waits in the Join window until the user presses Join.
  state_->sidebar_tab = SidebarTab::Hubs;
  state_->join_code_input = std::move(link);
  state_->show_join_with_code = true;
  state_->status_text = std::string(kCheckLinkStatus);
}

void GuiApp::running_frame(FrameHost& host, Screens& screens) {
  GuiState& state = *state_;
  state.window = &host;
  // Taken before the frame's work, so a stamp moved by events, panels or dialogs is noticed at the
  // end.
  const std::uint64_t stamp = state.change_stamp();
  open_pending_link();
  state.flush_backlog();
  state.pump_node_events();
  if (state.call_target) {
    if (state.media->camera_active()) state.media->run_camera_pump();
    if (state.media->screen_active()) state.media->run_screen_pump();
  }
  if (state.export_job.dialog_open()) {
    if (auto text = state.export_job.poll(
            [&] { return build_diagnostics_report(diagnostics_inputs(state)); }))
      state.status_text = std::move(*text);
  }
  screens.panels(state);
  screens.dialogs(state);
  if (state.change_stamp() != stamp) host.state_changed();
  host.request_repaint_after(state.media_live() ? kRepaintLiveMs : kRepaintIdleMs);
}

void GuiApp::locked_frame(FrameHost& host, Screens& screens) {
  host.request_repaint_after(kRepaintLockedMs);
  startup::UnlockForm* f = form();
  if (!f) return;
  const bool submitted = screens.unlock_screen(*f);
  if (submitted && !f->busy) submit(screens, host);
}

void GuiApp::submit(Screens& screens, FrameHost& host) {
  startup::UnlockForm& f = *form();
  f.busy = true;
  std::optional<startup::ErrorChain> error;
  std::optional<startup::ImportPair> import;
  const std::string recovery_name = trimmed(f.recovery_user_name);
  if (net::discovery::trim_white_space(f.password.view()).empty()) {
    error.emplace(std::string(kEnterPassword));
  } else if (!f.unlock_mode && f.password_again.view() != f.password.view()) {
    error.emplace(std::string(kPasswordsDiffer));
  } else if (!recovery_name.empty() && !f.recovery_password.empty()) {
    import.emplace(startup::ImportPair{platform::SecretText(recovery_name),
                                       platform::SecretText(f.recovery_password.view())});
  } else if (!(recovery_name.empty() && f.recovery_password.empty())) {
    // Reached when just one recovery field is filled, such as the name "ann" without a password.
    // With both empty no import is made and the submission goes on.
    error.emplace(std::string(kFillRecovery));
  }
  std::optional<startup::IdentitySettings> settings;
  if (!error) {
    auto checked = startup::IdentitySettings::validate(platform::SecretText(f.password.view()),
                                                       std::move(import));
    if (checked) {
      settings.emplace(std::move(*checked));
    } else {
      error = std::move(checked.error());
    }
  }
  // Copied out now, since the form is gone once the phase is replaced below. Unlock mode leaves it
  // empty, which skips set_display_name.
  const std::string name = f.unlock_mode ? std::string() : trimmed(f.display_name);
  if (!error) {
    if (!options_.launch) {
      error.emplace("no launcher");
    } else {
      auto launched = options_.launch(f, std::move(*settings));
      if (launched) {
        // app_ keeps its own copy of the password, so this must come before the wipe.
        app_.password.emplace(f.password.view());
        app_.done.emplace(std::move(launched->done));
        f.password.wipe();
        f.password_again.wipe();
        f.recovery_password.wipe();
        screens.wipe_secret_fields();
        // Replacing the phase destroys the form that `f` refers to; nothing after this may touch
        // `f`.
        app_.phase = std::move(launched->state);
        state_ = std::make_unique<GuiState>(
            parts_from_launch(std::get<startup::GuiState>(app_.phase)), options_.deps);
        if (!name.empty()) state_->set_display_name(name);
        host.request_repaint_after(0);
        return;
      }
      error = std::move(launched.error());
    }
  }
  f.notice = startup::unlock_error_text(*error);
  // Matches the text unlock_error_text returns, so the two wordings must stay equal. After other
  // errors the form keeps its fields for another try.
  if (f.notice == "Wrong password.") f.password.wipe();
  f.busy = false;
  screens.wipe_secret_fields();
}

}  // namespace vovere::gui
