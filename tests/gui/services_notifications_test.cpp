/*
 * Checks when a desktop toast is shown, what text it carries and how it reaches notify-send. A
 * toast has to pass its switches and then a rate limit that follows the given clock, and its texts
 * are shortened and cleaned before the notifier gets them. The DesktopToast tests pass in a
 * Recorder's notifier and look at what it received. The DesktopToastProcess tests run a fake
 * notify-send from FakeTools, whose calls come from separate processes and so have to be waited
 * for.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/service_fakes.hpp"
#include "gui/services/notifications.hpp"
#include "gui/services_support.hpp"
#include "support/log_capture.hpp"

namespace vovere::gui {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeClocks;
using testing::FakeTools;

struct Shown {
  std::string title;
  std::string body;
};

struct Recorder {
  std::vector<Shown> shown;
  // The returned function holds the recorder's address, so the recorder must outlive the toasts
  // and stay in place. The texts are copied because the views need not last beyond the call.
  Notifier notifier() {
    return [this](std::string_view title, std::string_view body) {
      shown.push_back({std::string(title), std::string(body)});
    };
  }
};

TEST(DesktopToast, BothSwitchesMustBeOn) {
  const struct {
    bool master;
    bool category;
    bool shown;
  } cases[] = {
      {false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    // A fresh recorder and a fresh limit for each row, so no row depends on an earlier one.
    Recorder recorder;
    DesktopToasts toasts(std::make_shared<FakeClocks>(), recorder.notifier());
    toasts.show_desktop_toast(c.master, c.category, ToastCategory::DirectMessage, "t", "b");
    EXPECT_EQ(recorder.shown.size(), c.shown ? 1u : 0u) << c.master << c.category;
  }
}

TEST(DesktopToast, EachCategoryFollowsItsOwnSwitch) {
  const ToastCategory categories[] = {ToastCategory::DirectMessage, ToastCategory::ChannelActivity,
                                      ToastCategory::IncomingCall,
                                      ToastCategory::CompletedTransfer};
  // One switch is off in each round and four categories are tried, so three toasts must come
  // through. Four tries stay below the burst of five, so the rate limit cannot hide a result.
  for (ToastCategory off : categories) {
    NotificationSettings settings;
    if (off == ToastCategory::DirectMessage) settings.notify_direct_messages = false;
    if (off == ToastCategory::ChannelActivity) settings.notify_channel_activity = false;
    if (off == ToastCategory::IncomingCall) settings.notify_incoming_calls = false;
    if (off == ToastCategory::CompletedTransfer) settings.notify_file_transfers = false;
    Recorder recorder;
    DesktopToasts toasts(std::make_shared<FakeClocks>(), recorder.notifier());
    for (ToastCategory category : categories)
      toasts.show_desktop_toast(settings, category, "t", "b");
    EXPECT_EQ(recorder.shown.size(), 3u) << toast_category_text(off);
  }
  // The category switches keep their defaults, which the rounds above showed to be on, so the
  // master switch alone silences the four.
  NotificationSettings master_off;
  master_off.notify_desktop = false;
  Recorder recorder;
  DesktopToasts toasts(std::make_shared<FakeClocks>(), recorder.notifier());
  for (ToastCategory category : categories)
    toasts.show_desktop_toast(master_off, category, "t", "b");
  EXPECT_TRUE(recorder.shown.empty());
}

TEST(DesktopToast, TextsAreCutAndMadeOneLine) {
  struct Case {
    std::string title;
    std::string body;
    std::string shown_title;
    std::string shown_body;
  };
  // Titles are cut at 72 characters and bodies at 180, with the three dots added on top, so a long
  // title ends up 75 long. Control characters become one space each: \r\n gives two spaces, and an
  // escape sequence loses only its first byte. The literal is split after \x07 because the
  // following "de" would be read as more hex digits, and the s suffix keeps the text behind the
  // nul.
  const Case cases[] = {
      {std::string(100, 'T'), "b", std::string(72, 'T') + "...", "b"},
      {"t", std::string(200, 'b'), "t", std::string(180, 'b') + "..."},
      {"line\none", "a\nb\r\nc", "line one", "a b  c"},
      {"tab\there",
       "nul\0bell\x07"
       "del\x7f"
       "esc\x1b[31m"s,
       "tab here", "nul bell del esc [31m"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Recorder recorder;
    DesktopToasts toasts(std::make_shared<FakeClocks>(), recorder.notifier());
    toasts.show_desktop_toast(true, true, ToastCategory::ChannelActivity, c.title, c.body);
    ASSERT_EQ(recorder.shown.size(), 1u);
    EXPECT_EQ(recorder.shown[0].title, c.shown_title) << i;
    EXPECT_EQ(recorder.shown[0].body, c.shown_body) << i;
  }
  std::string wide;
  // Each character takes three bytes. The limit counts characters, so 72 of them and three dots
  // give 219 bytes; a limit in bytes would stop much earlier and could split a character.
  for (int i = 0; i < 80; ++i) wide += "\xe2\x80\x99";  // U+2019
  EXPECT_EQ(toast_text(wide, 72).size(), 72 * 3 + 3);
}

TEST(DesktopToast, FiveAtOnceThenOneEveryTwoSeconds) {
  auto clocks = std::make_shared<FakeClocks>();
  Recorder recorder;
  DesktopToasts toasts(clocks, recorder.notifier());
  vovere::testing::LogCapture capture("vovere::gui");
  // 20 within one second
  for (int i = 0; i < 20; ++i) {
    toasts.show_desktop_toast(true, true, ToastCategory::IncomingCall, "call", "ring");
    // Twenty steps of 50 ms add up to 1 s, too short to earn another toast. Five are shown and the
    // other fifteen are logged as suppressed.
    clocks->advance(50ms);
  }
  EXPECT_EQ(recorder.shown.size(), 5u);
  std::size_t suppressed = 0;
  for (const auto& line : capture.lines()) {
    if (line == "debug desktop notification suppressed category=incoming_calls") ++suppressed;
  }
  EXPECT_EQ(suppressed, 15u);
  // Two seconds after the first one taken: exactly one more.
  clocks->advance(1s);
  // The first call uses the one toast earned at the 2 s mark, and the second finds nothing left.
  toasts.show_desktop_toast(true, true, ToastCategory::IncomingCall, "call", "ring");
  toasts.show_desktop_toast(true, true, ToastCategory::IncomingCall, "call", "ring");
  EXPECT_EQ(recorder.shown.size(), 6u);
  clocks->advance(1900ms);
  // Now 3.9 s after the first toast, so this one is refused. The refusal does not restart the
  // wait: 100 ms later, at 4 s, the next toast goes through.
  toasts.show_desktop_toast(true, true, ToastCategory::IncomingCall, "call", "ring");
  EXPECT_EQ(recorder.shown.size(), 6u);
  clocks->advance(100ms);
  toasts.show_desktop_toast(true, true, ToastCategory::IncomingCall, "call", "ring");
  EXPECT_EQ(recorder.shown.size(), 7u);
  // A long quiet spell fills the bucket to five, never more.
  clocks->advance(1h);
  // Of eight tries five pass, taking the total from 7 to 12, although an hour would have earned
  // far more than five.
  for (int i = 0; i < 8; ++i)
    toasts.show_desktop_toast(true, true, ToastCategory::IncomingCall, "c", "r");
  EXPECT_EQ(recorder.shown.size(), 12u);
  // Switched-off notifications take nothing from the bucket.
  clocks->advance(1h);
  // If these eight used up the allowance, the loop after them would show nothing. Instead it shows
  // five, and the total reaches 17.
  for (int i = 0; i < 8; ++i)
    toasts.show_desktop_toast(true, false, ToastCategory::IncomingCall, "c", "r");
  for (int i = 0; i < 8; ++i)
    toasts.show_desktop_toast(true, true, ToastCategory::IncomingCall, "c", "r");
  EXPECT_EQ(recorder.shown.size(), 17u);
}

TEST(DesktopToastProcess, PeerTextsArriveAsSingleArguments) {
  FakeTools tools;
  tools.recording_tool("notify-send");
  // A shell running the texts below would create this file. It must not exist beforehand, or its
  // presence at the end would prove nothing.
  const auto marker = std::filesystem::current_path() / "x";
  ASSERT_FALSE(std::filesystem::exists(marker));
  // Without a notifier argument the toasts go to the system's one, which starts notify-send.
  DesktopToasts toasts(std::make_shared<FakeClocks>());
  // Shell substitutions, straight and typographic quotes, and texts that look like options. The
  // four stay within the burst of five, so the clock need not move.
  const struct {
    std::string title;
    std::string body;
  } sent[] = {
      {"$(touch x)", "`touch x`; touch x"},
      {"It's", "'"},
      {"It\xe2\x80\x99s", "\xe2\x80\x99"},
      {"-w", "--help"},
  };
  for (const auto& s : sent)
    toasts.show_desktop_toast(true, true, ToastCategory::DirectMessage, s.title, s.body);
  const auto calls = tools.wait_for_calls(std::size(sent));
  ASSERT_EQ(calls.size(), std::size(sent));
  for (const auto& s : sent) {
    // The -- ends option parsing, so a title such as -w is taken as text.
    const std::vector<std::string> expected{"--app-name=VOVERE", "--", s.title, s.body};
    // Counted instead of compared by position, because the processes run side by side and may
    // record in any order.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), expected), 1) << s.title;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(tools.dir.path / "x"));
}

TEST(DesktopToastProcess, TwentyInOneSecondStartFiveProcesses) {
  FakeTools tools;
  tools.recording_tool("notify-send");
  auto clocks = std::make_shared<FakeClocks>();
  std::size_t started = 0;
  // The wrapper counts at the moment of the call, before the started process has recorded
  // anything, so the limit can be checked without waiting.
  const Notifier real = system_notifier();
  DesktopToasts toasts(clocks, [&](std::string_view title, std::string_view body) {
    ++started;
    real(title, body);
  });
  for (int i = 0; i < 20; ++i) {
    toasts.show_desktop_toast(true, true, ToastCategory::ChannelActivity, "#general",
                              std::to_string(i));
    clocks->advance(50ms);
  }
  EXPECT_EQ(started, 5u);
  EXPECT_EQ(tools.wait_for_calls(5).size(), 5u);
  // Now 3 s after the first toast: one has been earned at 2 s and the next is due at 4 s, so only
  // one of the two below starts a process.
  clocks->advance(2s);
  toasts.show_desktop_toast(true, true, ToastCategory::ChannelActivity, "#general", "later");
  toasts.show_desktop_toast(true, true, ToastCategory::ChannelActivity, "#general", "later");
  EXPECT_EQ(started, 6u);
  EXPECT_EQ(tools.wait_for_calls(6).size(), 6u);
}

TEST(DesktopToastProcess, NeverWaitsForTheProcess) {
  FakeTools tools;
  const auto release = tools.dir.path / "release";
  // The fake blocks until the test lets it go: a toast that waited would never return.
  tools.recording_tool("notify-send",
                       "while [ ! -e " + release.string() + " ]; do sleep 0.02; done");
  DesktopToasts toasts(std::make_shared<FakeClocks>());
  toasts.show_desktop_toast(true, true, ToastCategory::CompletedTransfer, "File received", "a.txt");
  // The toast call has returned although the release file does not exist yet, so the fake cannot
  // have finished.
  EXPECT_TRUE(tools.calls().empty());
  // Lets the fake leave its loop; without this file it would go on sleeping and the wait below
  // would not see its call.
  std::ofstream(release) << "go";
  EXPECT_EQ(tools.wait_for_calls(1).size(), 1u);
}

TEST(DesktopToastProcess, MissingProgramIsSilent) {
  FakeTools tools;  // nothing on PATH
  vovere::testing::LogCapture capture("vovere::gui");
  DesktopToasts toasts(std::make_shared<FakeClocks>());
  // A missing notify-send costs the user this toast and nothing else: the call returns normally
  // and leaves no line in the captured log.
  toasts.show_desktop_toast(true, true, ToastCategory::IncomingCall, "Incoming call", "from a");
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace vovere::gui
