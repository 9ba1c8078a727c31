/*
 * Reads the wall clock, the monotonic clock and the local UTC offset from the standard libraries.
 * SystemClocks passes its offset query to local_utc_offset, which works the offset out from local
 * calendar fields and civil::days_from_date.
 */
#include "gui/services/clocks.hpp"

#include <ctime>

#include "gui/services/civil_date.hpp"

namespace vovere::gui {

std::int64_t local_utc_offset(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  // A time_t narrower than 64 bits could change the value; the round trip catches that and gives 0
  // instead of another instant's offset.
  if (static_cast<std::int64_t>(t) != unix_seconds) return 0;
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &t) != 0) return 0;
#else
  if (localtime_r(&t, &local) == nullptr) return 0;
#endif
  // The local calendar fields read as if they were UTC, minus the instant itself.
  const std::int64_t local_seconds = civil::days_from_date(std::int64_t{local.tm_year} + 1900,
                                                           static_cast<unsigned>(local.tm_mon + 1),
                                                           static_cast<unsigned>(local.tm_mday)) *
                                         86400 +
                                     local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // At instant 0 in a zone one hour east, the fields read 01:00:00 on 1970-01-01, so the result is
  // 3600.
  return local_seconds - unix_seconds;
}

std::uint64_t SystemClocks::system_ms() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Instant SystemClocks::monotonic() const {
  return std::chrono::steady_clock::now();
}

std::int64_t SystemClocks::utc_offset_at(std::int64_t unix_seconds) const {
  return local_utc_offset(unix_seconds);
}

std::shared_ptr<const Clocks> system_clocks() {
  static const auto clocks = std::make_shared<const SystemClocks>();
  return clocks;
}

}  // namespace vovere::gui
