// The application object's frame: inbox, unlock and launch, the pending link, the steps of a
// running frame, the repaint cadence and the shutdown order.
#include <algorithm>
#include <fstream>
#include <new>

#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "gui/gui_app.hpp"
#include "gui/state_support.hpp"
#include "startup/instance.hpp"
#include "startup/layout.hpp"
#include "startup/supervisor_launcher.hpp"

namespace vovere::gui::testing {
namespace {

namespace fs = std::filesystem;
using Log = std::shared_ptr<std::vector<std::string>>;

// Shares one log with the fake screens, the media port and the shutdown hook, so that calls on
// different objects can be compared as a single sequence.
class FakeHost : public FrameHost {
 public:
  explicit FakeHost(Log log) : log_(std::move(log)) {}
  void request_repaint_after(std::uint32_t ms) override {
    repaints.push_back(ms);
    log_->push_back("repaint " + std::to_string(ms));
  }
  void restore_and_focus() override {
    ++raised;
    log_->push_back("restore_and_focus");
  }
  void request_close() override {}
  // Counted but not logged, so it does not appear in the exact sequences that tests expect from
  // the log.
  void state_changed() override { ++changed; }
  std::vector<std::uint32_t> repaints;
  int raised = 0;
  int changed = 0;

 private:
  Log log_;
};

class FakeScreens : public Screens {
 public:
  explicit FakeScreens(Log log) : log_(std::move(log)) {}
  // Plays one user action: fill edits the form, then submit is returned. Both are cleared on use,
  // so later frames draw the form without sending it again.
  bool unlock_screen(startup::UnlockForm& form) override {
    log_->push_back("unlock_screen");
    if (fill) fill(form);
    fill = nullptr;
    const bool out = submit;
    submit = false;
    return out;
  }
  void panels(GuiState& state) override {
    log_->push_back("panels");
    // Keeps the join text as the panels saw it, which lets a test prove that it was set before
    // drawing and not merely by the end of the frame.
    seen_join_input = state.join_code_input;
  }
  void dialogs(GuiState&) override { log_->push_back("dialogs"); }
  void wipe_secret_fields() override {
    ++wipes;
    log_->push_back("wipe_secret_fields");
  }
  bool submit = false;
  std::function<void(startup::UnlockForm&)> fill;
  int wipes = 0;
  std::string seen_join_input;

 private:
  Log log_;
};

// A media port that also writes its frame calls to the shared log.
class LoggingMediaPort : public RecordingMediaPort {
 public:
  explicit LoggingMediaPort(Log log) : log_(std::move(log)) {}
  void run_camera_pump() override { log_->push_back("run_camera_pump"); }
  void run_screen_pump() override { log_->push_back("run_screen_pump"); }
  void send_voice_frames() override { log_->push_back("send_voice_frames"); }
  void stop_audio() override {
    // The base class still records the call; the log line adds its place relative to the shutdown
    // hook.
    RecordingMediaPort::stop_audio();
    log_->push_back("stop_audio");
  }

 private:
  Log log_;
};

// The supervisor as the app sees it after a launch. It holds a real node and one end of each
// channel; the opposite ends stay in Launches, where the test reads commands and sends events.
class TestHandles : public startup::SupervisorHandles {
 public:
  TestHandles(std::shared_ptr<app::Node> node, supervisor::CommandSender commands,
              supervisor::ChannelReceiver<NodeEvent> events)
      : node_(std::move(node)), commands_(std::move(commands)), events_(std::move(events)) {}
  core::SocketAddr bind_addr() const override { return core::SocketAddr::v4({127, 0, 0, 1}, 4100); }
  std::optional<core::SocketAddr> advertised_addr() const override { return bind_addr(); }
  std::shared_ptr<app::Node> node() const override { return node_; }
  void post_connect_to_address(const core::SocketAddr&) override {}
  void post_load_commands() override {}
  std::optional<std::string> try_receive_event() override { return std::nullopt; }
  supervisor::CommandSender commands() const override { return commands_; }
  // Moves the receiver out, so it can be taken once only.
  supervisor::ChannelReceiver<NodeEvent> take_events() override { return std::move(events_); }

 private:
  std::shared_ptr<app::Node> node_;
  supervisor::CommandSender commands_;
  supervisor::ChannelReceiver<NodeEvent> events_;
};

// The launches a submission makes, with what they were given; a launch succeeds unless told.
struct Launches {
  vovere::testing::TempDir dir;
  // The channels need an executor, but nothing here runs this context: the tests themselves use
  // only try_send and try_receive.
  asio::io_context io;
  Log log;
  // Empty until a launch succeeds, and replaced by each later success.
  std::optional<supervisor::ChannelReceiver<SupervisorCommand>> commands;
  supervisor::ChannelSender<NodeEvent> events;
  std::vector<std::string> passwords;
  std::vector<std::optional<std::string>> imports;
  // Each launch takes one entry from the front. An empty entry, or an empty list, means success.
  std::deque<std::optional<startup::ErrorChain>> failures;

  explicit Launches(Log l) : log(std::move(l)) {}

  startup::LaunchResult result() {
    // The capacity matters to the backlog test, which fills this channel with exactly 256 commands
    // and expects the next one to be queued.
    auto [ctx, crx] = supervisor::make_channel<SupervisorCommand>(io.get_executor(), 256);
    auto [etx, erx] = supervisor::make_channel<NodeEvent>(io.get_executor(), 256);
    commands.emplace(std::move(crx));
    events = etx;
    auto node = std::make_shared<app::Node>(dir.path, keys_from(3));
    auto [done_tx, done_rx] = startup::make_done_signal();
    auto done = std::make_shared<startup::DoneSender>(std::move(done_tx));
    startup::GuiState state;
    state.handles =
        std::make_unique<TestHandles>(node, supervisor::CommandSender(ctx), std::move(erx));
    // Logs first and then fires the done signal, whose receiver goes out with the launch result.
    // The hook shares ownership of the sender and the log, so it does not depend on this object.
    state.shutdown = [done, l = log] {
      l->push_back("shutdown");
      done->send();
    };
    state.bind_addr = core::SocketAddr::v4({127, 0, 0, 1}, 4100);
    state.device_lists = std::make_shared<media::DeviceListSlot>();
    return startup::LaunchResult{std::move(state), std::move(done_rx)};
  }

  LaunchFn fn() {
    // The function keeps a pointer to this object, so Launches must stay in place and outlive the
    // app that holds the function.
    return [this](const startup::UnlockForm&, startup::IdentitySettings settings)
               -> std::expected<startup::LaunchResult, startup::ErrorChain> {
      // Recorded before the failure check, so tries that fail are listed too.
      passwords.emplace_back(settings.password.view());
      imports.push_back(settings.import ? std::optional<std::string>(
                                              std::string(settings.import->user_name.view()))
                                        : std::nullopt);
      if (!failures.empty()) {
        auto failure = std::move(failures.front());
        failures.pop_front();
        if (failure) return std::unexpected(std::move(*failure));
      }
      return result();
    };
  }
  // Takes the commands out while reading, so a second call names only those posted since. Needs a
  // successful launch first, because the receiver is dereferenced unchecked.
  std::vector<std::string> command_names() {
    std::vector<std::string> out;
    while (auto c = commands->try_receive()) out.emplace_back(c->name());
    return out;
  }
};

struct AppFixture {
  Log log = std::make_shared<std::vector<std::string>>();
  vovere::testing::TempDir instance;
  std::shared_ptr<FakeClocks> clocks = std::make_shared<FakeClocks>();
  std::shared_ptr<LoggingMediaPort> media = std::make_shared<LoggingMediaPort>(log);
  Launches launches{log};
  FakeHost host{log};
  FakeScreens screens{log};
  // Declared last and so destroyed first, while launches, which its launch function points to, is
  // still alive.
  std::unique_ptr<GuiApp> app;

  // Starts with a locked app. The link goes to the app through its options, and the matching
  // notice is put on the form here.
  explicit AppFixture(bool identity_exists = true, std::optional<std::string> link = std::nullopt) {
    startup::UnlockForm form;
    form.unlock_mode = identity_exists;
    if (link) form.notice = std::string(startup::kInviteLinkNotice);
    startup::AppObject object;
    object.phase = std::move(form);
    app = GuiApp::create(std::move(object), options(std::move(link)));
  }
  GuiAppOptions options(std::optional<std::string> link) {
    GuiAppOptions o;
    o.instance_dir = instance.path;
    o.pending_link = std::move(link);
    o.deps.clocks = clocks;
    o.deps.media = media;
    // Does nothing, so a test run raises no desktop notifications.
    o.deps.notifier = [](std::string_view, std::string_view) {};
    o.launch = launches.fn();
    return o;
  }
  void frame() { app->update(host, screens); }
  // The fake clock moves only through this call; plain frame() runs at an unchanged time.
  void frame_after(std::chrono::milliseconds ms) {
    clocks->advance(ms);
    frame();
  }
  // The screen uses up both settings during this one frame, so the form is sent once.
  void submit(std::function<void(startup::UnlockForm&)> fill) {
    screens.fill = std::move(fill);
    screens.submit = true;
    frame();
  }
  void unlock() {
    submit([](startup::UnlockForm& f) { f.password.assign("pw"); });
    // A failed assertion leaves only this helper, not the calling test.
    ASSERT_EQ(app->phase(), AppPhase::Running);
  }
  void write_request(const std::string& name, const std::string& text) {
    fs::create_directories(instance.path / "inbox");
    // The file is written by hand so that a test can choose its name and raw text. The stream is a
    // temporary, so the file is closed before the next frame can read it.
    std::ofstream(instance.path / "inbox" / name) << text;
  }
  std::vector<std::string> inbox() const {
    std::vector<std::string> out;
    // With an error code, an inbox that does not exist gives an empty list instead of an
    // exception. Sorting is needed because directory order is unspecified.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(instance.path / "inbox", ec))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(FrameInbox, Requests) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    int raised;
    std::optional<std::string> link;
    // Names still in the inbox after the poll; a request that was read is removed.
    std::vector<std::string> left;
  };
  // The two links are written in reverse and still taken by name, so "second" wins, and the window
  // is raised once for the poll, not once per file. The unread names have a longer suffix, nothing
  // before the suffix, or something after it.
  const std::vector<Case> cases = {
      {"focus, with blanks", {{"1-aaaaaaaa.request", "  focus\n"}}, 1, std::nullopt, {}},
      {"an empty request", {{"1-aaaaaaaa.request", ""}}, 1, std::nullopt, {}},
      {"two links: the last in order wins",
       {{"2-aaaaaaaa.request", "vovere://invite/second"},
        {"1-aaaaaaaa.request", " vovere://invite/first "}},
       1,
       "vovere://invite/second",
       {}},
      {"other names stay unread",
       {{"1-aaaaaaaa.requests", "vovere://x"},
        {".request", "vovere://y"},
        {"1-aaaaaaaa.request.part", "z"}},
       0,
       std::nullopt,
       {".request", "1-aaaaaaaa.request.part", "1-aaaaaaaa.requests"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    for (const auto& [name, text] : c.files) f.write_request(name, text);
    f.frame();  // under 500 ms since creation: no poll
    EXPECT_EQ(f.host.raised, 0);
    // Exactly 500 ms is enough for a poll to be due.
    f.frame_after(std::chrono::milliseconds(500));
    EXPECT_EQ(f.host.raised, c.raised);
    EXPECT_EQ(f.app->pending_link(), c.link);
    EXPECT_EQ(f.inbox(), c.left);
    EXPECT_EQ(f.app->form()->notice,
              c.link ? std::string(startup::kInviteLinkNotice) : std::string());
  }
}

TEST(FrameInbox, PolledAtMostEveryHalfSecondAndNeverOnABackwardClock) {
  AppFixture f;
  // A request without a link only asks for the window to be raised.
  ASSERT_TRUE(startup::write_handoff_request(f.instance.path, std::nullopt));
  f.frame_after(std::chrono::milliseconds(500));
  EXPECT_EQ(f.host.raised, 1);
  ASSERT_TRUE(startup::write_handoff_request(f.instance.path, std::string("vovere://invite/a")));
  // 499 ms after the last poll the new file stays unread. One more millisecond makes 500, and it
  // is picked up.
  f.frame_after(std::chrono::milliseconds(499));
  EXPECT_EQ(f.host.raised, 1);
  f.frame_after(std::chrono::milliseconds(1));
  EXPECT_EQ(f.host.raised, 2);
  EXPECT_EQ(f.app->pending_link(), "vovere://invite/a");
  // A busy form keeps its notice.
  f.app->form()->notice = "Working";
  f.app->form()->busy = true;
  ASSERT_TRUE(startup::write_handoff_request(f.instance.path, std::string("vovere://invite/b")));
  f.frame_after(std::chrono::milliseconds(600));
  EXPECT_EQ(f.app->form()->notice, "Working");
  // The link is stored even while the form is busy; only the notice is held back.
  EXPECT_EQ(f.app->pending_link(), "vovere://invite/b");
}

TEST(FrameUnlock, Submissions) {
  struct Case {
    const char* name;
    bool identity_exists;
    std::function<void(startup::UnlockForm&)> fill;
    std::string notice;  // empty: launched
    std::optional<std::string> import = std::nullopt;
  };
  // Blanks count differently by field. A password of blanks is no password, but "pw" and "pw "
  // differ because the two are compared untrimmed. The recovery name is trimmed, so "   " is no
  // name and " me " arrives as "me".
  const std::vector<Case> cases = {
      {"no password", true, [](startup::UnlockForm& f) { f.password.assign("  "); },
       "Enter a password."},
      {"first run, the repetition differs by a trailing blank", false,
       [](startup::UnlockForm& f) {
         f.password.assign("pw");
         f.password_again.assign("pw ");
       },
       "The two passwords differ."},
      {"unlocking ignores the repetition", true,
       [](startup::UnlockForm& f) {
         // The repetition matters only on a first run; here an identity exists.
         f.password.assign("pw");
         f.password_again.assign("other");
       },
       ""},
      {"a recovery name of blanks and no recovery password is no import", true,
       [](startup::UnlockForm& f) {
         f.password.assign("pw");
         f.recovery_user_name = "   ";
       },
       ""},
      {"a recovery name without its password", true,
       [](startup::UnlockForm& f) {
         f.password.assign("pw");
         f.recovery_user_name = "me";
       },
       "Fill in both recovery fields, or leave both empty."},
      {"a recovery password without its name", true,
       [](startup::UnlockForm& f) {
         f.password.assign("pw");
         f.recovery_password.assign("secret");
       },
       "Fill in both recovery fields, or leave both empty."},
      {"a recovery pair, the name trimmed", true,
       [](startup::UnlockForm& f) {
         f.password.assign("pw");
         f.recovery_user_name = " me ";
         f.recovery_password.assign("secret");
       },
       "", std::string("me")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f(c.identity_exists);
    f.submit(c.fill);
    if (c.notice.empty()) {
      EXPECT_EQ(f.app->phase(), AppPhase::Running);
      ASSERT_EQ(f.launches.imports.size(), 1u);
      EXPECT_EQ(f.launches.imports[0], c.import);
      EXPECT_EQ(f.launches.passwords[0], "pw");
      // A delay of 0 asks for the next frame at once, so the running view need not wait for the
      // usual interval.
      EXPECT_EQ(f.host.repaints.back(), 0u);
      EXPECT_TRUE(f.app->app_object().password);
      EXPECT_EQ(f.app->app_object().password->view(), "pw");
    } else {
      EXPECT_EQ(f.app->phase(), AppPhase::Locked);
      EXPECT_EQ(f.app->form()->notice, c.notice);
      EXPECT_FALSE(f.app->form()->busy);
      // A refused form never reaches the launcher.
      EXPECT_TRUE(f.launches.passwords.empty());
      EXPECT_FALSE(f.app->form()->password.empty());  // only a wrong password empties it
    }
    // The screens' secret fields are wiped once per submission, whether it launched or was
    // refused.
    EXPECT_EQ(f.screens.wipes, 1);
  }
}

TEST(FrameUnlock, AWrongPasswordEmptiesTheFieldAndASecondTryWorksAtOnce) {
  AppFixture f;
  // Both failures have the same outer message. The wrong password is told apart by its cause, so
  // the whole chain has to be examined.
  f.launches.failures.push_back(startup::ErrorChain(
      "failed to initialize supervisor",
      startup::ErrorChain("failed to decrypt identity with configured password")));
  f.launches.failures.push_back(
      startup::ErrorChain("failed to initialize supervisor", "disk full"));
  // The recovery pair is complete, so the form passes the both-or-neither rule and the launcher is
  // reached.
  f.submit([](startup::UnlockForm& form) {
    form.password.assign("wrong");
    form.recovery_user_name = "kept";
    form.recovery_password.assign("kept too");
  });
  EXPECT_EQ(f.app->form()->notice, "Wrong password.");
  EXPECT_EQ(f.app->form()->password.view(), "");
  EXPECT_EQ(f.app->form()->recovery_user_name, "kept");
  EXPECT_FALSE(f.app->form()->busy);
  // The clock has not moved since the first try, so no waiting time applies between tries.
  f.submit([](startup::UnlockForm& form) { form.password.assign("still wrong"); });
  EXPECT_EQ(f.app->form()->notice,
            "VOVERE could not start: failed to initialize supervisor: disk full");
  // Another kind of failure keeps the password, so the user can retry without typing it again.
  EXPECT_EQ(f.app->form()->password.view(), "still wrong");
  // The list of failures is used up, so this launch succeeds.
  f.submit([](startup::UnlockForm& form) { form.password.assign("pw"); });
  EXPECT_EQ(f.app->phase(), AppPhase::Running);
  EXPECT_EQ(f.launches.passwords, (std::vector<std::string>{"wrong", "still wrong", "pw"}));
  EXPECT_EQ(f.screens.wipes, 3);
}

TEST(FrameUnlock, TheFirstRunNameIsSetOnTheNewState) {
  AppFixture f(false);
  f.submit([](startup::UnlockForm& form) {
    // The blanks around the name are trimmed before it is used.
    form.display_name = "  Ada  ";
    form.password.assign("pw");
    form.password_again.assign("pw");
  });
  ASSERT_EQ(f.app->phase(), AppPhase::Running);
  EXPECT_EQ(f.app->state()->status_text, "Display name updated to 'Ada'");
  // The whole content of the command channel: setting the name publishes one event and nothing
  // else is posted.
  EXPECT_EQ(f.launches.command_names(), std::vector<std::string>{"PublishEvent"});
}

TEST(FrameRunning, APendingLinkWaitsInTheJoinWindow) {
  AppFixture f(true, std::string("vovere://punch/AAAA"));
  EXPECT_EQ(f.app->form()->notice, startup::kInviteLinkNotice);
  f.unlock();
  // Moves away from Hubs after the launch, so that the switch back is visible. It also shows that
  // the link is applied in the next frame, not in the one that launched.
  f.app->state()->sidebar_tab = SidebarTab::Calls;
  f.frame();
  GuiState& s = *f.app->state();
  EXPECT_EQ(s.sidebar_tab, SidebarTab::Hubs);
  EXPECT_EQ(s.join_code_input, "vovere://punch/AAAA");
  EXPECT_EQ(f.screens.seen_join_input, "vovere://punch/AAAA");  // before the panels
  EXPECT_TRUE(s.show_join_with_code);
  EXPECT_EQ(s.status_text, "Check the link in the Join window, then press Join to use it.");
  // The link is used up once it is in the join field, so later frames do not overwrite what the
  // user types there.
  EXPECT_FALSE(f.app->pending_link());
  // A later link replaces the text; nothing is joined or punched.
  ASSERT_TRUE(
      startup::write_handoff_request(f.instance.path, std::string("vovere://invite/later")));
  f.frame_after(std::chrono::milliseconds(500));
  EXPECT_EQ(s.join_code_input, "vovere://invite/later");
  // The channel was not read before, so this covers the commands posted since the launch, for both
  // links.
  for (const auto& name : f.launches.command_names()) {
    EXPECT_NE(name, "JoinHub");
    EXPECT_NE(name, "StartNatPunch");
    EXPECT_NE(name, "JoinViaInviteLink");
  }
}

TEST(FrameRunning, StepsInOrder) {
  AppFixture f;
  f.unlock();
  GuiState& s = *f.app->state();
  s.join_voice_call(VoiceTarget::hub_channel(filled(1), filled(2)));
  // Each flag switches on one of the frame's media steps, so that all three appear in the log.
  f.media->camera = true;
  f.media->screen = true;
  f.media->running = true;
  // Drops the entries of the unlocking frame; the comparison below is with the whole log.
  f.log->clear();
  ASSERT_TRUE(startup::write_handoff_request(f.instance.path, std::nullopt));
  f.frame_after(std::chrono::milliseconds(500));
  // The inbox comes first, media is served before anything is drawn, and the repaint request comes
  // last, once the state that sets its delay is settled. The delay is 10 because a call is active.
  EXPECT_EQ(*f.log,
            (std::vector<std::string>{"restore_and_focus", "send_voice_frames", "run_camera_pump",
                                      "run_screen_pump", "panels", "dialogs", "repaint 10"}));
}

TEST(FrameRunning, WaitingCommandsAreFlushedAtTheStartOfEachFrame) {
  AppFixture f;
  f.unlock();
  GuiState& s = *f.app->state();
  // Fills the channel to its capacity of 256, so the next post has to wait in the state's backlog.
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(s.post(SupervisorCommand(SupervisorCommand::LoadDirectCalls{})), PostOutcome::Sent);
  EXPECT_EQ(s.post(SupervisorCommand(SupervisorCommand::LeaveVoice{})), PostOutcome::Queued);
  // Reading makes room in the channel, but the waiting command moves only when the next frame
  // flushes the backlog.
  EXPECT_EQ(f.launches.command_names().size(), 256u);
  f.frame();
  EXPECT_EQ(s.backlog_size(), 0u);
  EXPECT_EQ(f.launches.command_names(), std::vector<std::string>{"LeaveVoice"});
}

// A frame that applied an event tells the window, which then shows it even when nothing it
// draws differs; a frame without one does not.
TEST(FrameRunning, AFrameThatAppliedAnEventTellsTheWindow) {
  AppFixture f;
  f.unlock();
  // Lets anything left over from the launch settle before the count is taken as a baseline.
  f.frame();
  const int before = f.host.changed;
  f.frame();
  f.frame();
  EXPECT_EQ(f.host.changed, before);
  // Sent through the far end of the channel that the app took from the handles at launch.
  ASSERT_EQ(f.launches.events.try_send(NodeEvent(NodeEvent::StatusText{"node up"})),
            PostResult::Posted);
  f.frame();
  EXPECT_EQ(f.host.changed, before + 1);
  f.frame();
  // The event is counted once; the frame after it is quiet again.
  EXPECT_EQ(f.host.changed, before + 1);
}

TEST(FrameRepaint, Cadence) {
  AppFixture f;
  f.frame();
  // A locked window asks for a frame every 500 ms, which matches the interval of the inbox poll.
  EXPECT_EQ(f.host.repaints.back(), 500u);
  f.unlock();
  f.frame();
  // Running without a call or capture, the interval is 100 ms.
  EXPECT_EQ(f.host.repaints.back(), 100u);
  GuiState& s = *f.app->state();
  s.join_voice_call(VoiceTarget::hub_channel(filled(1), filled(2)));
  f.frame();
  EXPECT_EQ(f.host.repaints.back(), 10u);
  // Leaving the call must bring the slow interval back, so that the camera and the screen can each
  // be tried alone.
  s.leave_call();
  f.frame();
  EXPECT_EQ(f.host.repaints.back(), 100u);
  f.media->camera = true;  // the camera alone, no call
  f.frame();
  EXPECT_EQ(f.host.repaints.back(), 10u);
  f.media->camera = false;
  f.media->screen = true;
  f.frame();
  EXPECT_EQ(f.host.repaints.back(), 10u);
}

TEST(FrameShutdown, TheCallIsLeftBeforeTheNodeStops) {
  AppFixture f;
  f.unlock();
  // Dialling starts a direct call, so there is a call to leave and a record to end.
  f.app->state()->dial_peer(filled(0xb0));
  f.log->clear();
  // Destroying the app is what runs the shutdown.
  f.app.reset();
  EXPECT_EQ(*f.log, (std::vector<std::string>{"stop_audio", "shutdown"}));
  // The receiver belongs to Launches, so the commands posted during the shutdown can still be read
  // after the app is gone.
  const auto names = f.launches.command_names();
  // Without two names the index below would wrap around.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "RecordDirectCall");  // the record ended
  EXPECT_EQ(names.back(), "LeaveVoice");
}

// The app object lives in storage the test keeps, so that its bytes can be read once it is
// destroyed: none of the unlock form's secrets is left in them.
TEST(FrameShutdown, TheFormsSecretsAreWipedWhenItIsDropped) {
  // Three different texts, so a hit tells which field it came from.
  const std::vector<std::string> secrets = {"first-secret-typed", "second-secret-typed",
                                            "recovery-secret-typed"};
  // Looks only at the bytes of the object itself, not at memory it points to.
  auto holds = [](const unsigned char* bytes, std::size_t size, const std::string& text) {
    return std::search(bytes, bytes + size, text.begin(), text.end()) != bytes + size;
  };
  for (const bool launch_failed : {false, true}) {
    SCOPED_TRACE(launch_failed ? "after a failed launch" : "typed only");
    AppFixture f;
    if (launch_failed) {
      f.launches.failures.push_back(
          startup::ErrorChain("failed to initialize supervisor", "disk full"));
    }
    startup::UnlockForm form;
    // First-run mode, where the repetition is checked too; both fields get the same text below so
    // that a submission reaches the launcher.
    form.unlock_mode = false;
    startup::AppObject object;
    object.phase = std::move(form);
    // A plain byte buffer with the size and alignment of the app. It stays readable after the
    // destructor has run, which a heap object would not.
    alignas(GuiApp) unsigned char storage[sizeof(GuiApp)];
    auto* app = new (storage) GuiApp(std::move(object), f.options(std::nullopt));
    f.screens.fill = [&](startup::UnlockForm& u) {
      u.password.assign(secrets[0]);
      u.password_again.assign(secrets[0]);
      u.recovery_user_name = "someone";
      u.recovery_password.assign(secrets[2]);
    };
    f.screens.submit = launch_failed;
    app->update(f.host, f.screens);
    ASSERT_EQ(app->phase(), AppPhase::Locked);
    // Gives the repetition its own text, which could not be told from the password before.
    app->form()->password_again.assign(secrets[1]);
    // Proves first that these texts do lie inside the object, since otherwise finding none
    // afterwards would show nothing.
    for (const auto& secret : {secrets[1], secrets[2]})
      EXPECT_TRUE(holds(storage, sizeof storage, secret)) << secret;
    // Ends the object without releasing its storage.
    app->~GuiApp();
    for (const auto& secret : secrets)
      EXPECT_FALSE(holds(storage, sizeof storage, secret)) << secret;
  }
}

// ---- the real launcher, once ----

void cheap_kdf(core::ByteView password, core::ByteView salt, std::span<std::uint8_t, 32> out) {
  // One hash over password and salt replaces a slow key derivation, to keep the test short. Launch
  // and shutdown are given the same function so that they derive the same keys.
  crypto::Blake3 h;
  h.update(password).update(salt);
  h.finalize(out);
}

TEST(FrameRealLaunch, RunsTheRealNodeAndSealsAtTheEnd) {
  vovere::testing::TempDir dir;
  fs::create_directories(dir.path / "bin");
  // A small file takes the place of the program image, so sealing has something to work on that is
  // not the test binary.
  std::ofstream(dir.path / "bin" / "vovere") << "PLAIN-IMAGE";
  // The layout comes from this path and the lookup function alone. The data directory points into
  // the temporary folder, so no real profile is touched.
  auto layout = std::make_shared<startup::ProfileLayout>(startup::derive_layout(
      dir.path / "bin" / "vovere", [&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return (dir.path / "data").string();
        return std::nullopt;
      }));
  auto launcher = startup::make_supervisor_launcher();
  startup::LaunchOptions options;
  options.profile_dir = layout->profile_dir;
  options.instance_dir = layout->instance_dir();
  options.listen = *core::SocketAddr::parse("127.0.0.1:0");
  options.layout = layout;
  *options.identity = startup::IdentitySettings{platform::SecretText("pw"), {}};
  startup::LaunchDeps deps;
  // A plain pointer; the launcher declared above keeps the ownership and outlives the app.
  deps.launcher = launcher.get();
  deps.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  deps.kdf = cheap_kdf;
  deps.runtime_threads = 2;
  startup::AppObject object = startup::create_app(options, deps);
  // If the launch failed, the phase holds the form and its notice is printed. The streamed text is
  // evaluated only on failure, so std::get does not throw when the app runs.
  ASSERT_TRUE(object.running()) << std::get<startup::UnlockForm>(object.phase).notice;
  Log log = std::make_shared<std::vector<std::string>>();
  FakeHost host(log);
  FakeScreens screens(log);
  GuiAppOptions app_options;
  app_options.instance_dir = options.instance_dir;
  app_options.deps.notifier = [](std::string_view, std::string_view) {};
  app_options.shutdown = startup::ShutdownOptions{std::chrono::milliseconds(3000), cheap_kdf};
  auto app = GuiApp::create(std::move(object), std::move(app_options));
  ASSERT_EQ(app->phase(), AppPhase::Running);
  GuiState& s = *app->state();
  EXPECT_EQ(s.own_short_id, short_hex(s.local_peer_id()));
  EXPECT_EQ(s.listen_addr.to_string().substr(0, 10), "127.0.0.1:");
  // The stored preferences answer the launch's load command.
  s.app_preferences.microphone = "not stored";
  // Frames run until the answer arrives or 60 seconds pass, so an absent answer fails the check
  // below instead of hanging. The short sleep leaves time for the node's threads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (s.app_preferences.microphone && std::chrono::steady_clock::now() < deadline) {
    app->update(host, screens);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(s.app_preferences.microphone);
  EXPECT_EQ(host.repaints.back(), 100u);
  // The shutdown has to finish within this call, because the file is read right after it.
  app.reset();
  std::ifstream exe(layout->exe, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(exe), {});
  // The file held only plain text before, so this ending shows that it was sealed.
  EXPECT_TRUE(bytes.ends_with(app::kCapsuleMagic));
}

}  // namespace
}  // namespace vovere::gui::testing
