#include "startup/program_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/log.hpp"

namespace vovere::startup {

namespace fs = std::filesystem;

namespace {

// The log file is created readable by the user alone before the sink appends to it.
bool create_private(const fs::path& path) {
#ifndef _WIN32
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#else
  (void)path;
  return true;
#endif
}

}  // namespace

bool ProgramLog::install_file_sink() {
  if (!create_private(path_)) return false;
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path_.string(), false);
    log::set_sinks({sink});
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

ProgramLog ProgramLog::open(const ProfileLayout& layout, const platform::EnvLookup& env) {
  ProgramLog out;
  out.path_ = layout.log_file();
  out.old_path_ = layout.log_old_file();
  auto no_color = env("NO_COLOR");
  out.colour_ = !(no_color && !no_color->empty());
  (void)platform::create_private_dirs(layout.profiles_root());
  out.to_file_ = out.install_file_sink();
  if (!out.to_file_) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        out.colour_ ? spdlog::color_mode::always : spdlog::color_mode::never);
    log::set_sinks({sink});
  }
  (void)log::init_from_env_or_info();
  return out;
}

void ProgramLog::rotate_if_large() {
  if (!to_file_) return;
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  if (ec || size <= kLogRotateBytes) return;
  fs::rename(path_, old_path_, ec);
  if (ec) return;
  if (!install_file_sink()) to_file_ = false;
}

}  // namespace vovere::startup
