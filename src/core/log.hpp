#pragma once
// Named loggers, one per log target ("vovere::node", "vovere_storage::db", ...), with fields
// written as key=value and a level filter read from VOVERE_LOG in spdlog's syntax
// ("debug", or "vovere::supervisor=trace,info"); the default level is info.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vovere::log {

// The logger of a target; created on first use with the filter's level for that name.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Applies a filter spec to every logger, present and future.
void set_filter(std::string_view spec);

// Reads the filter from the environment variable VOVERE_LOG (no-op when unset).
void init_from_env();

// Adds a sink (such as the profile's log file) to every logger, present and future.
void add_sink(spdlog::sink_ptr sink);

// Replaces the sink list of every logger, present and future (the program's log file alone,
// or the standard error stream when the file did not open).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// The record layout: UTC time with six fractional digits and "Z", level, target, message
// and fields, e.g. "2026-01-02T03:04:05.123456Z info vovere: VOVERE v0.5.1".
inline constexpr std::string_view kRecordPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

// Reads the filter from VOVERE_LOG; unset, not valid text or not a valid filter gives "info".
// Returns whether the variable's filter was taken.
bool init_from_env_or_info();
// Whether a filter spec is valid: comma-separated items, each a level or target=level.
bool valid_filter(std::string_view spec);

// Parses one level name ("trace", "debug", "info", "warn", "error", "critical", "off").
bool parse_level(std::string_view name, spdlog::level::level_enum& out);

// Lines that a flood of connections repeats, by name: the first is logged, then at most one
// an interval, telling how many were held back since the last one logged. A node keeps one
// for its per-connection lines. Thread-safe.
class LineThrottle {
 public:
  explicit LineThrottle(std::chrono::milliseconds interval = std::chrono::seconds(10))
      : interval_(interval) {}
  // Empty when this line is held back; else the number held back before it.
  [[nodiscard]] std::optional<std::uint64_t> admit(std::string_view name);

  // Names tracked at most (they are kinds of line, not peers or addresses).
  static constexpr std::size_t kMaxNames = 256;

 private:
  struct Line {
    std::chrono::steady_clock::time_point logged_at;
    std::uint64_t held_back = 0;
  };
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::map<std::string, Line, std::less<>> lines_;
};

// " (suppressed n more)" for a line after which n were held back, else nothing.
std::string held_back_note(std::uint64_t held_back);

// Logs `text` (already formatted) at `level` unless `throttle` holds the line `name` back;
// without a throttle every line is logged.
void log_throttled(const std::shared_ptr<spdlog::logger>& logger, LineThrottle* throttle,
                   spdlog::level::level_enum level, std::string_view name, std::string_view text);

template <typename T>
struct Field {
  std::string_view key;
  const T& value;
};

// A structured field: kv("peer", hex) prints as peer=<hex>.
template <typename T>
Field<T> kv(std::string_view key, const T& value) {
  return Field<T>{key, value};
}

}  // namespace vovere::log

template <typename T>
struct fmt::formatter<vovere::log::Field<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const vovere::log::Field<T>& field, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}={}", field.key, field.value);
  }
};
