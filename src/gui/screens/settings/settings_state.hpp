#pragma once
// What the settings screens keep between frames beside the GUI state's own fields: the ids the
// settings windows' fields were filled for, the per-row drafts, the overwrite editor, the
// diagnostics counters, the desktop-integration cache, the relay saves waiting for the end of
// an edit, and the workers whose results the frames poll.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/bytes.hpp"
#include "media/devices.hpp"

namespace vovere::gui::screens {

using SteadyInstant = std::chrono::steady_clock::time_point;

// A per-row text field and the text it was last filled with from its record; a draft that still
// equals that text follows the record.
struct RowDraft {
  std::string text;
  std::string filled_with;
  bool operator==(const RowDraft&) const = default;
};

struct DiagnosticsCounters {
  std::uint64_t peers = 0;
  std::uint64_t direct_quic = 0;
  std::uint64_t direct_tcp = 0;
  std::uint64_t hubs = 0;
  std::uint64_t channels = 0;
  std::uint64_t relay_circuits = 0;
  std::uint64_t relay_paths = 0;
  std::uint64_t relay_abusive = 0;
  std::uint64_t dht_abusive = 0;
  float throughput_mbps = 0;
  bool operator==(const DiagnosticsCounters&) const = default;
};

// The desktop-integration rows as last checked.
struct IntegrationStatus {
  bool scheme_registered = false;
  bool shortcut_present = false;
  bool uninstall_present = false;
  std::optional<SteadyInstant> checked_at;
  bool known = false;  // a check has given its result
  bool operator==(const IntegrationStatus&) const = default;
};

// Starts `body` on a thread of its own; throws std::system_error when none can be had.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
inline ThreadStarter plain_threads() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

// One piece of blocking work at a time on a worker thread; the window polls for its result.
// The thread is started by the first job and kept for the next ones (starting a thread costs
// the frame of the click a tenth of a millisecond); it ends when the job is dropped, after the
// work it runs.
template <typename T>
class WorkerJob {
 public:
  WorkerJob() = default;
  WorkerJob(const WorkerJob&) = delete;
  WorkerJob& operator=(const WorkerJob&) = delete;
  ~WorkerJob() {
    if (shared_) {
      {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
      }
      shared_->wake.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  bool running() const { return running_; }

  // Starts `work`; the system's reason when no thread could be started. Does nothing (and
  // succeeds) while a job runs.
  std::optional<std::string> start(std::function<T()> work, const ThreadStarter& starter) {
    if (running_) return std::nullopt;
    if (!shared_) {
      auto shared = std::make_shared<Shared>();
      try {
        thread_ = starter([shared] { serve(*shared); });
      } catch (const std::system_error& e) {
        return std::string(e.what());
      }
      shared_ = std::move(shared);
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->work = std::move(work);
      shared_->done = false;
      shared_->value.reset();
    }
    shared_->wake.notify_one();
    running_ = true;
    return std::nullopt;
  }

  // The result once the work has ended (nullopt inside when it threw); nothing while it runs.
  std::optional<std::optional<T>> poll() {
    if (!running_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->done) return std::nullopt;
    running_ = false;
    return std::move(shared_->value);
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::function<T()> work;  // set: a job waits for the thread
    bool stop = false;
    bool done = false;
    std::optional<T> value;
  };

  // The worker thread: each job given, until stopped with none waiting.
  static void serve(Shared& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.wake.wait(lock, [&] { return s.stop || s.work != nullptr; });
      if (s.work == nullptr) return;
      std::function<T()> work = std::move(s.work);
      s.work = nullptr;
      lock.unlock();
      std::optional<T> value;
      try {
        value.emplace(work());
      } catch (...) {
        // The work's own errors are part of its result; nothing else is expected here.
      }
      lock.lock();
      s.value = std::move(value);
      s.done = true;
    }
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool running_ = false;
};

// What the desktop-integration worker gives: a check, or the outcome of Install / Uninstall.
struct IntegrationCheck {
  bool scheme_registered = false;
  bool shortcut_present = false;
  bool uninstall_present = false;
};
struct IntegrationChange {
  bool install = false;
  std::optional<std::string> error;  // the error's outermost message
};

// The desktop-integration operations; empty members are the system's.
struct DesktopIntegration {
  std::function<std::optional<std::filesystem::path>()> exe_path;
  std::function<IntegrationCheck(const std::filesystem::path& exe)> check;
  // The error's outermost message on failure.
  std::function<std::optional<std::string>(const std::filesystem::path& exe)> install;
  std::function<std::optional<std::string>()> uninstall;
};

struct HubSettingsCache;

struct SettingsScreensState {
  // Hub Settings: the hub its fields were filled for, the per-row drafts, and the last frame's
  // model.
  std::optional<core::HubId> hub_fields_for;
  std::shared_ptr<HubSettingsCache> hub_settings_cache;
  std::map<core::Id32, RowDraft> role_spec_drafts;
  std::map<core::PeerId, std::string> member_role_drafts;
  std::map<core::PeerId, std::string> member_ban_reason_drafts;

  // Channel Settings: the hub and channel its fields were filled for, and the overwrite editor.
  std::optional<std::pair<core::HubId, core::Id32>> channel_fields_for;
  std::string overwrite_role_input;
  std::string overwrite_allow_input;
  std::string overwrite_deny_input;

  DiagnosticsCounters diagnostics_counters;

  // Relays: the URLs whose test is still running, and a save waiting for an edit to end.
  std::set<std::string> relay_tests_running;
  bool relay_save_waiting = false;
  std::optional<SteadyInstant> relay_saved_at;

  // Desktop integration.
  IntegrationStatus integration_status;
  std::string setup_status;
  WorkerJob<IntegrationCheck> integration_check;
  WorkerJob<IntegrationChange> integration_change;
  // Install and Uninstall clicks so far, the count a running check started at (a check that
  // saw the system before a change is dropped), and whether the last change installs.
  std::uint64_t integration_changes = 0;
  std::uint64_t check_started_at_change = 0;
  bool changing_installs = false;
  DesktopIntegration desktop;

  // Refresh devices: the listing on its worker, and what lists the devices (tests give their
  // own).
  WorkerJob<media::MediaDeviceLists> device_refresh;
  std::function<media::MediaDeviceLists()> list_devices = [] {
    return media::enumerate_media_devices();
  };

  // Threads of the workers and the relay tests (tests give their own).
  ThreadStarter start_thread = plain_threads();
};

}  // namespace vovere::gui::screens
