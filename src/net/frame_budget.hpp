#pragma once
// The bytes a node holds in frames that are still arriving, over all its links. Each link's
// read half takes a FrameHold; the framing grows the hold before it grows a body buffer and
// gives it back when the frame is complete or the read fails. When the budget is short, the
// link holding the most is closed: when that is another link, the growing one waits for the
// bytes it gives back, when it is the growing link itself, its read fails. A link's
// partial frame therefore never takes the memory of the node, however many links a peer
// opens. Thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <asio.hpp>

namespace vovere::net {

inline constexpr std::size_t kDefaultFrameBudget = 256u << 20;

class FrameBudget;

// One link's account in a budget; released with the link.
class FrameHold {
 public:
  ~FrameHold();
  FrameHold(const FrameHold&) = delete;
  FrameHold& operator=(const FrameHold&) = delete;

  // Holds `bytes` for the frame being read (its buffer size so far). True once they are held;
  // false when this link is the one to close (the read then fails).
  asio::awaitable<bool> grow_to(std::size_t bytes);
  // The frame is complete, or its read failed.
  void release();
  std::size_t held() const;

 private:
  friend class FrameBudget;
  FrameHold(std::shared_ptr<FrameBudget> budget, std::function<void()> close);
  std::shared_ptr<FrameBudget> budget_;
  std::function<void()> close_;
  // Under the budget's lock.
  std::size_t held_ = 0;
  bool closing_ = false;
  std::list<FrameHold*>::iterator place_;
};

class FrameBudget : public std::enable_shared_from_this<FrameBudget> {
 public:
  static std::shared_ptr<FrameBudget> make(std::size_t total = kDefaultFrameBudget);

  // `close` ends the link; it is called at most once, from the thread of another link's read.
  std::shared_ptr<FrameHold> open(std::function<void()> close);
  std::size_t total() const { return total_; }
  std::size_t held() const;
  // How long a growing link waits for bytes that a closed link gives back.
  static constexpr std::chrono::milliseconds kWait{2'000};

 private:
  friend class FrameHold;
  explicit FrameBudget(std::size_t total) : total_(total) {}
  enum class Step { Held, Wait, Refused };
  // Under the lock: holds the bytes, or picks the link to close (into `to_close`).
  Step try_grow(FrameHold& hold, std::size_t bytes, std::function<void()>& to_close);

  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::list<FrameHold*> holds_;
};

}  // namespace vovere::net
