#pragma once
// The clocks the window side reads: wall time, a monotonic instant and the local UTC offset.
// Tests give their own.

#include <chrono>
#include <cstdint>
#include <memory>

namespace vovere::gui {

using Instant = std::chrono::steady_clock::time_point;

class Clocks {
 public:
  virtual ~Clocks() = default;
  // Unix milliseconds of the system clock; 0 when it reads before 1970.
  virtual std::uint64_t system_ms() const = 0;
  // The monotonic clock.
  virtual Instant monotonic() const = 0;
  // Seconds east of UTC of the local time zone at the Unix second `unix_seconds`; 0 when
  // the system cannot tell.
  virtual std::int64_t utc_offset_at(std::int64_t unix_seconds) const = 0;
};

// The operating system's clocks and time zone (localtime_r, Windows localtime_s).
class SystemClocks final : public Clocks {
 public:
  std::uint64_t system_ms() const override;
  Instant monotonic() const override;
  std::int64_t utc_offset_at(std::int64_t unix_seconds) const override;
};

// One shared instance of the system clocks.
std::shared_ptr<const Clocks> system_clocks();

// The local time zone's offset at a Unix second, from the C library (which honours TZ);
// 0 when the conversion fails.
std::int64_t local_utc_offset(std::int64_t unix_seconds);

}  // namespace vovere::gui
