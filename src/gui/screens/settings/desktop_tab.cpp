// The desktop-integration tab.
#include "gui/screens/settings/desktop_tab.hpp"

#include <fmt/format.h>

#include "gui/screens/settings/desktop_uninstall_key.hpp"
#include "gui/screens/settings/settings_ui.hpp"
#include "gui/screens/settings/settings_window.hpp"
#include "platform/platform.hpp"
#include "startup/desktop.hpp"

namespace vovere::gui::screens {

using namespace ui;
using namespace settings_ui;

// The views refer to string literals, so they may be kept for any length of time. The values
// follow the field order of DesktopTexts.
DesktopTexts desktop_texts(bool windows) {
  if (windows)
    return {"Windows Setup", "Start Menu", "Shortcut present", "Missing",
            "Installed Windows integration", "Removed Windows integration"};
  return {"Desktop Setup", "Menu entry", "Present", "Missing", "Installed desktop integration",
          "Removed desktop integration"};
}

// An unset time is tested first, which guards the dereference and lets other code force a new
// check by resetting checked_at.
bool integration_check_due(const IntegrationStatus& status, SteadyInstant now) {
  return !status.checked_at || now - *status.checked_at > kIntegrationRecheckInterval;
}

// The operations capture nothing, so copies can run on a worker. Install and uninstall return an
// error text, or nullopt on success.
DesktopIntegration system_desktop_integration() {
  DesktopIntegration d;
  d.exe_path = []() -> std::optional<std::filesystem::path> {
    auto exe = platform::current_exe_path();
    if (!exe) return std::nullopt;
    return *exe;
  };
  // Reads the file system and may start a child process for the uninstall entry, so it can block.
  d.check = [](const std::filesystem::path& exe) {
    IntegrationCheck c;
    c.scheme_registered = startup::url_scheme_points_here(exe);
    std::error_code ec;
    (void)std::filesystem::status(startup::start_menu_shortcut_path(), ec);
    // The error_code forms report instead of throwing; a path that can't be read counts as a
    // missing shortcut.
    c.shortcut_present = !ec && std::filesystem::exists(startup::start_menu_shortcut_path(), ec);
    c.uninstall_present = uninstall_entry_registered();
    return c;
  };
  d.install = [](const std::filesystem::path& exe) -> std::optional<std::string> {
    // A failed install returns here, so the firewall rules are added only for an integration that
    // was installed.
    if (auto installed = startup::install_user_integration(exe); !installed)
      return installed.error().message();
    startup::add_firewall_rules(exe);
    return std::nullopt;
  };
  d.uninstall = []() -> std::optional<std::string> {
    if (auto removed = startup::uninstall_user_integration(); !removed)
      return removed.error().message();
    return std::nullopt;
  };
  return d;
}

std::vector<std::pair<std::string, std::string>> integration_rows(const IntegrationStatus& s,
                                                                  const DesktopTexts& t) {
  // Until a first result is known, the flags are ignored and all three rows read "Checking...".
  auto value = [&](bool present, std::string_view yes, std::string_view no) {
    return std::string(!s.known ? "Checking..." : present ? yes : no);
  };
  return {{"Protocol", value(s.scheme_registered, "Registered", "Not registered")},
          {std::string(t.menu_key), value(s.shortcut_present, t.menu_present, t.menu_missing)},
          {"Uninstall", value(s.uninstall_present, "Registered", "Not registered")}};
}

namespace {

// Each operation falls back on its own: one that is given replaces the system's, an empty one
// leaves it, so all four can be called.
DesktopIntegration operations(const DesktopIntegration& given) {
  DesktopIntegration d = system_desktop_integration();
  if (given.exe_path) d.exe_path = given.exe_path;
  if (given.check) d.check = given.check;
  if (given.install) d.install = given.install;
  if (given.uninstall) d.uninstall = given.uninstall;
  return d;
}

}  // namespace

// Runs once per drawn frame: it first takes in finished worker results, then starts a check if one
// is due, then draws the rows and buttons. Workers return their results through the two jobs and
// never touch the state themselves.
void show_desktop_tab(GuiState& state) {
  auto& own = state.settings_screens;
  const DesktopTexts texts = desktop_texts(windows_build());
  section_heading(texts.heading);
  const DesktopIntegration ops = operations(own.desktop);
  const std::optional<std::filesystem::path> exe = ops.exe_path();
  // The checks and Install need the path, so without it neither rows nor buttons are drawn.
  if (!exe) {
    own.setup_status = "Setup status unavailable: failed to locate current executable";
    note_text(own.setup_status);
    return;
  }
  const SteadyInstant now = state.clocks->monotonic();
  IntegrationStatus& status = own.integration_status;
  // A result counts only if no change was started since its check began. If the check started at
  // count 3 and a press on Install made it 4, the result may describe the system before the
  // install and is passed over.
  if (auto checked = own.integration_check.poll();
      checked && own.check_started_at_change == own.integration_changes) {
    // A check that broke reads as false everywhere.
    const IntegrationCheck c = checked->value_or(IntegrationCheck{});
    status.scheme_registered = c.scheme_registered;
    status.shortcut_present = c.shortcut_present;
    status.uninstall_present = c.uninstall_present;
    status.checked_at = now;
    status.known = true;
  }
  // A job that broke can't say which change it was, so changing_installs, set at the press, picks
  // the wording.
  if (auto changed = own.integration_change.poll()) {
    // A change that broke without an outcome is a failure of the one that was started.
    const IntegrationChange c = changed->value_or(
        IntegrationChange{own.changing_installs, std::string("it stopped unexpectedly")});
    if (c.error)
      own.setup_status = fmt::format("{} failed: {}", c.install ? "Install" : "Uninstall", *c.error);
    else
      own.setup_status = std::string(c.install ? texts.installed : texts.removed);
    // Makes a check due in this same frame. The known flag stays set, so the rows keep their old
    // values until the new ones arrive.
    status.checked_at.reset();
  }
  const bool changing = own.integration_change.running();
  // No check starts during a change, since it could read an integration that is only half made.
  if (!changing && !own.integration_check.running() && integration_check_due(status, now)) {
    // The worker can outlive this call, so it gets copies of the function and the path, not
    // references to locals.
    const auto check = ops.check;
    const std::filesystem::path path = *exe;
    own.check_started_at_change = own.integration_changes;
    if (auto failed =
            own.integration_check.start([check, path] { return check(path); }, own.start_thread)) {
      // Said once; tried again when the next check is due, as after a check that broke.
      own.setup_status = fmt::format("Setup check failed: {}", *failed);
      // Clears the flags but marks them known, so the rows read "Not registered" and "Missing"
      // instead of staying at "Checking...". The fresh time keeps the next attempt from coming in
      // the very next frame.
      status = IntegrationStatus{};
      status.checked_at = now;
      status.known = true;
    }
  }
  for (const auto& [key, value] : integration_rows(status, texts)) show_info_row(key, value);

  Row row;
  ButtonOptions o;
  // Both buttons share one change job, so both are disabled while it runs.
  o.enabled = !changing;
  if (row.button("Install", o)) {
    const auto install = ops.install;
    const std::filesystem::path path = *exe;
    // Raised before the start, so that a check still under way is already out of date.
    ++own.integration_changes;
    own.changing_installs = true;
    if (auto failed = own.integration_change.start(
            [install, path] { return IntegrationChange{true, install(path)}; }, own.start_thread)) {
      own.setup_status = fmt::format("Install failed: {}", *failed);
    } else {
      own.setup_status = "Installing...";
    }
  }
  // The same steps as for Install, except that uninstall takes no path.
  if (row.button("Uninstall", o)) {
    const auto uninstall = ops.uninstall;
    ++own.integration_changes;
    own.changing_installs = false;
    if (auto failed = own.integration_change.start(
            [uninstall] { return IntegrationChange{false, uninstall()}; }, own.start_thread)) {
      own.setup_status = fmt::format("Uninstall failed: {}", *failed);
    } else {
      own.setup_status = "Removing...";
    }
  }
  // The text stays from frame to frame until another outcome replaces it.
  if (!own.setup_status.empty()) note_text(own.setup_status);
}

}  // namespace vovere::gui::screens
