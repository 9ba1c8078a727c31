#pragma once
// The supervisor done signal: the run task sends once after the supervisor loop has ended and
// the supervisor has been dropped; the application waits on it at exit. A mutex and condition
// variable, so the wait ends at the message, at the deadline or when the sender goes away,
// and no sent value is ever lost.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace vovere::startup {

namespace detail {
struct DoneState {
  std::mutex mutex;
  std::condition_variable cv;
  bool sent = false;
  bool sender_gone = false;
};
}  // namespace detail

class DoneSender {
 public:
  explicit DoneSender(std::shared_ptr<detail::DoneState> state) : state_(std::move(state)) {}
  DoneSender(DoneSender&&) noexcept = default;
  DoneSender& operator=(DoneSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  DoneSender(const DoneSender&) = delete;
  DoneSender& operator=(const DoneSender&) = delete;
  ~DoneSender() { drop(); }

  // A receiver that is already gone is not an error.
  void send();

 private:
  void drop();
  std::shared_ptr<detail::DoneState> state_;
};

enum class DoneWait { Message, SenderGone, Deadline };

class DoneReceiver {
 public:
  explicit DoneReceiver(std::shared_ptr<detail::DoneState> state) : state_(std::move(state)) {}

  // Whether the signal came or the sender went away; takes nothing.
  bool ready() const;
  DoneWait wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<detail::DoneState> state_;
};

std::pair<DoneSender, DoneReceiver> make_done_signal();

}  // namespace vovere::startup
