// The dialogs through zenity or kdialog, run on a worker thread.
#ifndef _WIN32

#include "gui/services/file_dialog.hpp"
#include "platform/platform.hpp"

namespace vovere::gui {

namespace {

// Checks the path for both programs, lets dialog_command pick one and has dialog_answer judge how
// the child ended. It runs on the worker, so the time the user takes does not hold up the window.
FileDialogAnswer run_dialog(DialogMode mode, const std::string& suggested_name) {
  const auto command = dialog_command(mode, suggested_name, platform::program_on_path("zenity"),
                                      platform::program_on_path("kdialog"));
  if (!command) return FileDialogAnswer::failed(std::string(kNoFileDialogProgram));
  auto output = platform::run_child(command->program, command->args);
  if (!output) return FileDialogAnswer::failed(output.error());
  return dialog_answer(output->exit_code, output->out, output->err);
}

}  // namespace

PendingFileDialog SystemFileDialog::save(std::string suggested_name) {
  // The closure owns the name because the worker may read it after this call has returned.
  return ask_on_worker(
      [name = std::move(suggested_name)] { return run_dialog(DialogMode::Save, name); });
}

PendingFileDialog SystemFileDialog::open() {
  return ask_on_worker([] { return run_dialog(DialogMode::Open, {}); });
}

}  // namespace vovere::gui

#endif  // _WIN32
