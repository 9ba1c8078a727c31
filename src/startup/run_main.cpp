/*
 * Takes the program from its arguments to its exit code. run_main derives the layout, opens the
 * log and serves the maintenance flags before it asks for the instance lock; log rotation,
 * leftover removal, the import and the launch all come after, because they rely on being the
 * profile's only instance. A start that finds the lock held passes its request to the running
 * instance and exits. Otherwise the settings are read from the environment and each shell in turn
 * is offered a creator that calls create_app. HeadlessShell polls the running node until its done
 * signal, then runs the teardown.
 */
#include "startup/run_main.hpp"

#include <ctime>
#include <iostream>
#include <thread>

#include "core/log.hpp"
#include "net/tls/provider.hpp"
#include "startup/desktop.hpp"
#include "startup/instance.hpp"
#include "startup/program_log.hpp"
#include "startup/restore.hpp"

namespace vovere::startup {

namespace fs = std::filesystem;

namespace {

auto main_log() { return log::get("vovere"); }

constexpr std::string_view kVersionLine = "VOVERE v0.5.1";

// The offset of local time from UTC, taken once before any thread exists.
long g_local_offset_seconds = 0;

// mktime reads both broken-down times as local, so the zone cancels out and their difference is
// the offset. With 14:00 local and 12:00 UTC the result is 7200.
void determine_local_offset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::tm utc{};
#ifdef _WIN32
  localtime_s(&local, &now);
  gmtime_s(&utc, &now);
#else
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
#endif
  // Both are marked as standard time, so a summer-time hour stays in the difference instead of
  // being taken out by mktime.
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  g_local_offset_seconds = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

// Writes to stderr directly, so it also works for failures that come before the log is open. The
// return value is the exit code.
int fail(const ErrorChain& error) {
  std::cerr << "Error: " << error.display() << std::endl;
  return 1;
}

// Only `text` is folded, so `prefix` must be given in lower case.
bool ascii_starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

long local_time_offset_seconds() { return g_local_offset_seconds; }

std::optional<std::string> pending_link_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!valid_text(args[i])) continue;
    std::string_view text = args[i];
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (!text.empty() && ascii_starts_with_ci(text, "vovere://")) return std::string(text);
  }
  return std::nullopt;
}

void start_integration_thread() {
  try {
    // Detached, so start-up does not wait for the integration and the thread may still be running
    // when run_main returns. The catch covers only a thread that could not be created.
    std::thread(ensure_desktop_integration).detach();
  } catch (const std::system_error& e) {
    main_log()->warn("could not start the desktop integration {}", log::kv("error", e.what()));
  }
}

int run_main(const std::vector<std::string>& args, Environment environment, Platform& platform) {
  // 1.
  determine_local_offset();
  // Every peer link holds a descriptor; the soft limit goes up to what the system allows.
  const auto open_files = platform::raise_open_file_limit();
  // 2.-3.
  auto exe = platform.exe_path();
  if (!exe) return fail(ErrorChain("failed to locate current executable", exe.error()));
  auto layout = std::make_shared<const ProfileLayout>(derive_layout(*exe, environment.lookup));
  // 4. Appending only: the log is rotated once the lock is held.
  ProgramLog program_log = ProgramLog::open(*layout, environment.lookup);
  // 5.
  exe = platform.exe_path();
  if (!exe) return fail(ErrorChain("failed to locate current executable", exe.error()));
  // 6. The maintenance flags; neither takes the lock.
  auto has_flag = [&](std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  // Checked first, so it wins when both flags are given.
  if (has_flag("--install-user")) {
    if (auto installed = install_user_integration(*exe); !installed) return fail(installed.error());
    add_firewall_rules(*exe);
    main_log()->info("VOVERE user integration installed");
    return 0;
  }
  if (has_flag("--uninstall-self")) {
    if (auto removed = uninstall_user_integration(); !removed) return fail(removed.error());
    main_log()->info("VOVERE user integration removed");
    return 0;
  }
  // 7.
  const std::optional<std::string> pending_link = pending_link_from_args(args);
  // 8. One instance per profile; only "held" hands the request on.
  LockOutcome lock = acquire_instance_lock(layout->instance_dir());
  if (lock.error) return fail(*lock.error);
  if (lock.held_elsewhere()) {
    // Sent even without a link. The exit code is 0 only when the request could be written.
    auto handed = write_handoff_request(layout->instance_dir(), pending_link);
    if (!handed) {
      main_log()->warn("could not reach the VOVERE already running {}", log::kv("error", handed.error().display()));
      return fail(ErrorChain("could not reach the VOVERE already running", handed.error()));
    }
    main_log()->info("VOVERE is already running; passed the request on");
    return 0;
  }
  program_log.rotate_if_large();
  // 9.
  if (platform.start_integration) platform.start_integration();
  // 10.
  if (auto installed = net::install_tls_crypto_provider(); !installed) {
    return fail(ErrorChain("failed to install the TLS crypto provider", installed.error().display()));
  }
  // 11.-12.
  main_log()->info("{}", kVersionLine);
  // The limit was raised before the log existed, so its failure is reported only now.
  if (!open_files) main_log()->warn("could not raise the open-file limit {}", log::kv("error", open_files.error()));
  // Done under the lock and ahead of the import, which builds a new sibling folder beside the
  // profile.
  app::remove_exe_leftovers(layout->exe);
  app::remove_folder_leftovers(layout->profile_dir);
  // 13.
  if (!layout->has_identity()) {
    // A failed import is only a warning: the start goes on without the earlier profile. Bad
    // settings from the environment, read further down, do end it.
    auto imported = import_earlier_profile(*layout);
    if (!imported) {
      main_log()->warn("could not import the profile of an earlier VOVERE {}",
                       log::kv("error", imported.error().display()));
    } else if (*imported) {
      main_log()->info("imported the profile of an earlier VOVERE {}", log::kv("from", path_text(**imported)));
    }
  }
  // 14.
  main_log()->info("single-EXE capsule layout ready {} {}", log::kv("exe", path_text(layout->exe)),
                   log::kv("data_dir", path_text(layout->profile_dir)));
  // 15.-16.
  auto advertised = advertise_addr_from_env(environment);
  if (!advertised) return fail(advertised.error());
  auto identity = identity_settings_from_env(environment);
  if (!identity) return fail(identity.error());
  auto listen = listen_addr_from_env(environment);
  if (!listen) return fail(listen.error());
  // 18.
  LaunchOptions options;
  options.profile_dir = layout->profile_dir;
  options.instance_dir = layout->instance_dir();
  options.pending_link = pending_link;
  options.listen = *listen;
  options.advertised = *advertised;
  *options.identity = std::move(*identity);
  options.layout = layout;
  LaunchDeps deps;
  deps.launcher = platform.launcher;
  deps.env = environment.lookup;
  deps.kdf = platform.kdf;
  // A separate copy that the options own, for a launch made later from the unlock form; the
  // creator below uses the local `deps`.
  options.launch_deps = std::make_shared<const LaunchDeps>(deps);
  // Captures by reference, so a shell may call it only while run_main is still in the loop below.
  const AppCreator create = [&options, &deps] { return create_app(options, deps); };
  ShutdownOptions shutdown;
  shutdown.kdf = platform.kdf;
  auto shells = platform.shells(options, program_log.path(), program_log.to_file(), shutdown);
  if (shells.empty()) return fail(ErrorChain("no window renderer is available"));
  std::optional<ErrorChain> last_error;
  // run blocks for the whole session, so the next shell gets its turn only after the one before
  // has returned an error.
  for (std::size_t i = 0; i < shells.size(); ++i) {
    auto ran = shells[i]->run(create);
    if (ran) {
      // Clears the failure of an earlier shell, which would otherwise turn this run into exit code
      // 1.
      last_error.reset();
      break;
    }
    last_error = ran.error();
    main_log()->warn("renderer unavailable; trying the next {} {}", log::kv("renderer", shells[i]->name()),
                     log::kv("error", ran.error().display()));
  }
  if (last_error) return fail(*last_error);
  // 19.
  main_log()->info("VOVERE shutdown complete");
  // Released after the shell has returned, and so after HeadlessShell's teardown has had its
  // chance to seal the profile. A new start cannot take the profile over in the middle of that.
  lock.lock.reset();
  return 0;
}

namespace {

// Audio and cameras are listed separately and can fail separately; each fills either its names or
// its error and leaves the other field empty.
void log_device_lists(const media::MediaDeviceLists& lists) {
  auto names = [](const auto& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item.name + (item.is_default ? " (default)" : "");
    return out;
  };
  const std::string none;
  main_log()->debug("media devices listed {} {} {} {} {}",
                    log::kv("inputs", lists.audio ? names(lists.audio->inputs) : none),
                    log::kv("outputs", lists.audio ? names(lists.audio->outputs) : none),
                    log::kv("cameras", lists.cameras ? names(*lists.cameras) : none),
                    log::kv("audio_error", lists.audio ? none : lists.audio.error()),
                    log::kv("camera_error", lists.cameras ? none : lists.cameras.error()));
}

}  // namespace

std::expected<void, ErrorChain> HeadlessShell::run(const AppCreator& create) {
  AppObject app = create();
  if (!app.running()) {
    // Copied before the teardown, which receives the application object by mutable reference.
    const std::string notice = std::get<UnlockForm>(app.phase).notice;
    shutdown_app(app, shutdown_);
    // A notice already on the form says more about this start than the general hint, which only
    // fills in for an empty one.
    return std::unexpected(ErrorChain("the unlock screen needs a window",
                                      notice.empty() ? "set VOVERE_IDENTITY_PASSWORD to unlock without it" : notice));
  }
  std::cerr << "VOVERE is running without a window. Log: "
            << (log_to_file_ ? path_text(log_path_) : std::string("this terminal"))
            << ". Press Ctrl-C to stop the node." << std::endl;
  // Refers into the variant, so the phase must not be replaced while the loop runs.
  auto& state = std::get<GuiState>(app.phase);
  bool devices_listed = false;
  // The signal is only looked at here: shutdown_app waits on it.
  while (!app.done->ready()) {
    // When several requests carry a link, the last one stays in pending_link_. A request without a
    // link changes nothing here.
    for (auto& request : take_handoff_requests(instance_dir_)) {
      if (request.link) {
        pending_link_ = std::move(request.link);
        main_log()->info("received a link from a later start");
      }
    }
    if (!devices_listed && state.device_lists) {
      // Empty until the listing thread has filled the slot, so it is asked again each turn until
      // the lists have been logged once.
      if (auto lists = state.device_lists->take()) {
        devices_listed = true;
        log_device_lists(*lists);
      }
    }
    // Event senders wait for room, so the channel is emptied every turn.
    while (auto kind = state.handles->try_receive_event()) {
      main_log()->debug("node event {}", log::kv("kind", *kind));
    }
    (void)app.done->wait_until(std::chrono::steady_clock::now() + poll_);
  }
  // The done signal is already there, so the wait inside ends at once; raising the shutdown watch
  // again changes nothing.
  shutdown_app(app, shutdown_);
  return {};
}

}  // namespace vovere::startup
