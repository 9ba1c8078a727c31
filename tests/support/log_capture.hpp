/*
 * Hooks a ring buffer of 1024 records into a shared logger for the capture's lifetime, then
 * removes that sink and restores the saved level, so nested captures must end in reverse order.
 */
#pragma once
// Records what one logger writes while the capture lives (level lowered to trace).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/log.hpp"

namespace vovere::testing {

class LogCapture {
 public:
  // The old level is read in the initializer list, before the body lowers it.
  explicit LogCapture(std::string_view target)
      : logger_(log::get(target)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)),
        level_(logger_->level()) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "<level> <message>" per record, oldest first.
  std::vector<std::string> lines() const {
    // The formatter ends records with a line break, stripped here; past 1024 records the oldest
    // are gone.
    auto out = sink_->last_formatted();
    for (auto& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace vovere::testing
