#pragma once
// Unlock and launch of the node: the locked state, the notice for a failed launch, the launch
// itself, and the application object the window owns.

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/capsule.hpp"
#include "core/socket_addr.hpp"
#include "media/devices.hpp"
#include "startup/done_signal.hpp"
#include "startup/layout.hpp"
#include "startup/runtime.hpp"
#include "startup/secret_field.hpp"
#include "startup/settings.hpp"
#include "supervisor/commands.hpp"
#include "supervisor/state.hpp"

namespace vovere::app {
class Node;
}

namespace vovere::startup {

struct SupervisorConfig {
  std::filesystem::path data_dir;
  IdentitySettings identity;
  core::SocketAddr listen;
  std::optional<core::SocketAddr> advertised;
};

// What the constructed supervisor hands back (bind and advertised addresses, the node, the
// command sender, the node-event receiver), seen through the calls start-up makes.
class SupervisorHandles {
 public:
  virtual ~SupervisorHandles() = default;
  virtual core::SocketAddr bind_addr() const = 0;
  virtual std::optional<core::SocketAddr> advertised_addr() const = 0;
  virtual std::shared_ptr<app::Node> node() const = 0;
  // Non-blocking posts; a command that finds the channel full or closed is dropped.
  virtual void post_connect_to_address(const core::SocketAddr& addr) = 0;
  // LoadDirectMessages, LoadDirectCalls, LoadFileTransfers, LoadAppPreferences, in this order.
  virtual void post_load_commands() = 0;
  // Non-blocking receive of the next node event: its kind, or nullopt when none is waiting.
  virtual std::optional<std::string> try_receive_event() = 0;
  // The command sender (copies share the channel); a closed one when there is none.
  virtual supervisor::CommandSender commands() const { return {}; }
  // The media channel's sender (voice frames, video fragments); a closed one when there is none.
  virtual supervisor::MediaSender media() const { return {}; }
  // The node-event receiver, handed over once; later calls give an empty one.
  virtual supervisor::ChannelReceiver<supervisor::NodeEvent> take_events() { return {}; }
};

// Raises the shutdown watch; does nothing once nobody listens. Raising twice changes nothing.
using ShutdownSender = std::function<void()>;

struct StartedSupervisor {
  std::unique_ptr<SupervisorHandles> handles;
  ShutdownSender shutdown;
};

// Builds the supervisor: creates the shutdown watch, constructs the supervisor with the watch's
// receiver (on the runtime, waited for), and spawns its run task, which sends `done` once the
// loop has ended and the supervisor is dropped. Errors carry "failed to initialize supervisor".
class SupervisorLauncher {
 public:
  virtual ~SupervisorLauncher() = default;
  virtual std::expected<StartedSupervisor, ErrorChain> start_supervisor(SupervisorConfig config,
                                                                        Runtime& runtime,
                                                                        DoneSender done) = 0;
};

// A single-message mailbox between threads (the device lists).
template <typename T>
class Mailbox {
 public:
  void send(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
  }
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
};

// The running phase: what the window's state is built from.
struct GuiState {
  std::shared_ptr<Runtime> runtime;  // first: destroyed last
  std::unique_ptr<SupervisorHandles> handles;
  ShutdownSender shutdown;
  std::filesystem::path exe;
  std::filesystem::path profile_dir;
  core::SocketAddr bind_addr;
  std::optional<core::SocketAddr> advertised_addr;
  // The launch's media-device listing, filled once by a plain thread.
  std::shared_ptr<media::DeviceListSlot> device_lists;
};

struct LaunchResult {
  GuiState state;
  DoneReceiver done;
};

// What the launch needs besides its arguments.
struct LaunchDeps {
  SupervisorLauncher* launcher = nullptr;
  platform::EnvLookup env;  // the bootstrap variables
  app::CapsuleKdf kdf = app::default_capsule_kdf();
  unsigned runtime_threads = 0;
};

std::expected<LaunchResult, ErrorChain> launch_node(
    const std::shared_ptr<const ProfileLayout>& layout, const std::filesystem::path& profile_dir,
    const core::SocketAddr& listen, const std::optional<core::SocketAddr>& advertised,
    IdentitySettings identity, const LaunchDeps& deps);

// Waits for a stop signal (Ctrl-C, SIGTERM) on the runtime; then logs "received shutdown
// signal" and raises the watch.
void watch_ctrl_c(Runtime& runtime, ShutdownSender shutdown);

// The first-run and unlock form.
struct UnlockForm {
  std::filesystem::path profile_dir;
  std::string display_name;
  SecretField password;
  SecretField password_again;
  std::string recovery_user_name;
  SecretField recovery_password;
  std::string notice;
  core::SocketAddr listen;
  std::optional<core::SocketAddr> advertised;
  bool unlock_mode = false;
  bool busy = false;
};

// What start-up hands to the app creator.
struct LaunchOptions {
  std::filesystem::path profile_dir;
  std::filesystem::path instance_dir;
  std::optional<std::string> pending_link;
  core::SocketAddr listen;
  std::optional<core::SocketAddr> advertised;
  // Taken out once by the first app creator.
  std::shared_ptr<std::mutex> settings_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<IdentitySettings>> identity =
      std::make_shared<std::optional<IdentitySettings>>();
  std::shared_ptr<const ProfileLayout> layout;
  // What a launch from the unlock screen needs (set by run_main).
  std::shared_ptr<const LaunchDeps> launch_deps;

  std::optional<IdentitySettings> take_identity() const;
};

UnlockForm locked_app_state(const LaunchOptions& options, const core::SocketAddr& listen,
                            const std::optional<core::SocketAddr>& advertised, bool has_identity);

// "Wrong password." for the two wrong-password failures, a finished sentence unchanged, else
// "VOVERE could not start: " and the whole chain.
std::string unlock_error_text(const ErrorChain& error);

inline constexpr std::string_view kInviteLinkNotice = "Unlock VOVERE to open the invite link.";

// The application object: its phase, the done signal of a successful launch, the password
// kept for sealing, and the shared layout.
struct AppObject {
  std::variant<UnlockForm, GuiState> phase;
  std::optional<DoneReceiver> done;
  std::optional<platform::SecretText> password;
  std::shared_ptr<const ProfileLayout> layout;

  bool running() const { return std::holds_alternative<GuiState>(phase); }
};

// The app creator's steps without drawing: takes the settings once, launches at once when they
// came from the environment, otherwise (or when that fails) builds the form.
AppObject create_app(const LaunchOptions& options, const LaunchDeps& deps);

struct ShutdownOptions {
  std::chrono::milliseconds wait{3000};
  app::CapsuleKdf kdf = app::default_capsule_kdf();
};

// The teardown: raises the shutdown watch, waits at most `wait` for the done signal, and when
// the node stopped and the identity was unlocked in this run, raises the generation and seals
// the profile into the executable. A failure is one warning; the exit goes on.
void shutdown_app(AppObject& app, const ShutdownOptions& options = {});

}  // namespace vovere::startup
