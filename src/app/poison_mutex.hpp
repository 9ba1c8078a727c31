#pragma once
// A value behind a blocking mutex that is poisoned for good when a step fails while holding
// it: an exception escaping the step marks the value as possibly half changed, and every
// later step is refused (the lock is still taken and released normally, so nothing blocks).

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/log.hpp"

namespace vovere::app {

inline constexpr std::string_view kLockPoisoned = "lock poisoned";

template <typename T>
class PoisonMutex {
 public:
  template <typename... Args>
  explicit PoisonMutex(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Runs `step` on the value under the lock. Nothing (and `step` does not run) when the
  // value is poisoned; nothing when `step` throws, which poisons it. A step returning void
  // gives true when it ran.
  template <typename F>
  auto with(F&& step) {
    using R = std::invoke_result_t<F, T&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::lock_guard lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::optional<Out>();
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(step)(value_);
        return std::optional<Out>(true);
      } else {
        return std::optional<Out>(std::forward<F>(step)(value_));
      }
    } catch (const std::exception& e) {
      poison(e.what());
    } catch (...) {
      poison("unknown failure");
    }
    return std::optional<Out>();
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }

 private:
  void poison(const char* what) {
    poisoned_.store(true, std::memory_order_release);
    log::get("vovere::node")
        ->error("a step failed while holding a lock; it stays poisoned {} {}",
                log::kv("lock", name_), log::kv("error", std::string_view(what)));
  }

  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vovere::app
