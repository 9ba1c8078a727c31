/*
 * Shares one DoneState between a sender and a receiver. Flags change under the mutex before the
 * notify and are never cleared, so a wait that begins late still sees them.
 */
#include "startup/done_signal.hpp"

namespace vovere::startup {

void DoneSender::send() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sent = true;
  }
  state_->cv.notify_all();
}

void DoneSender::drop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->cv.notify_all();
  state_.reset();
}

bool DoneReceiver::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->sent || state_->sender_gone;
}

DoneWait DoneReceiver::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_until(lock, deadline, [&] { return state_->sent || state_->sender_gone; });
  // A sender that sends and is then destroyed sets both flags, so sent is tested first.
  if (state_->sent) return DoneWait::Message;
  if (state_->sender_gone) return DoneWait::SenderGone;
  return DoneWait::Deadline;
}

std::pair<DoneSender, DoneReceiver> make_done_signal() {
  auto state = std::make_shared<detail::DoneState>();
  return {DoneSender(state), DoneReceiver(state)};
}

}  // namespace vovere::startup
