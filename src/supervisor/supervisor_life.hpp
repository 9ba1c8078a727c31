#pragma once
// A handle on a supervisor for tasks that may outlive it (a hub join, say): the task keeps the
// handle, and reaches the supervisor only through a lease taken between two of its waits.
#include <atomic>
#include <memory>
#include <mutex>

namespace vovere::supervisor {

class Supervisor;

class SupervisorLife {
 public:
  // The supervisor, or nothing once its life has ended. While a lease is held the supervisor's
  // destructor waits, so a lease never lives across a wait.
  class Lease {
   public:
    explicit operator bool() const { return supervisor_ != nullptr; }
    Supervisor& operator*() const { return *supervisor_; }
    Supervisor* operator->() const { return supervisor_; }

   private:
    friend class SupervisorLife;
    Lease(std::unique_lock<std::recursive_mutex> lock, Supervisor* supervisor)
        : lock_(std::move(lock)), supervisor_(supervisor) {}
    std::unique_lock<std::recursive_mutex> lock_;
    Supervisor* supervisor_;
  };

  explicit SupervisorLife(Supervisor& supervisor) : supervisor_(&supervisor) {}
  SupervisorLife(const SupervisorLife&) = delete;
  SupervisorLife& operator=(const SupervisorLife&) = delete;

  [[nodiscard]] Lease lease() {
    std::unique_lock lock(mutex_);
    if (!supervisor_) return Lease({}, nullptr);
    return Lease(std::move(lock), supervisor_);
  }
  // Whether the supervisor is gone; a task checks it after a wait to stop quietly.
  [[nodiscard]] bool ended() const { return ended_.load(std::memory_order_acquire); }
  // Called first thing by the supervisor's destructor: waits for the lease held elsewhere,
  // then refuses every later one.
  void end() {
    std::lock_guard lock(mutex_);
    supervisor_ = nullptr;
    ended_.store(true, std::memory_order_release);
  }

 private:
  std::recursive_mutex mutex_;
  Supervisor* supervisor_;
  std::atomic<bool> ended_{false};
};

using SupervisorHandle = std::shared_ptr<SupervisorLife>;

}  // namespace vovere::supervisor
