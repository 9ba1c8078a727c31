/*
 * Hands out named spdlog loggers that share one distributing sink, and sets their levels from a
 * filter text. The registry's mutex guards the logger map, the levels and sink changes; stored
 * levels let a filter reach loggers created later. A separate throttle, with its own lock, decides
 * which repeated lines log_throttled passes on.
 */
#include "core/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace vovere::log {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Every logger writes through this one sink, whose lock also guards the swap of what it
  // forwards to: once set_sinks returns, no thread writes to the sinks it replaced.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>(
      std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> levels;

  // Matches the whole name, not a prefix: after "a=trace,warn", target "a" gets trace and "a::b"
  // gets warn. The caller holds the mutex.
  spdlog::level::level_enum level_for(std::string_view name) const {
    auto it = levels.find(name);
    return it == levels.end() ? default_level : it->second;
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process, loggers log at exit
  return *r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Names match exactly, in lower case. `out` is written only on success, so it must not be read
// after false.
bool parse_level(std::string_view name, spdlog::level::level_enum& out) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"err", spdlog::level::err},     {"critical", spdlog::level::critical},
      {"off", spdlog::level::off}};
  for (const auto& [text, level] : kLevels) {
    if (name == text) {
      out = level;
      return true;
    }
  }
  return false;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  // Held from lookup to insertion, so threads asking for the same new target get one logger.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  logger->set_level(r.level_for(target));
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(std::string(kRecordPattern),
                                                                    spdlog::pattern_time_type::utc));
  // Every record reaches the file at once: the log is read while the program runs and after
  // a crash.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

// Replaces the previous filter rather than adding to it, so an empty spec puts everything back to
// info. Items that do not parse are skipped and later ones win: "a=debug,loud,warn" sets a to
// debug and the default to warn.
void set_filter(std::string_view spec) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.levels.clear();
  r.default_level = spdlog::level::info;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    std::string_view item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    spdlog::level::level_enum level;
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      if (parse_level(trim(item.substr(eq + 1)), level)) {
        r.levels[std::string(trim(item.substr(0, eq)))] = level;
      }
    } else if (parse_level(item, level)) {
      r.default_level = level;
    }
  }
  // Existing loggers hold their own copy of the level, so each must be updated here.
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level_for(name));
}

void init_from_env() {
  if (const char* spec = std::getenv("VOVERE_LOG")) set_filter(spec);
}

void add_sink(spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks->add_sink(std::move(sink));
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks->set_sinks(std::move(sinks));
}

// Splits like set_filter, but one bad item rejects the whole spec. Blank items are passed over,
// yet at least one real item is needed: "info,," is valid, "," is not.
bool valid_filter(std::string_view spec) {
  bool any = false;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    std::string_view item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    spdlog::level::level_enum level;
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      if (trim(item.substr(0, eq)).empty() || !parse_level(trim(item.substr(eq + 1)), level)) return false;
    } else if (!parse_level(item, level)) {
      return false;
    }
    any = true;
  }
  return any;
}

bool init_from_env_or_info() {
  const char* spec = std::getenv("VOVERE_LOG");
  // Checking before applying drops a partly valid spec whole: "a=debug,loud" gives info for
  // everything.
  if (spec && valid_filter(spec)) {
    set_filter(spec);
    return true;
  }
  set_filter("info");
  return false;
}

// The interval runs from the last admitted line, so held-back calls do not prolong it. With 10 s,
// calls at 0, 3, 7 and 12 s return 0, empty, empty and 2.
std::optional<std::uint64_t> LineThrottle::admit(std::string_view name) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  auto it = lines_.find(name);
  if (it == lines_.end()) {
    // The entry that makes room is the first by name, not the oldest. Its held-back count is lost,
    // and its next line is admitted as new.
    if (lines_.size() >= kMaxNames) lines_.erase(lines_.begin());
    lines_.emplace(std::string(name), Line{now, 0});
    return 0;
  }
  if (now - it->second.logged_at < interval_) {
    ++it->second.held_back;
    return std::nullopt;
  }
  const std::uint64_t held_back = it->second.held_back;
  it->second = Line{now, 0};
  return held_back;
}

std::string held_back_note(std::uint64_t held_back) {
  if (held_back == 0) return {};
  return " (suppressed " + std::to_string(held_back) + " more)";
}

void log_throttled(const std::shared_ptr<spdlog::logger>& logger, LineThrottle* throttle,
                   spdlog::level::level_enum level, std::string_view name, std::string_view text) {
  // Tested before the throttle, so a line below the level neither starts an interval nor counts as
  // held back.
  if (!logger->should_log(level)) return;
  std::string note;
  if (throttle) {
    auto held_back = throttle->admit(name);
    if (!held_back) return;
    note = held_back_note(*held_back);
  }
  // The text is an argument, not the format string, so braces in it print unchanged.
  logger->log(level, "{}{}", text, note);
}

}  // namespace vovere::log
