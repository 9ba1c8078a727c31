// The Settings tabs: Profile, Capsule, Relays (adding, removing, tests on loopback, saves while
// editing), Notifications, Privacy, the diagnostics export and the desktop-integration tab (on
// fakes, and on the real xdg-mime in a temporary home).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "gui/screens/settings/desktop_tab.hpp"
#include "gui/screens/settings/relays.hpp"
#include "gui/screens/settings/settings_window.hpp"
#include "settings_support.hpp"

namespace vovere::gui::testing {
namespace {

using screens::SettingsTab;
using storage::RelayEndpoint;
using storage::RelayEndpointKind;

// Opens the window by writing the state directly instead of clicking through the menus. Two frames
// are drawn so that the tab's widgets are in the last probe before a test looks one up or clicks
// it.
void show_tab(Screen& s, SettingsTab tab) {
  s.state->show_settings = true;
  s.state->settings_tab = static_cast<std::uint8_t>(tab);
  s.frame();
  s.frame();
}

// Saving trims what goes out but leaves the field alone: "  Ann  " reaches the node as "Ann" while
// the field still shows the spaces. The presence text follows the same rule further down, and a
// text of blanks counts as no text.
TEST(ProfileTab, TrimmedForUseKeptAsTyped) {
  Screen s;
  show_tab(s, SettingsTab::Profile);
  s.type_into("display-name", "  Ann  ");
  ASSERT_TRUE(s.click("save-display-name"));
  EXPECT_EQ(s.node->peer_display_name(s.local()), "Ann");
  EXPECT_EQ(s.field_text("display-name"), "  Ann  ");
  // Blank metadata: nothing at all.
  s.type_into("profile-metadata", "   ");
  // A marker value: if the blank save wrote any message at all, "before" would be gone.
  s.state->status_text = "before";
  ASSERT_TRUE(s.click("save-profile-metadata"));
  EXPECT_EQ(s.status(), "before");

  // Update without touching the presence sends Online, with no text when blank.
  s.clear_commands();
  s.type_into("status-text", "   ");
  ASSERT_TRUE(s.click("Update"));
  auto sent = s.commands_of<SupervisorCommand::SetPresence>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, net::PresenceStatus::Online);
  EXPECT_FALSE(sent[0].status_text);
  EXPECT_EQ(s.status(), "Updated presence");
  // The presence choice stays in the screen until Update is pressed, so the second command carries
  // both the picked status and the trimmed text, " lunch " becoming "lunch".
  ASSERT_TRUE(s.click("presence-2"));
  s.type_into("status-text", " lunch ");
  ASSERT_TRUE(s.click("Update"));
  sent = s.commands_of<SupervisorCommand::SetPresence>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].status, net::PresenceStatus::DoNotDisturb);
  EXPECT_EQ(sent[1].status_text, "lunch");
  // The node does not take it.
  s.commands_rx.reset();
  // With the receiving end destroyed the command cannot be delivered, and the button must report
  // that instead of "Updated presence".
  ASSERT_TRUE(s.click("Update"));
  EXPECT_EQ(s.status(), "Presence not sent: the node has stopped");
}

TEST(CapsuleTab, RowsWithAndWithoutPaths) {
  StateFixture f;
  auto& s = *f.state;
  s.own_short_id = "abcd0123";
  // Sixteen address bytes and a port. The run of zero bytes is shortened to "::" and the address
  // is put in brackets, which keeps its colons apart from the one before the port:
  // [2001:db8::1]:4433.
  s.listen_addr = core::SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4433);
  // Both paths are emptied because each one adds a row when it is set. Without them there are five
  // rows and the sealing row sits at index 4; with them there are seven, and the EXE and the
  // profile folder take indexes 4 and 5.
  s.profile_exe_path.clear();
  s.profile_staging_path.clear();
  const auto rows = screens::capsule_rows(s);
  ASSERT_EQ(rows.size(), 5u);  // with the heading, six rows
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Mode", "Single EXE capsule"}));
  EXPECT_EQ(rows[1].second, "abcd0123");
  EXPECT_EQ(rows[2].second, "[2001:db8::1]:4433");
  EXPECT_EQ(rows[4], (std::pair<std::string, std::string>{"Copy in the EXE", "Sealed when VOVERE closes"}));
  // The byte 0xff cannot occur in UTF-8, yet a Linux path may hold it. The row must still be
  // drawable text, so the byte comes out as the replacement character U+FFFD, the bytes EF BF BD.
  s.profile_exe_path = std::filesystem::path("/opt/v\xff/vovere");
  s.profile_staging_path = "/home/u/.local/share/vovere";
  const auto full = screens::capsule_rows(s);
  ASSERT_EQ(full.size(), 7u);
  EXPECT_EQ(full[4], (std::pair<std::string, std::string>{"EXE", "/opt/v\xEF\xBF\xBD/vovere"}));
  EXPECT_EQ(full[5].first, "Profile folder");
}

TEST(RelaysAdd, WhichUrlsAreTakenAndWhatTheyBecome) {
  struct Case {
    std::string url;
    std::string label;
    std::optional<RelayEndpointKind> kind;  // none: refused
    std::string stored_url;
    std::string stored_label;
  };
  // The scheme decides the kind: http and https give a directory, ws, wss, relay and tcp a TCP
  // relay, quic a QUIC relay. Outer blanks are trimmed, and a blank label becomes "Custom relay".
  // Refused are an upper-case scheme, a missing host, a blank or control character inside the URL,
  // and other schemes. The literal with C2 85 (the control character U+0085) is split before "b"
  // because a hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"https://r.example/ntfy", "Mine", RelayEndpointKind::DirectoryHttps, "https://r.example/ntfy", "Mine"},
      {"http://127.0.0.1:8080", "", RelayEndpointKind::DirectoryHttps, "http://127.0.0.1:8080", "Custom relay"},
      {"wss://r.example/pipe", "", RelayEndpointKind::RelayTcp, "wss://r.example/pipe", "Custom relay"},
      {"ws://r.example", "", RelayEndpointKind::RelayTcp, "ws://r.example", "Custom relay"},
      {"relay://r.example:9000", "", RelayEndpointKind::RelayTcp, "relay://r.example:9000", "Custom relay"},
      {"tcp://r.example:9000", "  ", RelayEndpointKind::RelayTcp, "tcp://r.example:9000", "Custom relay"},
      {"  quic://r.example:443  ", " Q ", RelayEndpointKind::RelayQuic, "quic://r.example:443", "Q"},
      {"HTTPS://r.example", "", std::nullopt, "", ""},
      {"https://", "", std::nullopt, "", ""},
      {"https:///path", "", std::nullopt, "", ""},
      {"https://a b", "", std::nullopt, "", ""},
      {"https://a\nlabel=x", "", std::nullopt, "", ""},
      {"https://a\xC2\x85" "b", "", std::nullopt, "", ""},
      {"ftp://r.example", "", std::nullopt, "", ""},
      {"", "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // A new list for each case, so that an empty list after a refusal shows that nothing was
    // added.
    std::vector<RelayEndpoint> list;
    const auto refusal = screens::add_or_update_relay(list, c.url, c.label);
    if (!c.kind) {
      EXPECT_EQ(refusal, screens::kRelayUrlRefusal) << c.url;
      EXPECT_TRUE(list.empty()) << c.url;
      continue;
    }
    ASSERT_FALSE(refusal) << c.url;
    ASSERT_EQ(list.size(), 1u);
    // Whatever the scheme, a new endpoint starts enabled with priority 150.
    EXPECT_EQ(list[0], (RelayEndpoint{c.stored_url, *c.kind, c.stored_label, true, 150})) << c.url;
  }
  // An existing URL is updated in place, priority back to 150, enabled again.
  std::vector<RelayEndpoint> list = {{"tcp://a:1", RelayEndpointKind::RelayTcp, "old", false, 900},
                                     {"tcp://a:1", RelayEndpointKind::RelayTcp, "twin", false, 5}};
  // Two entries share the URL here, and the first match alone is updated: its priority goes from
  // 900 to 150 and it is enabled, while the twin keeps its label. Removing works differently and
  // takes out each entry with the URL.
  ASSERT_FALSE(screens::add_or_update_relay(list, "tcp://a:1", "new"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (RelayEndpoint{"tcp://a:1", RelayEndpointKind::RelayTcp, "new", true, 150}));
  EXPECT_EQ(list[1].label, "twin");
}

// Relay tests start from an empty endpoint list, with the tab drawn and the recorded commands
// cleared, so that saves() counts just what the test itself caused.
class RelaysTab : public ::testing::Test {
 protected:
  void SetUp() override {
    s.state->app_preferences.relay_endpoints.clear();
    show_tab(s, SettingsTab::Relays);
    s.clear_commands();
  }
  // Counts the saves recorded since the last clear_commands(). Reading does not consume them, so
  // the expected numbers in a test add up: 1, 2, 3.
  std::size_t saves() { return s.commands_of<SupervisorCommand::SaveAppPreferences>().size(); }
  Screen s;
};

// A refusal keeps the typed URL so that it can be corrected, and saves nothing. A successful Add
// empties the field and saves once.
TEST_F(RelaysTab, AddRefuseAndRemoveEveryEndpointWithTheUrl) {
  EXPECT_NE(s.last().find("Add Endpoint", "label"), nullptr);
  s.type_into("new-relay-url", "ftp://x");
  ASSERT_TRUE(s.click("Add"));
  EXPECT_EQ(s.state->relay_status, screens::kRelayUrlRefusal);
  EXPECT_EQ(s.field_text("new-relay-url"), "ftp://x");
  EXPECT_EQ(saves(), 0u);
  s.type_into("new-relay-url", "tcp://a:1");
  ASSERT_TRUE(s.click("Add"));
  EXPECT_EQ(s.status(), "Saved relay endpoint");
  EXPECT_EQ(s.field_text("new-relay-url"), "");
  EXPECT_EQ(saves(), 1u);
  // A reference to the live list: the two entries pushed below go around the Add button, so they
  // cause no save, and the tab shows them from the next frame.
  auto& list = s.state->app_preferences.relay_endpoints;
  list.push_back({"tcp://b:2", RelayEndpointKind::RelayTcp, "b", true, 3});
  list.push_back({"tcp://a:1", RelayEndpointKind::RelayTcp, "twin", true, 4});
  s.frame();
  // The twin's controls have their own ids.
  ASSERT_NE(s.last().find_id("remove:tcp://a:1#1"), nullptr);
  ASSERT_TRUE(s.click("remove:tcp://a:1#1"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "tcp://b:2");
  EXPECT_EQ(s.status(), "Removed relay endpoint");
  EXPECT_EQ(saves(), 2u);
  // A switch saves at once.
  ASSERT_TRUE(s.click("enabled:tcp://b:2#0"));
  EXPECT_FALSE(list[0].enabled);
  EXPECT_EQ(saves(), 3u);
  EXPECT_EQ(s.commands_of<SupervisorCommand::SaveAppPreferences>().back().preferences.relay_endpoints,
            list);
}

// A loopback port with a listener, and one that refuses.
struct Ports {
  // Port 0 lets the kernel choose a free port, and getsockname reads back which one it chose.
  // Nothing has to call accept: the kernel completes connections into the listen backlog, which is
  // enough for a connect to succeed.
  Ports() {
    open_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(open_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(open_fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(open_fd, reinterpret_cast<sockaddr*>(&a), &len);
    open = ntohs(a.sin_port);
    // This socket is bound to learn a free port number but does not listen, and it is closed at
    // once, so a connect to that port is refused.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(other, reinterpret_cast<sockaddr*>(&b), sizeof b);
    len = sizeof b;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&b), &len);
    closed = ntohs(b.sin_port);
    ::close(other);
  }
  ~Ports() { ::close(open_fd); }
  int open_fd = -1;
  std::uint16_t open = 0;
  std::uint16_t closed = 0;
};

// Draws frames until `done` holds (bounded).
template <typename F>
bool frames_until(Screen& s, F done) {
  // Up to 1000 rounds of 10 ms, so about ten seconds of real time. Frames must be drawn while
  // waiting because a worker's result is taken over by the drawing code. The fake clock stands
  // still meanwhile. The last call after the loop judges the final frame.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.frame();
  }
  return done();
}

TEST_F(RelaysTab, TestsAgainstLoopbackPorts) {
  Ports ports;
  const std::string good = "tcp://127.0.0.1:" + std::to_string(ports.open);
  const std::string bad = "tcp://127.0.0.1:" + std::to_string(ports.closed);
  auto& list = s.state->app_preferences.relay_endpoints;
  list = {{good, RelayEndpointKind::RelayTcp, "good", true, 1}, {bad, RelayEndpointKind::RelayTcp, "bad", true, 1}};
  s.frame();
  ASSERT_TRUE(s.click("test:" + good + "#0"));
  // A loopback connect can finish before the click's extra frame is drawn, so either the running
  // text or the final one is right here.
  EXPECT_TRUE(s.state->relay_status == "Testing " + good + "..." ||
              s.state->relay_status.starts_with(good + ": Reachable in "));
  // The running text begins with "Testing", so a status that begins with the URL and a colon can
  // only be a result.
  ASSERT_TRUE(frames_until(s, [&] { return s.state->relay_status.starts_with(good + ": "); }));
  EXPECT_TRUE(s.state->relay_status.starts_with(good + ": Reachable in ")) << s.state->relay_status;
  EXPECT_TRUE(s.state->relay_status.ends_with(" ms"));
  const std::string good_text = s.state->relay_test_results[good];
  s.frame();
  EXPECT_NE(s.last().find(good_text, "label"), nullptr);

  // A result that arrives while another tab is shown is read when the tab is back. The test
  // runs only once the other tab is shown: a refused connect can end within the click's frame.
  std::promise<void> release;
  // A shared future, because std::function needs a copyable callable and a plain std::future can
  // only be moved.
  std::shared_future<void> released = release.get_future().share();
  s.state->settings_screens.start_thread = [released](std::function<void()> body) {
    return std::thread([released, body = std::move(body)] {
      released.wait();
      body();
    });
  };
  ASSERT_TRUE(s.click("test:" + bad + "#0"));
  EXPECT_EQ(s.state->relay_test_results[bad], "Testing...");
  s.state->settings_tab = static_cast<std::uint8_t>(SettingsTab::Profile);
  s.frame();
  release.set_value();
  // Real time for the refused connect to end. The two frames after it draw the Profile tab, and
  // the status must still say "Testing", since the result is read by the Relays tab alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.frames(2);
  EXPECT_EQ(s.state->relay_status, "Testing " + bad + "...");
  s.state->settings_tab = static_cast<std::uint8_t>(SettingsTab::Relays);
  ASSERT_TRUE(frames_until(s, [&] { return s.state->relay_status.starts_with(bad + ": "); }));
  EXPECT_TRUE(s.state->relay_status.starts_with(bad + ": Unreachable: ")) << s.state->relay_status;
}

TEST_F(RelaysTab, ASecondTestOfARunningUrlDoesNothingAndAThreadThatCannotStartSaysSo) {
  auto& own = s.state->settings_screens;
  // Owned through a shared pointer by the test, the starter and each thread, so it lives as long
  // as the last of them. The count tells how many threads were asked for, and the flag keeps the
  // first test running while the second click arrives.
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    int started = 0;
  };
  auto held = std::make_shared<Held>();
  own.start_thread = [held](std::function<void()> body) {
    {
      std::lock_guard lock(held->m);
      ++held->started;
    }
    return std::thread([held, body = std::move(body)] {
      std::unique_lock lock(held->m);
      held->cv.wait(lock, [&] { return held->go; });
      // The lock is released before the test's work runs, so that the connect does not hold up
      // anyone who needs the mutex.
      lock.unlock();
      body();
    });
  };
  s.state->app_preferences.relay_endpoints = {{"tcp://127.0.0.1:1", RelayEndpointKind::RelayTcp, "x", true, 1}};
  s.frame();
  ASSERT_TRUE(s.click("test:tcp://127.0.0.1:1#0"));
  // The URL is still in relay_tests_running, so this click starts no second thread and the count
  // stays at 1.
  ASSERT_TRUE(s.click("test:tcp://127.0.0.1:1#0"));
  EXPECT_EQ(held->started, 1);
  {
    std::lock_guard lock(held->m);
    held->go = true;
  }
  held->cv.notify_all();
  ASSERT_TRUE(frames_until(s, [&] { return own.relay_tests_running.empty(); }));
  EXPECT_EQ(s.state->relay_status.rfind("tcp://127.0.0.1:1: ", 0), 0u);

  // Fails the way std::thread's constructor does when the system has no thread to give. The URL
  // must leave relay_tests_running again, or later clicks on it would be ignored as if its test
  // were still running.
  own.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  ASSERT_TRUE(s.click("test:tcp://127.0.0.1:1#0"));
  EXPECT_TRUE(s.state->relay_status.starts_with("tcp://127.0.0.1:1: Test failed: ")) << s.state->relay_status;
  EXPECT_TRUE(s.state->relay_test_results["tcp://127.0.0.1:1"].starts_with("Test failed: "));
  EXPECT_TRUE(own.relay_tests_running.empty());
}

TEST_F(RelaysTab, EditsInProgressAreSavedWhenTheyEndAndAtMostEvery500Ms) {
  auto& list = s.state->app_preferences.relay_endpoints;
  list = {{"tcp://a:1", RelayEndpointKind::RelayTcp, "a", true, 100}};
  s.frame();
  s.clear_commands();
  // A 3-second drag, one frame every 100 ms of the fake clock.
  const auto* found = s.last().find_id("priority:tcp://a:1#0");
  ASSERT_NE(found, nullptr);
  // Copied out, because the widget pointer belongs to the last drawn frame and many more are drawn
  // during the drag.
  const ui::ProbeRect rect = found->rect;
  ImGuiIO& io = ImGui::GetIO();
  // Drawing does not move the fake clock, so each step advances it by 100 ms itself. The 500 ms
  // limit is measured on that clock.
  auto step = [&] {
    s.clocks->advance(std::chrono::milliseconds(100));
    s.frame();
  };
  io.MousePos = ImVec2(rect.cx(), rect.cy());
  step();
  io.MouseDown[0] = true;
  step();
  // Thirty steps of 2 px make 60 px, which takes the priority from 100 to 115. They last 3
  // seconds, so at most six saves fit at one per 500 ms, and the one at release makes the limit of
  // seven.
  for (int i = 1; i <= 30; ++i) {
    io.MousePos = ImVec2(rect.cx() + 2.0f * static_cast<float>(i), rect.cy());
    step();
  }
  // Counted before the button is released, which shows that a long drag is saved on the way and
  // not just at its end.
  const std::size_t during = saves();
  io.MouseDown[0] = false;
  step();
  EXPECT_EQ(list[0].priority, 115);
  EXPECT_GE(during, 1u);
  EXPECT_LE(saves(), 7u);
  EXPECT_EQ(s.commands_of<SupervisorCommand::SaveAppPreferences>().back().preferences.relay_endpoints[0].priority,
            115);

  // A label typed in one go is saved once, when the field lets go.
  s.clear_commands();
  // The text is typed at the end of the label, "a" becoming "a relay". The two steps after it make
  // 200 ms, below the 500 ms limit, so no save is due while the field has the focus.
  ASSERT_TRUE(s.click("label:tcp://a:1#0"));
  s.harness.type(" relay");
  step();
  step();
  EXPECT_EQ(saves(), 0u);
  // Either click takes the focus from the field, which ends the edit. The corner of the window is
  // used if the heading cannot be clicked.
  ASSERT_TRUE(s.click("Rendezvous & Relays", "label") || s.harness.click_at(ImVec2(5, 5)));
  step();
  EXPECT_EQ(list[0].label, "a relay");
  EXPECT_EQ(saves(), 1u);
}

// An edit still waiting for its save is not lost when the user leaves the tab or closes the
// window before it ends.
TEST_F(RelaysTab, AnEditStillWaitingIsSavedWhenItsTabOrWindowCloses) {
  auto& list = s.state->app_preferences.relay_endpoints;
  list = {{"tcp://a:1", RelayEndpointKind::RelayTcp, "a", true, 100}};
  s.frame();
  struct Case {
    const char* name;
    std::function<void()> leave;
    std::string typed;
  };
  const Case cases[] = {
      {"another tab",
       [&] { s.state->settings_tab = static_cast<std::uint8_t>(SettingsTab::Profile); }, "b"},
      {"the window closed", [&] { s.state->show_settings = false; }, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opens the window and the tab again, since the case before has left one or the other. The
    // clock is not advanced in this loop, so a save can come from leaving but not from the 500 ms
    // interval.
    show_tab(s, SettingsTab::Relays);
    s.clear_commands();
    ASSERT_TRUE(s.click("label:tcp://a:1#0"));
    s.harness.type(c.typed);
    s.frame();
    ASSERT_EQ(saves(), 0u) << "the edit is still in progress";
    c.leave();
    s.frames(2);
    // Two frames after leaving, yet one save: the waiting edit is cleared once it has been sent.
    ASSERT_EQ(saves(), 1u);
    EXPECT_EQ(s.commands_of<SupervisorCommand::SaveAppPreferences>()
                  .back()
                  .preferences.relay_endpoints[0]
                  .label,
              list[0].label);
    // The second case types onto the label the first one left, so just the end of the text is
    // compared.
    EXPECT_TRUE(list[0].label.ends_with(c.typed)) << list[0].label;
  }
}

TEST(NotificationsTab, SavesOncePerChangedFrame) {
  Screen s;
  show_tab(s, SettingsTab::Notifications);
  s.clear_commands();
  auto& n = s.state->app_preferences.notifications;
  ASSERT_TRUE(s.click("notify-desktop"));
  EXPECT_FALSE(n.notify_desktop);
  EXPECT_EQ(s.status(), "Saved notification settings");
  EXPECT_EQ(s.commands_of<SupervisorCommand::SaveAppPreferences>().size(), 1u);
  // The other switches stay usable.
  const auto* direct = s.frame().find_id("notify-direct");
  ASSERT_NE(direct, nullptr);
  EXPECT_TRUE(direct->enabled);
  ASSERT_TRUE(s.click("notify-direct"));
  // Off and on again: two changed frames, two more saves, three in all, and the switch ends where
  // it began.
  ASSERT_TRUE(s.click("notify-direct"));
  EXPECT_TRUE(n.notify_direct_messages);
  EXPECT_EQ(s.commands_of<SupervisorCommand::SaveAppPreferences>().size(), 3u);
  EXPECT_TRUE(n.notify_channel_activity && n.notify_incoming_calls && n.notify_file_transfers);
}

TEST(PrivacyTab, ResetAndRestore) {
  Screen s;
  auto& p = s.state->app_preferences;
  // Three settings are moved off their defaults to show how far each button reaches. Restoring the
  // relays replaces the endpoint list and leaves the call switch and the microphone; the reset
  // puts everything back to a default AppPreferences. Each saves once.
  p.relay_endpoints.push_back({"tcp://x:1", RelayEndpointKind::RelayTcp, "x", true, 1});
  p.notifications.notify_incoming_calls = false;
  p.microphone = "Mic";
  show_tab(s, SettingsTab::Privacy);
  ASSERT_TRUE(s.click("Restore Default Relays"));
  EXPECT_EQ(p.relay_endpoints, storage::default_relay_endpoints());
  EXPECT_FALSE(p.notifications.notify_incoming_calls);
  EXPECT_EQ(p.microphone, "Mic");
  EXPECT_EQ(s.status(), "Restored default connectivity directory");
  ASSERT_TRUE(s.click("Reset Preferences"));
  EXPECT_EQ(p, storage::AppPreferences{});
  EXPECT_EQ(s.status(), "Reset local preferences");
  EXPECT_EQ(s.commands_of<SupervisorCommand::SaveAppPreferences>().size(), 2u);
}

TEST(DiagnosticsSettingsTab, OneDialogAtATimeAndThePanelSwitch) {
  Screen s;
  show_tab(s, SettingsTab::Diagnostics);
  ASSERT_TRUE(s.click("Export Support Bundle"));
  // The first dialog has no answer yet, so a second click must not open another.
  ASSERT_TRUE(s.click("Export Support Bundle"));
  ASSERT_EQ(s.dialog->requests().size(), 1u);
  const std::string name = s.dialog->requests()[0].suggested_name;
  // The time in the name comes from the fake clock, so the whole name can be compared.
  EXPECT_EQ(name, "vovere-diagnostics-" + std::to_string(s.clocks->system_ms()) + ".txt");
  s.dialog->answer(FileDialogAnswer::cancelled());
  s.state->status_text = "kept";
  s.frames(2);
  EXPECT_EQ(s.status(), "kept");
  ASSERT_TRUE(s.click("Open Diagnostics Panel"));
  EXPECT_TRUE(s.state->show_diagnostics);
  EXPECT_TRUE(s.state->show_settings);
}

// Desktop integration on fake operations that count their calls.
class DesktopTab : public ::testing::Test {
 protected:
  // The four operations are replaced before the tab is first drawn. One flag stands for all three
  // parts of the integration, so a check reports them all present or all absent. The fake install
  // sets the flag even when it returns an error, so failure tests should look at the message and
  // not at the rows.
  void SetUp() override {
    auto& d = s.state->settings_screens.desktop;
    d.exe_path = [this]() -> std::optional<std::filesystem::path> {
      if (!exe) return std::nullopt;
      return std::filesystem::path("/opt/vovere");
    };
    d.check = [this](const std::filesystem::path&) {
      ++checks;
      return screens::IntegrationCheck{installed, installed, installed};
    };
    d.install = [this](const std::filesystem::path&) -> std::optional<std::string> {
      installed = true;
      return install_error;
    };
    d.uninstall = [this]() -> std::optional<std::string> {
      installed = false;
      return std::nullopt;
    };
  }
  // Frames until no worker runs.
  void settle() {
    auto& own = s.state->settings_screens;
    ASSERT_TRUE(frames_until(s, [&] {
      return !own.integration_check.running() && !own.integration_change.running();
    }));
    // Draws the rows once more with what the last worker delivered.
    s.frame();
  }
  // Returns the text of the widget drawn right after the first one whose text is the key. The
  // order matters for "Uninstall", which is a row and also a button: the row has to be drawn
  // first. The bound i + 1 skips the last widget and holds for an empty list.
  std::string row(std::string_view key) {
    const auto& widgets = s.last().widgets;
    for (std::size_t i = 0; i + 1 < widgets.size(); ++i)
      if (widgets[i].text == key) return widgets[i + 1].text;
    return "<none>";
  }

  Screen s;
  // Atomic, as the flag and the count are touched on worker threads while the test reads them. The
  // install error is a plain value and is set while no worker runs.
  std::atomic<int> checks{0};
  std::atomic<bool> installed{false};
  std::optional<std::string> install_error;
  bool exe = true;
};

TEST_F(DesktopTab, TheCacheIsReadAgainAfterMoreThanFiveSeconds) {
  show_tab(s, SettingsTab::Windows);
  EXPECT_NE(s.last().find("Desktop Setup", "label"), nullptr);
  settle();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(row("Protocol"), "Not registered");
  EXPECT_EQ(row("Menu entry"), "Missing");
  EXPECT_EQ(row("Uninstall"), "Not registered");
  struct Step {
    int ms;
    int checks;
  };
  // The steps add up: at 4900 ms and at exactly 5000 ms the reading is still good, and at 5100 ms
  // it is read again.
  for (const auto& c : {Step{4900, 1}, Step{100, 1}, Step{100, 2}}) {
    s.clocks->advance(std::chrono::milliseconds(c.ms));
    // This frame notices the age and starts the worker. Without it settle() would find nothing
    // running and return before the check.
    s.frame();
    settle();
    EXPECT_EQ(checks, c.checks) << c.ms;
  }
  // Nothing is read while another tab is shown.
  s.state->settings_tab = static_cast<std::uint8_t>(SettingsTab::Profile);
  s.clocks->advance(std::chrono::seconds(60));
  s.frames(3);
  EXPECT_EQ(checks, 2);
}

TEST_F(DesktopTab, InstallAndUninstallRunOnTheWorkerAndClearTheCheckTime) {
  show_tab(s, SettingsTab::Windows);
  settle();
  // The kind is given because "Uninstall" below is also the text of a row, and the click has to
  // reach the button.
  ASSERT_TRUE(s.click("Install", "button"));
  settle();
  EXPECT_EQ(s.state->settings_screens.setup_status, "Installed desktop integration");
  EXPECT_EQ(checks, 2);  // read again without waiting 5 seconds
  EXPECT_EQ(row("Protocol"), "Registered");
  EXPECT_EQ(row("Menu entry"), "Present");
  ASSERT_TRUE(s.click("Uninstall", "button"));
  settle();
  EXPECT_EQ(s.state->settings_screens.setup_status, "Removed desktop integration");
  EXPECT_EQ(row("Uninstall"), "Not registered");
  install_error = "failed to run xdg-mime";
  ASSERT_TRUE(s.click("Install", "button"));
  settle();
  EXPECT_EQ(s.state->settings_screens.setup_status, "Install failed: failed to run xdg-mime");
  EXPECT_EQ(s.status(), "Ready");  // only the tab's message line
}

// A check that began before Install and ends after it saw the system as it was: it is dropped,
// and the rows show the next check's reading at once.
TEST_F(DesktopTab, ACheckThatStartedBeforeAChangeIsDropped) {
  std::atomic<bool> hold{true};
  auto& d = s.state->settings_screens.desktop;
  d.check = [this, &hold](const std::filesystem::path&) {
    const bool seen = installed;  // read before the change, returned after it
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++checks;
    return screens::IntegrationCheck{seen, seen, seen};
  };
  show_tab(s, SettingsTab::Windows);
  ASSERT_TRUE(s.state->settings_screens.integration_check.running());
  ASSERT_TRUE(s.click("Install", "button"));
  auto& own = s.state->settings_screens;
  // Waits for the change alone: settle() would also wait for the check, which is held until the
  // flag is cleared below.
  ASSERT_TRUE(frames_until(s, [&] { return !own.integration_change.running(); }));
  EXPECT_EQ(own.setup_status, "Installed desktop integration");
  hold = false;
  settle();
  // The first settle() can end between the dropped check and the next one, which then starts in
  // its extra frame. The second waits for that one.
  settle();
  // The dropped check counts too, as it raises the counter once it is let go. The rows come from
  // the second reading; the first saw the system before the install and would say "Not
  // registered".
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(row("Protocol"), "Registered");
  EXPECT_EQ(row("Menu entry"), "Present");
}

// An Install that ends without an outcome (its work threw) is a failed install.
TEST_F(DesktopTab, AnInstallThatBrokeIsAFailedInstall) {
  // The exception is thrown on the worker. The change must still end and leave a message, or
  // settle() would run into its limit.
  s.state->settings_screens.desktop.install =
      [](const std::filesystem::path&) -> std::optional<std::string> {
    throw std::runtime_error("broken");
  };
  show_tab(s, SettingsTab::Windows);
  settle();
  ASSERT_TRUE(s.click("Install", "button"));
  settle();
  EXPECT_TRUE(s.state->settings_screens.setup_status.starts_with("Install failed: "))
      << s.state->settings_screens.setup_status;
}

// A check whose thread cannot start is said once on the message line, reads as not registered,
// and is tried again when the next check is due, not every frame.
TEST_F(DesktopTab, ACheckWithoutAThreadIsSaidOnceAndNotRetriedEachFrame) {
  int starts = 0;
  s.state->settings_screens.start_thread = [&](std::function<void()>) -> std::thread {
    ++starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  show_tab(s, SettingsTab::Windows);
  // The clock stands still, so twelve frames with those of show_tab make one attempt. Six seconds
  // later a check is due again, and three frames make one more. The fake check itself is not
  // reached, so its counter stays 0.
  s.frames(10);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(s.state->settings_screens.setup_status.starts_with("Setup check failed: "))
      << s.state->settings_screens.setup_status;
  EXPECT_EQ(row("Protocol"), "Not registered");
  s.clocks->advance(std::chrono::seconds(6));
  s.frames(3);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(checks, 0);
}

TEST_F(DesktopTab, WithoutAnExecutablePathOnlyTheMessage) {
  // Set before the tab is drawn, because without a path neither a check is started nor the buttons
  // are shown.
  exe = false;
  show_tab(s, SettingsTab::Windows);
  EXPECT_NE(s.last().find("Setup status unavailable: failed to locate current executable", "label"),
            nullptr);
  EXPECT_EQ(s.last().find("Install", "button"), nullptr);
  EXPECT_EQ(checks, 0);
}

// HOME and the XDG folders in a temporary folder for the life of the object.
class TemporaryHome {
 public:
  TemporaryHome() {
    set("HOME", dir.path / "home");
    set("XDG_DATA_HOME", dir.path / "home" / ".local" / "share");
    set("XDG_CONFIG_HOME", dir.path / "home" / ".config");
    std::filesystem::create_directories(dir.path / "home" / ".config");
  }
  // Runs before the members are destroyed, so the variables no longer name the folder when dir
  // goes. A variable that was not set before is removed again, not left empty.
  ~TemporaryHome() {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  vovere::testing::TempDir dir;

 private:
  void set(const std::string& name, const std::filesystem::path& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// The tab over the system's checks, Install and Uninstall, with the real xdg-mime in a
// temporary HOME and XDG_DATA_HOME (set before the fixture's node starts).
class SystemDesktopTab : private TemporaryHome, public DesktopTab {
 protected:
  // Does not call DesktopTab::SetUp, so the check, Install and Uninstall stay the system's own and
  // only the executable's path is replaced. TemporaryHome is the first base, so it is built before
  // the node and restores the variables after the node is gone.
  void SetUp() override {
    // The space in "my apps" sends a path through Install that has to be quoted in a desktop
    // entry's command line.
    exe_file = TemporaryHome::dir.path / "my apps" / "vovere";
    std::filesystem::create_directories(exe_file.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Install sees it.
    std::ofstream(exe_file) << "plain";
    s.state->settings_screens.desktop.exe_path = [this] {
      return std::optional<std::filesystem::path>(exe_file);
    };
  }
  std::filesystem::path applications() const {
    return TemporaryHome::dir.path / "home" / ".local" / "share" / "applications";
  }
  std::filesystem::path exe_file;
};

TEST_F(SystemDesktopTab, InstallAndUninstallWithTheRealXdgMime) {
  show_tab(s, SettingsTab::Windows);
  settle();
  struct Rows {
    const char* protocol;
    const char* menu;
    const char* uninstall;
  };
  const auto expect_rows = [&](const Rows& want) {
    EXPECT_EQ(row("Protocol"), want.protocol);
    EXPECT_EQ(row("Menu entry"), want.menu);
    EXPECT_EQ(row("Uninstall"), want.uninstall);
  };
  expect_rows({"Not registered", "Missing", "Not registered"});
  ASSERT_TRUE(s.click("Install", "button"));
  settle();
  EXPECT_EQ(s.state->settings_screens.setup_status, "Installed desktop integration");
  expect_rows({"Registered", "Present", "Registered"});
  // The rows repeat what the check reports. Looking at the file itself shows that Install wrote to
  // the temporary data folder and not to the user's own.
  EXPECT_TRUE(std::filesystem::exists(applications() / "vovere-url-handler.desktop"));
  ASSERT_TRUE(s.click("Uninstall", "button"));
  settle();
  EXPECT_EQ(s.state->settings_screens.setup_status, "Removed desktop integration");
  expect_rows({"Not registered", "Missing", "Not registered"});
  EXPECT_FALSE(std::filesystem::exists(applications() / "vovere.desktop"));
}

// The platform is an argument and not a build switch, so the Windows wording can be tested on any
// system. The same tab is labelled "Windows" or "Desktop" accordingly.
TEST(DesktopTexts, WindowsBuildKeepsItsTexts) {
  const auto w = screens::desktop_texts(true);
  EXPECT_EQ(w.heading, "Windows Setup");
  EXPECT_EQ(w.menu_key, "Start Menu");
  EXPECT_EQ(w.menu_present, "Shortcut present");
  EXPECT_EQ(w.installed, "Installed Windows integration");
  EXPECT_EQ(w.removed, "Removed Windows integration");
  EXPECT_EQ(screens::settings_tab_label(SettingsTab::Windows, true), "Windows");
  EXPECT_EQ(screens::settings_tab_label(SettingsTab::Windows, false), "Desktop");
  // A status that no check has filled yet reads "Checking...", which keeps it apart from a
  // finished check that found nothing.
  screens::IntegrationStatus fresh;
  EXPECT_EQ(screens::integration_rows(fresh, w)[0].second, "Checking...");
}

}  // namespace
}  // namespace vovere::gui::testing
