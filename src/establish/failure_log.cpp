/*
 * Thins out repeated failures per endpoint: admit finds the endpoint's entry under the mutex and
 * either starts a new interval or counts the failure towards the next logged line.
 */
#include "establish/failure_log.hpp"

namespace vovere::establish {

namespace {

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

FailureLog::FailureLog(std::chrono::milliseconds interval, Clock now)
    : interval_ms_(static_cast<std::uint64_t>(interval.count())),
      now_(now ? std::move(now) : Clock(steady_ms)) {}

std::optional<std::uint64_t> FailureLog::admit(std::string_view endpoint) {
  const std::uint64_t now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(endpoint);
  if (it == entries_.end()) {
    entries_.emplace(std::string(endpoint), Entry{now, 0});
    return 1;
  }
  Entry& entry = it->second;
  // A clock that went back counts as the interval having passed.
  if (now >= entry.logged_at && now - entry.logged_at < interval_ms_) {
    ++entry.held_back;
    return std::nullopt;
  }
  // With an interval of 60000 ms, failures at 0, 10000, 20000 and 60000 return 1, nothing, nothing
  // and 3.
  const std::uint64_t failures = entry.held_back + 1;
  entry = Entry{now, 0};
  return failures;
}

}  // namespace vovere::establish
