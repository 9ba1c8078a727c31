#pragma once
// Labels for times, sizes, ages and message texts. Pure: "now" and the time zone come in as
// arguments.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/services/clocks.hpp"

namespace vovere::gui {

// Seconds east of UTC in effect at a Unix second.
using UtcOffsetAt = std::function<std::int64_t(std::int64_t unix_seconds)>;

struct LocalDateTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;  // 1..12
  std::uint32_t day = 1;    // 1..31
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  std::uint32_t millisecond = 0;

  bool operator==(const LocalDateTime&) const = default;
};

// Times at or after this (the year 10000 in UTC) have no local form.
inline constexpr std::uint64_t kLocalTimeLimitMs = 253'402'300'800'000ULL;

// The local calendar date and time of a Unix millisecond time, or nullopt when it has none.
std::optional<LocalDateTime> to_local_datetime(std::uint64_t unix_ms, const UtcOffsetAt& offset_at);

// "09:05" today, "Yesterday 23:59", "5 Mar 14:03" this year, "5 Mar 2024 14:03" otherwise;
// "--:--" for a time without a local form.
std::string format_message_time(std::uint64_t unix_ms, std::uint64_t now_ms,
                                const UtcOffsetAt& offset_at);
// The same with "now" and the time zone from the clocks.
std::string format_message_time(std::uint64_t unix_ms, const Clocks& clocks);

// "1023 B", "1.5 KB", "2.0 MB", "1.00 GB" (powers of 1024).
std::string format_byte_size(std::uint64_t size);

// "never", "just now", "59s ago", "125m ago".
std::string format_relative_age(std::optional<Instant> instant, Instant now);

// Line feeds become spaces; more than `max_chars` characters (Unicode scalar values) are cut
// to `max_chars` followed by "...". Never cuts inside a character; bytes that are not UTF-8
// count one each.
std::string one_line_preview(std::string_view text, std::size_t max_chars);

// The text without any character of the Unicode White_Space set.
std::string strip_whitespace(std::string_view text);

}  // namespace vovere::gui
