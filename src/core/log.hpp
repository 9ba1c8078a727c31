#pragma once
// Named loggers, one per log target ("vovere::node", "vovere_storage::db", ...), with fields
// written as key=value and a level filter read from VOVERE_LOG in spdlog's syntax
// ("debug", or "vovere::supervisor=trace,info"); the default level is info.

#include <memory>
#include <string>
#include <string_view>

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
