#pragma once
// Repeated failures of one kind of request, per endpoint: the first is logged, later ones at
// most once an interval, each logged line telling how many failures it stands for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vovere::establish {

// Mailbox fetches of a joiner, and the publications of an invite's signaling.
inline constexpr std::chrono::minutes kFetchFailureInterval{1};
inline constexpr std::chrono::minutes kPublishFailureInterval{10};

class FailureLog {
 public:
  // Monotonic milliseconds.
  using Clock = std::function<std::uint64_t()>;

  // The steady clock unless one is given.
  explicit FailureLog(std::chrono::milliseconds interval, Clock now = {});

  // A failure of the endpoint: the number of failures the line to log now stands for (this one
  // and those held back since the last line), or nothing when it is held back.
  [[nodiscard]] std::optional<std::uint64_t> admit(std::string_view endpoint);

 private:
  struct Entry {
    std::uint64_t logged_at = 0;
    std::uint64_t held_back = 0;
  };
  std::mutex mutex_;
  std::uint64_t interval_ms_;
  Clock now_;
  std::map<std::string, Entry, std::less<>> entries_;  // the configured endpoints only
};

}  // namespace vovere::establish
