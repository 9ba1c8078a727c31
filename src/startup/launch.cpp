/*
 * Turns the start options into either a running node with its GUI state or an unlock form with a
 * notice, and winds the result down at exit. create_app takes the identity, keeps a clone of its
 * password and calls launch_node, which restores the profile, builds the runtime, starts the
 * supervisor and fills GuiState. The done receiver and the password stay in the AppObject, where
 * shutdown_app uses them to wait for the supervisor and then seal the profile folder into the
 * executable. That order matters: the folder is sealed only once the node has stopped.
 */
#include "startup/launch.hpp"

#include <limits>

#include "core/log.hpp"
#include "startup/restore.hpp"
#include "storage/file_io.hpp"

namespace vovere::startup {

namespace fs = std::filesystem;

namespace {

auto main_log() { return log::get("vovere"); }

std::string addr_text(const std::optional<core::SocketAddr>& addr) {
  return addr ? addr->to_string() : std::string("none");
}

}  // namespace

void watch_ctrl_c(Runtime& runtime, ShutdownSender shutdown) {
  auto signals = std::make_shared<asio::signal_set>(runtime.context());
  for (int number : platform::stop_signals()) {
    asio::error_code ec;
    signals->add(number, ec);
    if (ec) return;  // cannot listen: nothing is raised
  }
  // The handler holds the signal set it waits on, which keeps the set alive after this function
  // returns. The wait is armed once, so only the first stop signal is handled here.
  signals->async_wait([signals, shutdown = std::move(shutdown)](const asio::error_code& ec, int) mutable {
    if (ec) return;
    main_log()->info("received shutdown signal");
    if (shutdown) shutdown();
    shutdown = nullptr;
  });
}

std::expected<LaunchResult, ErrorChain> launch_node(const std::shared_ptr<const ProfileLayout>& layout,
                                                    const fs::path& profile_dir, const core::SocketAddr& listen,
                                                    const std::optional<core::SocketAddr>& advertised,
                                                    IdentitySettings identity, const LaunchDeps& deps) {
  // 1. The profile folder from the capsule or a legacy location.
  if (auto restored = restore_profile(*layout, identity.password.view(), deps.kdf); !restored) {
    // The wrap adds an outer message; unlock_error_text looks for the wrong-password text anywhere
    // in the displayed error, not just at its start.
    return std::unexpected(std::move(restored.error()).wrap("failed to unlock or recover EXE profile capsule"));
  }
  // 2. The data folder.
  if (auto made = platform::create_private_dirs(profile_dir); !made) {
    return std::unexpected(ErrorChain("failed to create data dir: " + path_text(profile_dir), made.error()));
  }
  main_log()->info("data directory ready {}", log::kv("data_dir", path_text(profile_dir)));
  // 3. The runtime.
  std::shared_ptr<Runtime> runtime;
  try {
    // The constructor may throw, so the exception is turned into an ErrorChain like the other
    // failures here.
    runtime = std::make_shared<Runtime>(deps.runtime_threads);
  } catch (const std::exception& e) {
    return std::unexpected(ErrorChain("failed to build the asynchronous runtime", e.what()));
  }
  // 4. The supervisor done signal (the launcher makes the shutdown watch with the supervisor).
  auto [done_sender, done_receiver] = make_done_signal();
  // 5. The bootstrap peers.
  auto peers = bootstrap_peers_from_env(deps.env);
  // A failure here ends the launch before a supervisor exists, so there is nothing to stop.
  if (!peers) return std::unexpected(peers.error());
  // 6. The supervisor.
  SupervisorConfig config{profile_dir, std::move(identity), listen, advertised};
  // The identity, with its password, and the done sender are given away here. Later code can use
  // neither, which is why create_app clones the password before the launch.
  auto started = deps.launcher->start_supervisor(std::move(config), *runtime, std::move(done_sender));
  if (!started) return std::unexpected(started.error());
  auto& handles = *started->handles;
  // 7. One connect per bootstrap peer.
  for (const auto& peer : *peers) {
    main_log()->info("connecting to configured WAN bootstrap peer {}", log::kv("addr", peer.to_string()));
    handles.post_connect_to_address(peer);
  }
  // 8.
  main_log()->info("supervisor running, launching GUI {} {}", log::kv("bind_addr", handles.bind_addr().to_string()),
                   log::kv("advertised_addr", addr_text(handles.advertised_addr())));
  // 9. The stop-signal watcher.
  watch_ctrl_c(*runtime, started->shutdown);
  // 10. The running state.
  GuiState state;
  state.bind_addr = handles.bind_addr();
  state.advertised_addr = handles.advertised_addr();
  state.runtime = std::move(runtime);
  state.handles = std::move(started->handles);
  // The signal watcher already has its own copy, so a stop signal and shutdown_app can each stop
  // the node.
  state.shutdown = std::move(started->shutdown);
  state.exe = layout->exe;
  state.profile_dir = layout->profile_dir;
  // 11. The device lists, from a plain thread that is not joined.
  state.device_lists = std::make_shared<media::DeviceListSlot>();
  try {
    // The detached thread gets a weak reference, so it does not keep the slot alive once the GUI
    // state is released.
    std::thread([out = std::weak_ptr<media::DeviceListSlot>(state.device_lists)] {
      media::enumerate_devices_worker(out);
    }).detach();
  } catch (const std::system_error& e) {
    // The lists stay empty until the first refresh.
    main_log()->warn("device enumeration thread could not start: {}", e.what());
  }
  // 12.
  state.handles->post_load_commands();
  return LaunchResult{std::move(state), std::move(done_receiver)};
}

// Hands the identity out once. Moving from an optional leaves it engaged with a moved-from value,
// so the reset is what makes a second call return none. The mutex covers both steps.
std::optional<IdentitySettings> LaunchOptions::take_identity() const {
  std::lock_guard lock(*settings_mutex);
  std::optional<IdentitySettings> out = std::move(*identity);
  identity->reset();
  return out;
}

UnlockForm locked_app_state(const LaunchOptions& options, const core::SocketAddr& listen,
                            const std::optional<core::SocketAddr>& advertised, bool has_identity) {
  UnlockForm form;
  form.profile_dir = options.profile_dir;
  form.listen = listen;
  form.advertised = advertised;
  // Either sign of an identity is enough: the answer the caller got earlier, or one found in the
  // profile folder now.
  form.unlock_mode = has_identity || holds_identity(options.profile_dir);
  return form;
}

std::string unlock_error_text(const ErrorChain& error) {
  const std::string text = error.display();
  // Only the two wrong-password failures: the capsule's AEAD after a good checksum, and the
  // identity seed's.
  if (text.find("failed to decrypt profile capsule") != std::string::npos ||
      text.find("failed to decrypt identity with configured password") != std::string::npos) {
    return "Wrong password.";
  }
  // A single error without a cause that ends in a full stop is taken as a finished sentence for
  // the user: "The disk is full." is shown as it is, while "disk full" becomes "VOVERE could not
  // start: disk full".
  if (!error.has_cause() && !text.empty() && text.back() == '.') return text;
  return "VOVERE could not start: " + text;
}

AppObject create_app(const LaunchOptions& options, const LaunchDeps& deps) {
  AppObject app;
  app.layout = options.layout;
  auto identity = options.take_identity();
  // Asked before launch_node runs, because restoring the profile can change what is on disk.
  const bool has_identity = options.layout->has_identity();
  std::string notice;
  if (identity) {
    platform::SecretText kept = identity->password.clone();
    auto launched = launch_node(options.layout, options.profile_dir, options.listen, options.advertised,
                                std::move(*identity), deps);
    if (launched) {
      // Only a successful launch fills done and password. Without them shutdown_app neither waits
      // nor seals.
      app.phase = std::move(launched->state);
      app.done.emplace(std::move(launched->done));
      app.password.emplace(std::move(kept));
      return app;
    }
    // The error stays the notice, also with a pending link (which stays pending).
    notice = unlock_error_text(launched.error());
  } else if (options.pending_link) {
    notice = std::string(kInviteLinkNotice);
  }
  UnlockForm form = locked_app_state(options, options.listen, options.advertised, has_identity);
  form.notice = std::move(notice);
  app.phase = std::move(form);
  return app;
}

namespace {

// Records the next generation in the profile folder, seals the folder into a new executable and
// swaps that in. Each step runs only if the one before succeeded.
std::expected<void, ErrorChain> seal_profile(const ProfileLayout& layout, std::string_view password,
                                             const app::CapsuleKdf& kdf) {
  const fs::path& dir = layout.profile_dir;
  if (auto made = platform::create_private_dirs(dir); !made) {
    return std::unexpected(ErrorChain("failed to create " + path_text(dir), made.error()));
  }
  // The counter saturates: after the maximum comes the maximum, never 0.
  std::uint64_t generation = app::read_capsule_generation(dir);
  if (generation < std::numeric_limits<std::uint64_t>::max()) ++generation;
  const std::string text = std::to_string(generation);
  const fs::path file = dir / app::kGenerationFile;
  // The number is written before the seal so that the folder being sealed already holds it. If 7
  // was read, the folder says 8 from here on, even when the seal or the swap then fails.
  if (auto written = storage::write_file_atomically(file, core::as_bytes(text), storage::unique_temp_path(file));
      !written) {
    return std::unexpected(ErrorChain("failed to record profile generation in " + path_text(dir), written.error()));
  }
  auto next = app::seal_profile_to_exe(dir, password, layout.exe, kdf);
  if (!next) return std::unexpected(next.error());
  return app::swap_in_sealed_exe(*next, layout.exe);
}

}  // namespace

// Stops the node, waits, seals and releases, in that order; the runtime must outlive the wait
// because the supervisor runs on it. A failed seal is logged and does not stop the exit. A second
// call finds no running state, receiver or password and so does nothing more.
void shutdown_app(AppObject& app, const ShutdownOptions& options) {
  // 1. Stop the node.
  if (auto* state = std::get_if<GuiState>(&app.phase); state && state->shutdown) state->shutdown();
  // 2. Wait for the supervisor loop to end.
  bool stopped = true;
  if (app.done) {
    const auto outcome = app.done->wait_until(std::chrono::steady_clock::now() + options.wait);
    // A sender that went away without a message also counts as stopped; only a passed deadline
    // does not.
    stopped = outcome != DoneWait::Deadline;
    app.done.reset();
  }
  // 3.-4. Seal when the identity was unlocked in this run, and only a stopped node.
  if (app.password && app.layout) {
    // After a timeout the seal is replaced by an error, so both cases reach the same warning and
    // the executable is left alone.
    std::expected<void, ErrorChain> sealed =
        stopped ? seal_profile(*app.layout, app.password->view(), options.kdf)
                : std::expected<void, ErrorChain>(std::unexpected(ErrorChain("node still running")));
    if (!sealed) {
      main_log()->warn("profile kept in its folder; the EXE copy was not updated {}",
                       log::kv("error", sealed.error().display()));
    }
    app.password.reset();
  }
  // 5. Release the running state (stops the runtime).
  app.phase = UnlockForm{};
}

}  // namespace vovere::startup
