/*
 * Gives tests control over time, name lookups and file dialog answers without using the system's
 * own. The clocks and the resolver may be shared with worker threads: the clocks hold atomics and
 * the resolver takes a lock in its methods. The dialog has neither, so its requests and answers
 * belong on one thread. It keeps a promise for each unanswered request, and answer() fulfils them
 * in the order they were asked.
 */
#pragma once
// Fakes of the window side's service seams: clocks, resolver and file dialog.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gui/services/clocks.hpp"
#include "gui/services/file_dialog.hpp"
#include "gui/services/relay_test.hpp"

namespace vovere::gui::testing {

// Clocks that move only when told; the offset is fixed. Safe to read from other threads.
class FakeClocks final : public Clocks {
 public:
  explicit FakeClocks(std::uint64_t system_ms = 1'700'000'000'000ULL,
                      std::int64_t offset_seconds = 0)
      : system_ms_(system_ms), offset_(offset_seconds) {}

  std::uint64_t system_ms() const override { return system_ms_.load(); }
  Instant monotonic() const override {
    return Instant(std::chrono::nanoseconds(monotonic_ns_.load()));
  }
  std::int64_t utc_offset_at(std::int64_t) const override { return offset_.load(); }

  void set_system_ms(std::uint64_t ms) { system_ms_ = ms; }
  void set_offset(std::int64_t seconds) { offset_ = seconds; }
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by) {
    // The two clocks are separate atomics moved one after the other, so another thread can briefly
    // see the monotonic time moved and the system time not yet.
    monotonic_ns_ += by.count();
    // The cast drops fractions of a millisecond: advancing by 1.9 ms moves the monotonic clock by
    // 1.9 ms and the system clock by 1 ms.
    system_ms_ += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
  }

 private:
  std::atomic<std::uint64_t> system_ms_;
  // Starts at 1000 s rather than zero, which leaves room for instants before the start.
  std::atomic<std::int64_t> monotonic_ns_{1'000'000'000'000LL};
  std::atomic<std::int64_t> offset_;
};

// Names to addresses from a table; an unknown name fails. Records every lookup.
class FakeResolver final : public Resolver {
 public:
  void add(const std::string& host, std::vector<core::SocketAddr> addresses) {
    std::lock_guard lock(mutex_);
    table_[host] = std::move(addresses);
  }
  std::expected<std::vector<core::SocketAddr>, std::string> resolve(
      const std::string& host, std::uint16_t port) const override {
    std::lock_guard lock(mutex_);
    // Recorded before the table is searched, so lookups that fail are listed too.
    lookups_.push_back({host, port});
    auto it = table_.find(host);
    if (it == table_.end()) return std::unexpected(std::string("unknown host"));
    // The port is set on a copy. The table keeps its entries as added, and the port given to add()
    // never reaches the caller.
    auto out = it->second;
    for (auto& a : out) a.port = port;
    return out;
  }
  std::vector<std::pair<std::string, std::uint16_t>> lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<core::SocketAddr>> table_;
  // Mutable because resolve() is const in the interface and still has to record.
  mutable std::vector<std::pair<std::string, std::uint16_t>> lookups_;
};

// A dialog the test answers. Records each request.
class FakeFileDialog final : public FileDialog {
 public:
  struct Request {
    DialogMode mode;
    std::string suggested_name;
  };

  PendingFileDialog save(std::string suggested_name) override {
    return ask(DialogMode::Save, std::move(suggested_name));
  }
  PendingFileDialog open() override { return ask(DialogMode::Open, {}); }

  const std::vector<Request>& requests() const { return requests_; }
  // Answers the oldest request not yet answered.
  void answer(FileDialogAnswer answer) {
    // Needs at least one waiting request, since front() of an empty deque is undefined. The
    // promise may be destroyed right after set_value, because the future keeps the answer.
    waiting_.front().set_value(std::move(answer));
    waiting_.pop_front();
  }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  PendingFileDialog ask(DialogMode mode, std::string name) {
    requests_.push_back({mode, std::move(name)});
    // The promise stays here until answered. Destroying the dialog earlier breaks it, and the
    // pending future then holds an error instead of an answer.
    waiting_.emplace_back();
    return PendingFileDialog(waiting_.back().get_future());
  }

  std::vector<Request> requests_;
  std::deque<std::promise<FileDialogAnswer>> waiting_;
};

}  // namespace vovere::gui::testing
