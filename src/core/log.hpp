#pragma once
// Named loggers, one per log target ("vovere::node", "vovere_storage::db", ...), with fields
// written as key=value and a level filter read from VOVERE_LOG in spdlog's syntax
// ("debug", or "vovere::supervisor=trace,info"); the default level is info.

#include <memory>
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
