/*
 * Checks how a file dialog request becomes a command line, how a finished program becomes an
 * answer, and how the two work together with real processes. The first two parts are tables over
 * plain functions. The SystemDialog tests set up fake dialog programs through FakeTools, ask
 * SystemFileDialog for a path and poll the pending dialog as a window frame would. The calls
 * recorded by the fakes then show which arguments arrived.
 */
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gui/services/file_dialog.hpp"
#include "gui/services_support.hpp"

namespace vovere::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using Kind = FileDialogAnswer::Kind;

// Polls as a frame would until the dialog answers (or a generous bound passes).
std::optional<FileDialogAnswer> wait_answer(PendingFileDialog& pending) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    // Returned at once, because a pending dialog hands out its answer a single time.
    if (auto answer = pending.poll()) return answer;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(DialogCommand, ZenityFirstThenKdialog) {
  // The space in the name shows that it stays inside one argument. The open cases get the name
  // too, and their commands must leave it out.
  const struct {
    DialogMode mode;
    bool zenity;
    bool kdialog;
    std::optional<DialogCommand> command;
  } cases[] = {
      {DialogMode::Save, true, true,
       DialogCommand{"zenity",
                     {"--file-selection", "--save", "--confirm-overwrite", "--filename=a b.txt"}}},
      {DialogMode::Save, false, true, DialogCommand{"kdialog", {"--getsavefilename", "a b.txt"}}},
      {DialogMode::Open, true, false, DialogCommand{"zenity", {"--file-selection"}}},
      {DialogMode::Open, false, true, DialogCommand{"kdialog", {"--getopenfilename"}}},
      {DialogMode::Save, false, false, std::nullopt},
      {DialogMode::Open, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialog_command(c.mode, "a b.txt", c.zenity, c.kdialog), c.command)
        << c.zenity << c.kdialog;
  }
}

TEST(DialogAnswer, ExitCodesAndOutput) {
  // One line end is removed, either \n or \r\n, but a space before it belongs to the name. Exit
  // code 0 without output counts as cancelled, just like code 1. Other codes are failures that
  // quote the error output, or give the code when there is none. The byte 0xff cannot occur in
  // UTF-8, so that path is refused.
  const struct {
    int exit_code;
    std::string out;
    std::string err;
    FileDialogAnswer answer;
  } cases[] = {
      {0, "/home/u/a b.txt\n", "", FileDialogAnswer::chosen("/home/u/a b.txt")},
      {0, "/tmp/trailing \n", "", FileDialogAnswer::chosen("/tmp/trailing ")},
      {0, "/tmp/x\r\n", "", FileDialogAnswer::chosen("/tmp/x")},
      {0, "/tmp/\xe6\x97\xa5.txt", "", FileDialogAnswer::chosen("/tmp/\xe6\x97\xa5.txt")},
      {0, "", "", FileDialogAnswer::cancelled()},
      {1, "", "", FileDialogAnswer::cancelled()},
      {0, "/tmp/\xff\xfe.txt\n", "", FileDialogAnswer::failed(std::string(kPathNotUtf8))},
      {5, "", "cannot open display\n",
       FileDialogAnswer::failed("file dialog failed: cannot open display")},
      {255, "", "", FileDialogAnswer::failed("file dialog exited with code 255")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dialog_answer(c.exit_code, c.out, c.err), c.answer) << c.out;
}

TEST(SystemDialog, SaveThroughZenityAnswersInALaterPoll) {
  FakeTools tools;
  // The fake runs until this file exists, so the test decides when the dialog closes. Otherwise it
  // could have answered before the checks on an open dialog.
  const auto release = tools.dir.path / "release";
  tools.recording_tool("zenity", "while [ ! -e " + release.string() + " ]; do sleep 0.02; done",
                       "echo '/home/u/Report 1.txt'");
  // Available but failing: if kdialog were picked although zenity exists, the answer would be a
  // failure with code 7.
  tools.tool("kdialog", "exit 7");

  SystemFileDialog dialog;
  auto pending = dialog.save("vovere-diagnostics-1.txt");
  // The dialog is still open: the frame goes on.
  EXPECT_TRUE(pending.open());
  EXPECT_EQ(pending.poll(), std::nullopt);
  std::ofstream(release) << "go";
  const auto answer = wait_answer(pending);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, FileDialogAnswer::chosen("/home/u/Report 1.txt"));
  EXPECT_EQ(answer->fs_path().filename(), "Report 1.txt");
  EXPECT_FALSE(pending.open());
  // The answer was taken by wait_answer, so a further poll finds nothing, even though the dialog
  // succeeded.
  EXPECT_EQ(pending.poll(), std::nullopt);
  const auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                                "--filename=vovere-diagnostics-1.txt"}));
}

TEST(SystemDialog, OpenThroughZenityRefusesAPathThatIsNotUtf8) {
  FakeTools tools;
  // The shell's printf turns \377, octal for 0xff, into the raw byte, so the bad path comes
  // through a real pipe.
  tools.recording_tool("zenity", "", "printf '/tmp/\\377.bin\\n'");
  SystemFileDialog dialog;
  auto pending = dialog.open();
  const auto answer = wait_answer(pending);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, FileDialogAnswer::failed("Selected path is not valid UTF-8 on this platform"));
  EXPECT_EQ(tools.wait_for_calls(1), (std::vector<std::vector<std::string>>{{"--file-selection"}}));
}

TEST(SystemDialog, KdialogWhenZenityIsMissing) {
  FakeTools tools;
  // One script serves both modes: it prints a path only for the open option and otherwise exits
  // with 1, so the save request below reads as cancelled.
  tools.recording_tool("kdialog", "",
                       "[ \"$1\" = --getopenfilename ] && { echo /srv/in.txt; exit 0; }\nexit 1");
  SystemFileDialog dialog;
  auto save = dialog.save("vovere-diagnostics-2.txt");
  auto saved = wait_answer(save);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, FileDialogAnswer::cancelled());
  auto open = dialog.open();
  auto opened = wait_answer(open);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, FileDialogAnswer::chosen("/srv/in.txt"));
  auto calls = tools.calls();
  // Sorted so that the comparison does not rest on the order of recording; --getopenfilename sorts
  // before --getsavefilename.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"--getopenfilename"}, {"--getsavefilename", "vovere-diagnostics-2.txt"}}));
}

TEST(SystemDialog, NoDialogProgram) {
  FakeTools tools;
  SystemFileDialog dialog;
  // Asking without any dialog program still returns a pending dialog. The failure arrives through
  // poll, like other answers.
  PendingFileDialog pendings[] = {dialog.save("x.txt"), dialog.open()};
  for (auto& pending : pendings) {
    const auto answer = wait_answer(pending);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, FileDialogAnswer::failed("no file dialog program found (install zenity)"));
  }
}

}  // namespace
}  // namespace vovere::gui
