/*
 * Turns times, byte counts, ages and raw text into short label strings. Message times go through
 * to_local_datetime, which shifts the Unix time by the zone offset and splits it into a date and a
 * clock time; the formatter then compares that date with today's and yesterday's to decide how
 * much to show. The two text functions walk UTF-8 with one shared length helper, so neither splits
 * a well-formed character. Nothing is kept between calls.
 */
#include "gui/services/text_format.hpp"

#include <array>

#include <fmt/format.h>

#include "gui/services/civil_date.hpp"
#include "net/discovery/white_space.hpp"

namespace vovere::gui {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// C++ division truncates toward zero, so -1 / 1000 is 0 where the floor is -1. Flooring keeps the
// remainder within a day non-negative for local times before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The byte length of the UTF-8 character at `pos`: its whole sequence when well formed,
// else 1.
std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = 0;
  char32_t min = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 1;
  }
  if (pos + len > text.size()) return 1;
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[pos + i]);
    if ((c & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms fail the minimum (E0 80 80 decodes to 0, below 0x800); surrogates and values
  // past U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  return len;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<LocalDateTime> to_local_datetime(std::uint64_t unix_ms,
                                               const UtcOffsetAt& offset_at) {
  // Checked before the cast, so the value fits a signed 64-bit integer and the arithmetic below
  // cannot overflow.
  if (unix_ms >= kLocalTimeLimitMs) return std::nullopt;
  const auto utc_ms = static_cast<std::int64_t>(unix_ms);
  std::int64_t offset = offset_at ? offset_at(floor_div(utc_ms, 1000)) : 0;
  // No real zone is a day or more from UTC; a wild answer counts as unknown.
  if (offset <= -86400 || offset >= 86400) offset = 0;
  const std::int64_t local_ms = utc_ms + offset * 1000;
  const std::int64_t days = floor_div(local_ms, kMsPerDay);
  // With time 0 and an offset of -3600, local_ms is -3,600,000, days is -1 and in_day is
  // 82,800,000, which gives 23:00 on 31 December 1969.
  const std::int64_t in_day = local_ms - days * kMsPerDay;
  const civil::Date date = civil::date_from_days(days);
  // The limit above is in UTC, so an offset east of it can still carry the last hours of 9999 into
  // year 10000.
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  LocalDateTime out;
  out.year = static_cast<std::int32_t>(date.year);
  out.month = date.month;
  out.day = date.day;
  out.hour = static_cast<std::uint32_t>(in_day / 3'600'000);
  out.minute = static_cast<std::uint32_t>(in_day / 60'000 % 60);
  out.second = static_cast<std::uint32_t>(in_day / 1000 % 60);
  out.millisecond = static_cast<std::uint32_t>(in_day % 1000);
  return out;
}

std::string format_message_time(std::uint64_t unix_ms, std::uint64_t now_ms,
                                const UtcOffsetAt& offset_at) {
  const auto time = to_local_datetime(unix_ms, offset_at);
  if (!time) return "--:--";
  const std::string clock = fmt::format("{:02}:{:02}", time->hour, time->minute);
  const auto today = to_local_datetime(now_ms, offset_at);
  // Without a usable "now" there is no day to compare with, so the clock time stands alone.
  if (!today) return clock;
  if (time->year == today->year && time->month == today->month && time->day == today->day) {
    return clock;
  }
  // Going through day numbers crosses month and year ends: the day before 1 January is 31 December
  // of the previous year. This test therefore has to come before the same-year one.
  const civil::Date yesterday =
      civil::date_from_days(civil::days_from_date(today->year, today->month, today->day) - 1);
  if (time->year == yesterday.year && time->month == yesterday.month &&
      time->day == yesterday.day) {
    return "Yesterday " + clock;
  }
  const std::string_view month = kMonths[time->month - 1];
  if (time->year == today->year) return fmt::format("{} {} {}", time->day, month, clock);
  return fmt::format("{} {} {} {}", time->day, month, time->year, clock);
}

std::string format_message_time(std::uint64_t unix_ms, const Clocks& clocks) {
  return format_message_time(unix_ms, clocks.system_ms(),
                             [&clocks](std::int64_t s) { return clocks.utc_offset_at(s); });
}

std::string format_byte_size(std::uint64_t size) {
  if (size < 1024) return fmt::format("{} B", size);
  const auto value = static_cast<double>(size);
  if (size < 1'048'576) return fmt::format("{:.1f} KB", value / 1024.0);
  if (size < 1'073'741'824) return fmt::format("{:.1f} MB", value / 1'048'576.0);
  // The largest unit, so bigger sizes just raise the number: 2^40 bytes reads "1024.00 GB".
  return fmt::format("{:.2f} GB", value / 1'073'741'824.0);
}

std::string format_relative_age(std::optional<Instant> instant, Instant now) {
  if (!instant) return "never";
  if (*instant > now) return "just now";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *instant).count();
  if (seconds < 1) return "just now";
  if (seconds < 60) return fmt::format("{}s ago", seconds);
  // Whole minutes, rounded down, with no larger unit: 119 seconds gives "1m ago".
  return fmt::format("{}m ago", seconds / 60);
}

std::string one_line_preview(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < max_chars) {
    const std::size_t len = char_length(text, pos);
    if (text[pos] == '\n') {
      out.push_back(' ');
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
    ++count;
  }
  // Bytes left over mean the text was cut. "abc" with a limit of 3 stays as it is; with 2 it
  // becomes "ab...".
  if (pos < text.size()) out += "...";
  return out;
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const std::size_t ws = net::discovery::white_space_at(text, pos); ws > 0) {
      pos += ws;
      continue;
    }
    const std::size_t len = char_length(text, pos);
    out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

}  // namespace vovere::gui
