#pragma once
// Where the Windows capture backends write their log lines: a callback the library sets, so
// these files need nothing beyond the standard library and the Windows SDK.
#include <functional>
#include <string_view>

namespace vovere::media::win {

enum class LogLevel { Debug, Info, Warn };
using LogSink = std::function<void(LogLevel, std::string_view)>;

void set_log_sink(LogSink sink);
void log_line(LogLevel level, std::string_view text);

}  // namespace vovere::media::win
