/*
 * Keeps one process-wide log callback.
 */
#ifdef _WIN32
#include "media/win/win_log.hpp"

#include <mutex>
#include <utility>

namespace vovere::media::win {

namespace {
std::mutex g_mutex;
LogSink g_sink;
}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void log_line(LogLevel level, std::string_view text) {
  LogSink sink;
  {
    std::lock_guard lock(g_mutex);
    // Copied so the callback runs without the lock and may itself log or replace the sink.
    sink = g_sink;
  }
  if (sink) sink(level, text);
}

}  // namespace vovere::media::win
#endif
