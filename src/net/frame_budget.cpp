#include "net/frame_budget.hpp"

#include <optional>
#include <utility>

namespace vovere::net {

std::shared_ptr<FrameBudget> FrameBudget::make(std::size_t total) {
  return std::shared_ptr<FrameBudget>(new FrameBudget(total));
}

std::shared_ptr<FrameHold> FrameBudget::open(std::function<void()> close) {
  std::shared_ptr<FrameHold> hold(new FrameHold(shared_from_this(), std::move(close)));
  std::lock_guard lock(mutex_);
  hold->place_ = holds_.insert(holds_.end(), hold.get());
  return hold;
}

std::size_t FrameBudget::held() const {
  std::lock_guard lock(mutex_);
  return used_;
}

FrameBudget::Step FrameBudget::try_grow(FrameHold& hold, std::size_t bytes,
                                        std::function<void()>& to_close) {
  if (bytes <= hold.held_) return Step::Held;
  const std::size_t more = bytes - hold.held_;
  if (used_ + more <= total_) {
    used_ += more;
    hold.held_ = bytes;
    return Step::Held;
  }
  // The link holding the most goes; this one when it would hold the most.
  FrameHold* largest = nullptr;
  for (FrameHold* other : holds_)
    if (other != &hold && !other->closing_ && (!largest || other->held_ > largest->held_))
      largest = other;
  if (!largest || largest->held_ <= bytes) {
    // Nothing left to close but links already closing: wait for what they give back, unless
    // even that would not be enough.
    std::size_t closing = 0;
    for (FrameHold* other : holds_)
      if (other->closing_) closing += other->held_;
    if (closing == 0 || used_ - closing + more > total_) return Step::Refused;
    return Step::Wait;
  }
  largest->closing_ = true;
  to_close = largest->close_;
  return Step::Wait;
}

FrameHold::FrameHold(std::shared_ptr<FrameBudget> budget, std::function<void()> close)
    : budget_(std::move(budget)), close_(std::move(close)) {}

FrameHold::~FrameHold() {
  std::lock_guard lock(budget_->mutex_);
  budget_->used_ -= held_;
  budget_->holds_.erase(place_);
}

asio::awaitable<bool> FrameHold::grow_to(std::size_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + FrameBudget::kWait;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    std::function<void()> to_close;
    FrameBudget::Step step;
    {
      std::lock_guard lock(budget_->mutex_);
      step = closing_ ? FrameBudget::Step::Refused : budget_->try_grow(*this, bytes, to_close);
    }
    if (to_close) to_close();
    if (step == FrameBudget::Step::Held) co_return true;
    if (step == FrameBudget::Step::Refused || std::chrono::steady_clock::now() >= deadline)
      co_return false;
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(std::chrono::milliseconds(10));
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void FrameHold::release() {
  std::lock_guard lock(budget_->mutex_);
  budget_->used_ -= held_;
  held_ = 0;
}

std::size_t FrameHold::held() const {
  std::lock_guard lock(budget_->mutex_);
  return held_;
}

}  // namespace vovere::net
