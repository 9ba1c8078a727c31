/*
 * Runs a file dialog request on a detached thread and carries the answer back through a promise
 * and its future. ask_on_worker makes the pair and poll collects the answer without blocking,
 * while dialog_command and dialog_answer translate between a request and the arguments, exit code
 * and output of zenity or kdialog.
 */
#include "gui/services/file_dialog.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/compact.hpp"
#include "platform/platform.hpp"

namespace vovere::gui {

std::filesystem::path FileDialogAnswer::fs_path() const {
  return platform::path_from_utf8(path);
}

std::optional<FileDialogAnswer> PendingFileDialog::poll() {
  // Comes first because wait_for on a future without shared state, whether default-built or
  // already read, is undefined behaviour.
  if (!answer_.valid()) return std::nullopt;
  if (answer_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  try {
    // get leaves the future invalid, which is what makes open() false afterwards.
    return answer_.get();
  } catch (const std::exception& e) {
    return FileDialogAnswer::failed(e.what());
  }
}

PendingFileDialog ask_on_worker(std::function<FileDialogAnswer()> ask) {
  std::promise<FileDialogAnswer> promise;
  PendingFileDialog pending(promise.get_future());
  // An exception that escapes a thread's function ends the program, so both catch clauses turn it
  // into an answer.
  auto body = [ask = std::move(ask)](std::promise<FileDialogAnswer> answer) {
    try {
      answer.set_value(ask());
    } catch (const std::exception& e) {
      answer.set_value(FileDialogAnswer::failed(e.what()));
    } catch (...) {
      answer.set_value(FileDialogAnswer::failed("file dialog failed"));
    }
  };
  try {
    std::thread(std::move(body), std::move(promise)).detach();
  } catch (const std::exception& e) {
    // The first promise may already have been moved from, so the failure travels through a fresh
    // pair.
    std::promise<FileDialogAnswer> failed;
    failed.set_value(FileDialogAnswer::failed(e.what()));
    return PendingFileDialog(failed.get_future());
  }
  return pending;
}

std::optional<DialogCommand> dialog_command(DialogMode mode, std::string_view suggested_name,
                                            bool have_zenity, bool have_kdialog) {
  if (have_zenity) {
    if (mode == DialogMode::Open) return DialogCommand{"zenity", {"--file-selection"}};
    return DialogCommand{"zenity",
                         {"--file-selection", "--save", "--confirm-overwrite",
                          "--filename=" + std::string(suggested_name)}};
  }
  if (have_kdialog) {
    if (mode == DialogMode::Open) return DialogCommand{"kdialog", {"--getopenfilename"}};
    return DialogCommand{"kdialog", {"--getsavefilename", std::string(suggested_name)}};
  }
  return std::nullopt;
}

FileDialogAnswer dialog_answer(int exit_code, std::string_view out, std::string_view err) {
  if (exit_code == 1) return FileDialogAnswer::cancelled();
  if (exit_code != 0) {
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
    if (err.empty())
      return FileDialogAnswer::failed(fmt::format("file dialog exited with code {}", exit_code));
    return FileDialogAnswer::failed(fmt::format("file dialog failed: {}", err));
  }
  // The path is the first line of the output.
  out = out.substr(0, out.find('\n'));
  // Output such as "/tmp/a\r\n" still ends in a carriage return once the line feed is cut off.
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  if (out.empty()) return FileDialogAnswer::cancelled();
  const core::ByteView bytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  if (!core::is_valid_utf8(bytes)) return FileDialogAnswer::failed(std::string(kPathNotUtf8));
  return FileDialogAnswer::chosen(std::string(out));
}

}  // namespace vovere::gui
