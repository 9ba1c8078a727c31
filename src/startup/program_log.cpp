#include "startup/program_log.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <iostream>
#include <mutex>

#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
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

// Appends records to the log file. Once rotation is on, a file grown past kLogRotateBytes is
// moved to the old name and a new one started before the next record is written.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingLogSink(fs::path path, fs::path old_path)
      : path_(std::move(path)), old_path_(std::move(old_path)) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(std::string(log::kRecordPattern),
                                                              spdlog::pattern_time_type::utc));
  }

  bool open() {
    std::lock_guard lock(mutex_);
    return open_file();
  }

  void enable_rotation() {
    std::lock_guard lock(mutex_);
    rotating_ = true;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (rotating_ && size_ > kLogRotateBytes) rotate();
    if (!open_) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted);
    size_ += formatted.size();
  }
  void flush_() override {
    if (open_) file_.flush();
  }

 private:
  bool open_file() {
    if (!create_private(path_)) return false;
    try {
      file_.open(path_.string(), false);
      size_ = file_.size();
      open_ = true;
    } catch (const spdlog::spdlog_ex&) {
      open_ = false;
    }
    return open_;
  }

  // A failed move keeps appending to the same file; records are dropped only while no file
  // can be opened at all.
  void rotate() {
    file_.close();
    open_ = false;
    std::error_code ec;
    fs::rename(path_, old_path_, ec);
    (void)open_file();
    if (ec) size_ = 0;
  }

  fs::path path_;
  fs::path old_path_;
  spdlog::details::file_helper file_;
  std::uintmax_t size_ = 0;
  bool open_ = false;
  bool rotating_ = false;
};

bool ProgramLog::install_file_sink(bool announce) {
  auto sink = std::make_shared<RotatingLogSink>(path_, old_path_);
  if (!sink->open()) return false;
  // Said on stderr, the last thing there before the file takes the records over.
  if (announce) std::cerr << "VOVERE log: " << path_text(path_) << std::endl;
  sink_ = sink;
  log::set_sinks({sink});
  return true;
}

ProgramLog ProgramLog::open(const ProfileLayout& layout, const platform::EnvLookup& env) {
  ProgramLog out;
  out.path_ = layout.log_file();
  out.old_path_ = layout.log_old_file();
  auto no_color = env("NO_COLOR");
  out.colour_ = !(no_color && !no_color->empty());
  (void)platform::create_private_dirs(layout.profiles_root());
  out.to_file_ = out.install_file_sink(true);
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
  if (!ec && size > kLogRotateBytes) {
    fs::rename(path_, old_path_, ec);
    if (!ec && !install_file_sink(false)) {
      to_file_ = false;
      sink_.reset();
      return;
    }
  }
  if (sink_) sink_->enable_rotation();
}

}  // namespace vovere::startup
