// The program under Xvfb: which renderer opens, the first-run and unlock screens, the shell
// without a display, and sealing at the end.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "xvfb_runner.hpp"

namespace vovere::testing {
namespace {

// Counts overlapping matches too, as the search resumes one character after each hit: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether the executable's last 16 bytes are the capsule marker, which the tests take as the sign
// of a sealed profile. For a missing or shorter file the seek or read fails, the buffer keeps its
// zero bytes and the answer is false.
bool ends_with_capsule(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  in.seekg(-16, std::ios::end);
  std::string tail(16, '\0');
  in.read(tail.data(), 16);
  return tail == "VOVERECAPSULEv1!";
}

class WindowProgram : public ProgramWindowTest {};

// Starts a fresh copy and checks three sources against each other: the log for the renderer, the
// probe for the phase and layout, and the screenshot for the colours.
TEST_F(WindowProgram, OpensOnOpenGl3WithTheFirstRunScreenInItsColours) {
  ProgramCopy program(dir_.path / "a", xvfb_->display());
  program.start();
  auto frame = program.wait_for_text("Create your identity");
  ASSERT_TRUE(frame) << program.output() << program.log_text();
  const std::string log = program.log_text();
  EXPECT_NE(log.find("window open renderer=opengl3"), std::string::npos) << log;
  EXPECT_EQ(count(log, "renderer unavailable"), 0u) << log;
  EXPECT_EQ(frame->phase, "locked");
  // The frames that move the keyboard to the first field come at once; then the screen
  // settles on its half-second schedule.
  auto settled = program.wait_probe([](const auto& f) { return f.delay_ms == 500u; }, 10s);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->phase, "locked");
  const auto* title = frame->find("Create your identity", "label");
  ASSERT_NE(title, nullptr);
  auto shot = program.screenshot("first-run");
  ASSERT_TRUE(shot);
  // The panel behind everything, and the card's fill in its margin beside the title.
  EXPECT_EQ(shot->at(40, 700), (Pixel{49, 51, 56}));
  EXPECT_EQ(shot->at(static_cast<int>(title->rect.x0) - 8, static_cast<int>(title->rect.cy())),
            (Pixel{43, 45, 49}));
}

// Mesa's override makes the driver report OpenGL 2.1, so the 3.2 core window cannot be created and
// the program has to fall back.
TEST_F(WindowProgram, ForcedOpenGl2ShowsTheSameScreenAfterOneWarning) {
  ProgramCopy program(dir_.path / "a", xvfb_->display());
  program.start({"MESA_GL_VERSION_OVERRIDE=2.1"});
  ASSERT_TRUE(program.wait_for_text("Create your identity"))
      << program.output() << program.log_text();
  const std::string log = program.log_text();
  // Exactly one refusal: OpenGL 3 fails and the next renderer opens.
  EXPECT_EQ(count(log, "renderer unavailable"), 1u) << log;
  EXPECT_NE(log.find("renderer=opengl3 error=failed to create an OpenGL 3.2 core window"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("window open renderer=opengl2"), std::string::npos) << log;
}

// The password comes from the environment, since there is no screen to type it into. The test then
// follows the run through the program's output and log alone.
TEST_F(WindowProgram, WithoutADisplayThePasswordRunsTheStandInAndSigintSeals) {
  ProgramCopy program(dir_.path / "a", "");
  program.start({"VOVERE_IDENTITY_PASSWORD=correct horse"});
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Ends on the message or after 120 s; the assertion below tells the two apart and prints the
  // output.
  while (program.output().find("running without a window") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(program.output().find("running without a window"), std::string::npos)
      << program.output();
  // Two refusals, against one in the forced OpenGL 2 run: here the fallback fails as well.
  EXPECT_EQ(count(program.log_text(), "renderer unavailable"), 2u);
  EXPECT_NE(program.log_text().find("supervisor running"), std::string::npos);
  // SIGINT must lead to an orderly end: exit code 0, the marker at the end of the executable, and
  // no log line about a profile left in its folder.
  program.process()->signal(SIGINT);
  EXPECT_EQ(program.process()->wait(120s), 0) << program.output();
  EXPECT_TRUE(ends_with_capsule(program.dir() / "vovere"));
  EXPECT_EQ(program.log_text().find("profile kept in its folder"), std::string::npos)
      << program.log_text();
}

// Three runs of the same copy. The first creates the identity and seals it, the second unlocks it
// after one wrong try, the third takes the password from the environment. Each run depends on the
// clean close of the one before.
TEST_F(WindowProgram, AWrongPasswordEmptiesTheFieldAndTheRightOneOpensTheWindow) {
  ProgramCopy program(dir_.path / "a", xvfb_->display());
  program.start();
  ASSERT_TRUE(program.wait_for_text("Create your identity")) << program.output();
  ASSERT_TRUE(program.click("display_name", "field"));
  program.type("Ann");
  ASSERT_TRUE(program.click("password", "field"));
  program.type("right one");
  ASSERT_TRUE(program.click("password_again", "field"));
  program.type("right one");
  program.key("Return");
  ASSERT_TRUE(program.wait_probe([](const auto& f) { return f.phase == "running"; }, 180s))
      << program.log_text();
  // The exit code is checked before the next start, because the next run must find the sealed
  // profile.
  ASSERT_EQ(program.close(120s), 0) << program.output();
  EXPECT_TRUE(ends_with_capsule(program.dir() / "vovere"));

  program.start();
  ASSERT_TRUE(program.wait_for_text("Unlock VOVERE")) << program.output();
  ASSERT_TRUE(program.click("password", "field"));
  program.type("wrong one");
  // The probe reports "secret" for a filled password field instead of what was typed. Waiting for
  // it shows that the typing arrived before Return is pressed, and gives the later check for an
  // empty field its meaning.
  ASSERT_TRUE(program.wait_probe([](const auto& f) {
    const auto* field = f.find_id("password");
    return field != nullptr && field->text == "secret";
  }));
  program.key("Return");
  auto refused =
      program.wait_probe([](const auto& f) { return f.notice == "Wrong password."; }, 180s);
  ASSERT_TRUE(refused) << program.log_text();
  ASSERT_NE(refused->find_id("password"), nullptr);
  // Emptied, so the right password can be typed without first deleting the wrong one.
  EXPECT_EQ(refused->find_id("password")->text, "");
  ASSERT_TRUE(program.click("password", "field"));
  program.type("right one");
  program.key("Return");
  ASSERT_TRUE(program.wait_probe([](const auto& f) { return f.phase == "running"; }, 180s))
      << program.log_text();
  ASSERT_EQ(program.close(120s), 0) << program.output();

  // The environment password skips the screen.
  program.start({"VOVERE_IDENTITY_PASSWORD=right one"});
  // Takes the first frame that names a phase. Had the unlock screen come first, that frame would
  // not say "running".
  auto first = program.wait_probe([](const auto& f) { return !f.phase.empty(); }, 180s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->phase, "running");
  EXPECT_EQ(first->find("Unlock VOVERE"), nullptr);
  ASSERT_EQ(program.close(120s), 0) << program.output();
}

}  // namespace
}  // namespace vovere::testing

namespace vovere::testing {
namespace {

// Goes through the first run by hand, then checks the main window's labels, its fills and the
// limit of its sidebar.
TEST_F(WindowProgram, TheMainWindowAfterTheFirstRun) {
  ProgramCopy program(dir_.path / "a", xvfb_->display());
  program.start();
  ASSERT_TRUE(program.wait_for_text("Create your identity")) << program.output();
  ASSERT_TRUE(program.click("password", "field"));
  program.type("pw");
  ASSERT_TRUE(program.click("password_again", "field"));
  program.type("pw");
  // The name, emoji included, comes in through the clipboard.
  ASSERT_TRUE(program.paste("display_name", "Ann \xF0\x9F\x91\x8D"));
  program.key("Return");
  auto frame = program.wait_probe(
      [](const auto& f) {
        // Both conditions in one frame: the phase alone could be reached before the name is drawn.
        return f.phase == "running" && f.find("Ann \xF0\x9F\x91\x8D", "label") != nullptr;
      },
      180s);
  // Called before the assertion, which would leave the test at once.
  if (!frame) dump("", program);
  ASSERT_TRUE(frame) << program.log_text();
  const auto* nobody = frame->find("No one online", "label");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(nobody->colour, 0x949BA4u);  // (148,155,164)
  EXPECT_NE(frame->find("VOVERE 0.5.1", "label"), nullptr);
  EXPECT_NE(frame->find("Welcome to VOVERE", "label"), nullptr);
  EXPECT_NE(frame->find("No peers", "label"), nullptr);
  // The running window reports 100 ms, where the settled first-run screen reports 500.
  EXPECT_EQ(frame->delay_ms, 100u);
  const auto* top = frame->area("top_bar");
  const auto* side = frame->area("sidebar");
  const auto* centre = frame->area("central");
  // All three areas are dereferenced for the sample points below, so none may be null.
  ASSERT_TRUE(top && side && centre);
  auto shot = program.screenshot("main-window");
  ASSERT_TRUE(shot);
  // The three fills where no widget lies.
  EXPECT_EQ(shot->at(600, static_cast<int>(top->rect.y0) + 2), (Pixel{30, 31, 34}));
  EXPECT_EQ(shot->at(static_cast<int>(side->rect.x0) + 20, static_cast<int>(side->rect.y1) - 30),
            (Pixel{43, 45, 49}));
  EXPECT_EQ(
      shot->at(static_cast<int>(centre->rect.x0) + 20, static_cast<int>(centre->rect.y1) - 30),
      (Pixel{49, 51, 56}));
  // The thumbs-up of the own name is drawn in colour.
  const auto* name = frame->find("Ann \xF0\x9F\x91\x8D", "label");
  EXPECT_TRUE(shot->has_colour(static_cast<int>(name->rect.x0), static_cast<int>(name->rect.y0),
                               static_cast<int>(name->rect.x1), static_cast<int>(name->rect.y1)));

  // The sidebar's splitter stops at 160.
  const auto* splitter = frame->find_id("sidebar_splitter");
  ASSERT_NE(splitter, nullptr);
  // The drag asks for 200 less than the present width. A sidebar of 300, for example, would end at
  // 100 without the stop, so the exact 160 checked below comes from the limit and not from the
  // length of the drag.
  program.drag(splitter->rect.cx(), splitter->rect.cy(), splitter->rect.cx() - 200,
               splitter->rect.cy());
  auto narrowed = program.wait_probe([](const auto& f) {
    const auto* a = f.area("sidebar");
    return a != nullptr && a->rect.width() < 220;
  });
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->area("sidebar")->rect.width(), 160);
  ASSERT_EQ(program.close(120s), 0) << program.output();
}

// The overload with an error code does not throw on a file system error; such an error counts as
// "not there", and the polling loops simply try again.
bool has_file(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

// A hub of one, its channel, one message: "Copy ID" puts the message id on the clipboard, and
// a file dialog tool that takes 5 s to answer leaves the window drawing and typing.
TEST_F(WindowProgram, CopyIdReachesTheClipboardAndASlowDialogLeavesTheWindowRunning) {
  ProgramCopy program(dir_.path / "a", xvfb_->display());
  // The dialog tool: marks its start, answers "cancelled" after 5 s, marks its end.
  const fs::path started = program.dir() / "dialog-started";
  const fs::path ended = program.dir() / "dialog-ended";
  {
    // The block closes the stream, so the script is completely written and no longer open for
    // writing when the program runs it.
    std::ofstream tool(program.bin_dir() / "zenity");
    // The single quotes keep a path with spaces in one piece for the shell.
    tool << "#!/bin/sh\ntouch '" << started.string() << "'\nsleep 5\ntouch '" << ended.string()
         << "'\nexit 1\n";
  }
  // A file made by ofstream has no execute permission, and without it the script could not be
  // started.
  fs::permissions(program.bin_dir() / "zenity", fs::perms::owner_all);
  program.start();
  // A fatal assertion inside first_run leaves only that helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(first_run(program, "Ann"));
  ASSERT_TRUE(reaches_running(program, 180s)) << program.log_text();

  auto hub = create_hub(program, "Team");
  ASSERT_TRUE(hub) << program.log_text();
  ASSERT_TRUE(
      program.click_until("# general", [](const auto& f) { return f.find_id("##composer"); }));
  ASSERT_TRUE(program.fill("##composer", "hello"));
  program.key("Return");
  // The message's label and its menu button must be in the same frame, since the menu is opened
  // next.
  auto sent = program.wait_probe(
      [](const auto& f) { return f.find("hello", "label") && f.find_id("##menu_button"); });
  if (!sent) dump("", program);
  ASSERT_TRUE(sent);

  // Copy ID: 64 lowercase hex digits on the system clipboard.
  ASSERT_TRUE(
      program.click_until("##menu_button", [](const auto& f) { return f.find("Copy ID"); }));
  ASSERT_TRUE(program.click("Copy ID"));
  ASSERT_TRUE(program.wait_probe(
      [](const auto& f) { return f.status_line == "Copied message reference"; }));
  std::string copied;
  // The status line may appear before the clipboard can be read, so reading is tried up to 20
  // times, 100 ms apart. The length of 64 decides when to stop.
  for (int attempt = 0; attempt < 20 && copied.size() != 64; ++attempt) {
    copied = program.clipboard();
    if (copied.size() != 64) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(copied.size(), 64u) << copied;
  EXPECT_TRUE(std::all_of(copied.begin(), copied.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << copied;

  // Attach opens the slow tool; while it runs the composer still takes typing.
  ASSERT_TRUE(program.click("Attach"));
  // Waits up to 100 times 50 ms, 5 s in all, for the tool's start mark. Only from then on is the
  // dialog known to be open.
  for (int i = 0; i < 100 && !has_file(started); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(has_file(started));
  ASSERT_TRUE(program.click("##composer"));
  program.type("abc");
  // The limit of 4 s is shorter than the tool's sleep of 5 s, so a window that stood still until
  // the dialog answered would normally miss it.
  auto typed = program.wait_probe(
      [](const auto& f) {
        const auto* composer = f.find_id("##composer");
        return composer != nullptr && composer->text == "abc";
      },
      4s);
  // Read directly after the wait: if the end mark were already there, the typing might have been
  // taken only after the dialog had gone, and the test would prove nothing.
  const bool answered_before = has_file(ended);
  EXPECT_TRUE(typed) << "the window did not take typing while the dialog was open";
  EXPECT_FALSE(answered_before) << "the dialog tool answered before the typing was seen";
  // Lets the tool finish, for at most 200 times 50 ms or 10 s, so the program is closed with no
  // dialog still open.
  for (int i = 0; i < 200 && !has_file(ended); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(has_file(ended));
  (void)program.screenshot("channel-of-one");
  ASSERT_EQ(program.close(120s), 0) << program.output();
}

}  // namespace
}  // namespace vovere::testing
