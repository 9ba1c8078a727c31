#pragma once
// The system's file dialogs, asked without blocking the window thread: a request returns at
// once and its answer is polled in a later frame.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vovere::gui {

inline constexpr std::string_view kNoFileDialogProgram =
    "no file dialog program found (install zenity)";
inline constexpr std::string_view kPathNotUtf8 =
    "Selected path is not valid UTF-8 on this platform";

struct FileDialogAnswer {
  enum class Kind : std::uint8_t { Chosen, Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::string path;   // Chosen: the path as UTF-8 text
  std::string error;  // Failed: why

  static FileDialogAnswer chosen(std::string path) { return {Kind::Chosen, std::move(path), {}}; }
  static FileDialogAnswer cancelled() { return {Kind::Cancelled, {}, {}}; }
  static FileDialogAnswer failed(std::string error) { return {Kind::Failed, {}, std::move(error)}; }
  // The chosen path for the file system calls.
  std::filesystem::path fs_path() const;

  bool operator==(const FileDialogAnswer&) const = default;
};

// One open dialog. Polling never blocks; the answer is handed out once.
class PendingFileDialog {
 public:
  PendingFileDialog() = default;
  explicit PendingFileDialog(std::future<FileDialogAnswer> answer) : answer_(std::move(answer)) {}
  // The answer once the dialog has one; nullopt while it is open (and after it was taken).
  std::optional<FileDialogAnswer> poll();
  // True until the answer has been taken.
  bool open() const { return answer_.valid(); }

 private:
  std::future<FileDialogAnswer> answer_;
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // A save dialog suggesting `suggested_name`; the system asks before replacing a file.
  virtual PendingFileDialog save(std::string suggested_name) = 0;
  // An open dialog (no title, no filter, no start folder).
  virtual PendingFileDialog open() = 0;
};

// Runs `ask` on a detached worker thread; what it returns, or what it throws as a failure,
// is the answer.
PendingFileDialog ask_on_worker(std::function<FileDialogAnswer()> ask);

// The program and arguments of a dialog on Linux.
struct DialogCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const DialogCommand&) const = default;
};
enum class DialogMode : std::uint8_t { Save, Open };
// zenity when present, else kdialog; nullopt with neither.
std::optional<DialogCommand> dialog_command(DialogMode mode, std::string_view suggested_name,
                                            bool have_zenity, bool have_kdialog);
// Reads the answer of a dialog program: exit 0 with a path is chosen, exit 0 with nothing
// or exit 1 is cancelled, anything else failed; a path that is not UTF-8 failed with
// kPathNotUtf8.
FileDialogAnswer dialog_answer(int exit_code, std::string_view out, std::string_view err);

// The system's dialogs: zenity or kdialog through a child process on a worker thread (Linux),
// IFileSaveDialog / IFileOpenDialog on a worker thread with its own COM apartment (Windows).
class SystemFileDialog final : public FileDialog {
 public:
  PendingFileDialog save(std::string suggested_name) override;
  PendingFileDialog open() override;
};

}  // namespace vovere::gui
