// Two real nodes on loopback (in a network namespace of the test), each with its own launch,
// supervisor and GuiState, driven by typed commands: a hub, an invite link, roles, a pin, a refused
// kick, a leave, the short-code road through the test rendezvous service, and a forged link that
// changes nothing.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/capsule.hpp"
#include "crypto/blake3.hpp"
#include "discovery/rendezvous_fixture.hpp"
#include "gui/commands/actions.hpp"
#include "gui/gui_app.hpp"
#include "net/discovery/invite_links.hpp"
#include "startup/launch.hpp"
#include "startup/supervisor_launcher.hpp"
#include "support/channel_message.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vovere::gui::testing {
namespace {

namespace fs = std::filesystem;

// Drives one long scenario in which both programs live in this process and move on only when the
// test gives them frames. A typed command returns its result at once, while its effect on the
// other side is awaited by until, which alternates frames of the two. The steps build on each
// other: the hub and channel ids of the first, the membership of the second and the role of the
// fourth are used further down, so an ASSERT ends the run where later steps would have no ground.
// Passwords go through a single BLAKE3 pass here, and launch and shutdown are given this same
// function.
void cheap_kdf(core::ByteView password, core::ByteView salt, std::span<std::uint8_t, 32> out) {
  crypto::Blake3 h;
  h.update(password).update(salt);
  h.finalize(out);
}

// An id of one repeated byte is easy to type as a prefix: filled(0x5e) reads 5e5e... in hex, which
// is what /pin is given in step 5.
core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

class QuietHost final : public FrameHost {
 public:
  void request_repaint_after(std::uint32_t) override {}
  void restore_and_focus() override {}
  void request_close() override {}
};

// The programs are launched with a password and are Running from the start, so the unlock form is
// not needed and its screen reports false.
class NoScreens final : public Screens {
 public:
  bool unlock_screen(startup::UnlockForm&) override { return false; }
  void panels(GuiState&) override {}
  void dialogs(GuiState&) override {}
  void wipe_secret_fields() override {}
};

// One program: its own profile, the real launcher and supervisor on 127.0.0.1:0.
class Program {
 public:
  explicit Program(std::string_view name) {
    fs::create_directories(dir.path / "bin");
    std::ofstream(dir.path / "bin" / "vovere") << "PLAIN-IMAGE";
    // The lookup answers XDG_DATA_HOME alone, with a directory under this program's own temp dir,
    // so the two programs get separate profiles and the variables of the test's environment play
    // no part.
    auto layout = std::make_shared<startup::ProfileLayout>(startup::derive_layout(
        dir.path / "bin" / "vovere", [&](std::string_view key) -> std::optional<std::string> {
          if (key == "XDG_DATA_HOME") return (dir.path / "data").string();
          return std::nullopt;
        }));
    launcher = startup::make_supervisor_launcher();
    startup::LaunchOptions options;
    options.profile_dir = layout->profile_dir;
    options.instance_dir = layout->instance_dir();
    // Port 0 lets the system pick a free port, so two programs can listen on the same address at
    // once.
    options.listen = *core::SocketAddr::parse("127.0.0.1:0");
    options.layout = layout;
    *options.identity = startup::IdentitySettings{platform::SecretText("pw"), {}};
    startup::LaunchDeps deps;
    deps.launcher = launcher.get();
    deps.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    deps.kdf = cheap_kdf;
    deps.runtime_threads = 2;
    startup::AppObject object = startup::create_app(options, deps);
    // Fatal gtest assertions cannot be used in a constructor, so a failed launch is only recorded
    // here and construction goes on.
    EXPECT_TRUE(object.running());
    GuiAppOptions app_options;
    app_options.instance_dir = options.instance_dir;
    app_options.deps.notifier = [](std::string_view, std::string_view) {};
    app_options.shutdown = startup::ShutdownOptions{std::chrono::milliseconds(3000), cheap_kdf};
    // The launched object is moved into the GuiApp, which owns it from here on; the local one must
    // not be used again.
    app = GuiApp::create(std::move(object), std::move(app_options));
    EXPECT_EQ(app->phase(), AppPhase::Running);
    state().set_display_name(std::string(name));
  }
  GuiState& state() { return *app->state(); }
  void frame() { app->update(host, screens); }
  ActionResult run(std::string_view line) { return run_slash_command(state(), line); }
  const PeerId& id() { return state().local_peer_id(); }

  vovere::testing::TempDir dir;
  // Member order matters: members are destroyed in reverse, so app goes before the launcher it was
  // started with through a raw pointer, and before dir, which holds its profile.
  std::unique_ptr<startup::SupervisorLauncher> launcher;
  std::unique_ptr<GuiApp> app;
  QuietHost host;
  NoScreens screens;
};

// Runs frames of both programs until `done` holds or 60 s pass.
bool until(Program& a, Program& b, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    a.frame();
    b.frame();
    // Checked after a frame of each side, so even a condition that already holds costs one frame
    // of both. On a timeout the result is false and the caller's ASSERT reports it.
    if (done()) return true;
    // The pause leaves the programs' runtime threads time to work between two rounds of frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Pass the log size taken before the command. This works while entries are appended and none are
// dropped in between; a size past the end gives an empty list.
std::vector<std::string> notices_after(GuiState& s, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < s.activity_log.size(); ++i) out.push_back(s.activity_log[i].text);
  return out;
}

// The pointer leads into hub_list and is good only until the list changes, so the waits below look
// the hub up anew on each check.
const HubListEntry* hub_named(GuiState& s, std::string_view name) {
  for (const auto& h : s.hub_list)
    if (h.name == name) return &h;
  return nullptr;
}

// Returns void because the ASSERT macros leave the function they stand in with a plain return.
void typed_commands_between_two_nodes() {
  // The rendezvous service on loopback, and both nodes told to use it alone.
  asio::io_context rendezvous_io;
  net::discovery::test_support::RendezvousFixture rendezvous(rendezvous_io);
  rendezvous.start();
  // Without the guard run() would return as soon as the service had no pending work, and later
  // lookups would go unanswered.
  auto work = asio::make_work_guard(rendezvous_io);
  std::thread rendezvous_thread([&] { rendezvous_io.run(); });
  // Covers early returns by ASSERT too: destroying a thread that is still joinable ends the
  // process. The io_context is stopped first, since the work guard would keep run() going and
  // join() would wait forever. Both programs are declared later, so they are gone before the
  // service stops.
  struct Stop {
    asio::io_context& io;
    std::thread& thread;
    ~Stop() {
      io.stop();
      thread.join();
    }
  } stop{rendezvous_io, rendezvous_thread};

  Program a("Alice");
  Program b("Bob");
  for (Program* p : {&a, &b}) {
    storage::RelayEndpoint endpoint;
    endpoint.url = rendezvous.base_url();
    endpoint.kind = storage::RelayEndpointKind::DirectoryHttps;
    endpoint.label = "test";
    endpoint.enabled = true;
    endpoint.priority = 100;
    // The list is replaced whole, so no endpoint from the defaults remains beside the test's own.
    p->state().app_preferences.relay_endpoints = {endpoint};
    ASSERT_NE(send_settings_snapshot(p->state()), PostOutcome::NotTaken);
  }

  // 1. A makes the hub and an invite.
  ASSERT_EQ(a.run("/createhub Team"), ActionResult::Accepted) << a.state().status_text;
  const core::HubId team = a.state().selected_hub_entry()->hub_id;
  const ChannelId general = a.state().selected_channel_entry()->channel_id;
  ASSERT_EQ(a.run("/invite"), ActionResult::Accepted) << a.state().status_text;
  ASSERT_TRUE(a.state().invite_link);

  // 2. B joins with the link.
  ASSERT_EQ(b.run("/join " + *a.state().invite_link), ActionResult::Accepted)
      << b.state().status_text;
  // Accepted only means that the join was taken up. The member count of 2, the owner and B, shows
  // that B's own hub list has caught up.
  ASSERT_TRUE(until(a, b,
                    [&] {
                      const auto* hub = hub_named(b.state(), "Team");
                      return b.state().status_text == "Joined the hub." && hub &&
                             hub->member_count == 2;
                    }))
      <<
      [&] {
        // Evaluated only when the wait has failed; it prints the members that B's node knows next
        // to both ids.
        std::string out;
        for (const auto& m : b.state().node->list_members(team)) out += short_hex(m) + " ";
        return out + " a=" + short_hex(a.id()) + " b=" + short_hex(b.id());
      }()
      << b.state().status_text << " hubs=" << b.state().hub_list.size()
      << (b.state().hub_list.empty() ? std::string()
                                     : " " + b.state().hub_list[0].name + " members=" +
                                           std::to_string(b.state().hub_list[0].member_count));

  // 3. A lists B as a connected member.
  const std::string b8 = short_hex(b.id());
  // Both conditions are needed for the row checked below: membership comes from A's node, the
  // connection from A's peer list, and they can arrive at different times.
  ASSERT_TRUE(until(a, b, [&] {
    return a.state().node->is_member(team, b.id()) &&
           std::any_of(a.state().peer_list.begin(), a.state().peer_list.end(),
                       [&](const PeerListEntry& e) { return e.peer_id == b.id(); });
  }));
  std::size_t from = a.state().activity_log.size();
  ASSERT_EQ(a.run("/members"), ActionResult::Accepted);
  auto rows = notices_after(a.state(), from);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "  * " + b8 + " (connected)"), rows.end());

  // 4. A makes a moderator role and grants it to B.
  ASSERT_EQ(a.run("/rolecreate mod moderator"), ActionResult::Accepted) << a.state().status_text;
  ASSERT_EQ(a.run("/grantrole " + b8 + " mod"), ActionResult::Accepted) << a.state().status_text;
  // Waits on B's ledger rather than A's, because B acts on the role in the next step. Two role ids
  // mean the one B already held and the granted one. A ledger that can't be reached counts as not
  // yet.
  ASSERT_TRUE(until(a, b, [&] {
    return b.state()
        .node
        ->with_hub_ledger(team,
                          [&](sync::HubLedger& ledger) {
                            auto it = ledger.state.members.find(b.id());
                            return it != ledger.state.members.end() &&
                                   it->second.role_ids.size() == 2;
                          })
        .value_or(false);
  }));

  // 5. A says something; B pins it.
  const MessageId said = filled(0x5e);
  // Sealed and posted directly instead of typed, so that the message id is known in advance.
  auto sealed = a.state().node->seal_channel_message(team, general, said, core::as_bytes("hi"));
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_NE(a.state().post(SupervisorCommand::SendChannelMessage{
                vovere::testing::channel_message_of(*sealed)}),
            PostOutcome::NotTaken);
  // The /pin prefix can match only after the message has reached B.
  ASSERT_TRUE(
      until(a, b, [&] { return b.state().find_cached_message(team, general, said) != nullptr; }));
  b.state().select_channel(team, general, false);
  ASSERT_EQ(b.run("/pin 5e5e"), ActionResult::Accepted) << b.state().status_text;
  EXPECT_EQ(b.state().status_text, "Pinned 5e5e5e");
  // The pin is made at B, so A's node lists it only after B's event has travelled back and been
  // applied.
  ASSERT_TRUE(until(a, b, [&] { return !a.state().node->pinned_messages(team, general).empty(); }));

  // 6. B may not kick the owner.
  EXPECT_EQ(b.run("/kick " + short_hex(a.id())), ActionResult::Refused);
  EXPECT_EQ(b.state().status_text,
            "Kick failed: state error: permission denied: cannot kick the hub owner");

  // 7. B leaves: published, and gone from B's hubs. (That A applies the published leave
  // waits on the supervisor answering event requests from a node that has left.)
  ASSERT_EQ(b.run("/leavehub"), ActionResult::Accepted) << b.state().status_text;
  EXPECT_EQ(b.state().status_text, "Left current hub");
  // Checked without until: the leave must have taken effect at B before the command returns.
  EXPECT_FALSE(b.state().node->is_member(team, b.id()));
  EXPECT_FALSE(hub_named(b.state(), "Team"));
  EXPECT_FALSE(b.state().selected_channel);

  // 8. The short code: looked up at the rendezvous service, checked, joined.
  ASSERT_EQ(a.run("/createhub Crew"), ActionResult::Accepted);
  const core::HubId crew = a.state().selected_hub_entry()->hub_id;
  ASSERT_EQ(a.run("/invite"), ActionResult::Accepted);
  ASSERT_TRUE(a.state().invite_code);
  ASSERT_EQ(b.run("/join " + *a.state().invite_code), ActionResult::Accepted)
      << b.state().status_text;
  ASSERT_TRUE(until(a, b, [&] {
    const auto* hub = hub_named(b.state(), "Crew");
    return hub && hub->member_count == 2;
  })) << b.state().status_text;
  // The wait above ended with B a member, so the code it asked for must no longer be held as an
  // open request.
  EXPECT_TRUE(b.state().requested_invite_codes.empty());
  // Both nodes must hold the same hub secret after a join by code. The value is kept for the
  // comparison in step 9.
  const auto secret = b.state().node->hub_secret(crew);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, *a.state().node->hub_secret(crew));

  // 9. A forged link for the hub with another key changes nothing.
  core::Bytes forged(32, 0x01);
  // resize fills only the added bytes, so the key is 32 bytes of 0x01 followed by 32 bytes of
  // 0xf0.
  forged.resize(64, 0xf0);
  // The other fields are A's real id and address, the real hub and an expiry 60 s ahead on A's
  // clock, so the key is the one thing left to refuse.
  const std::string link =
      *net::discovery::encode_invite_link(a.id(), a.state().listen_addr, crew, forged, {},
                                          a.state().clocks->system_ms() + 60'000, std::nullopt);
  EXPECT_EQ(b.run("/join " + link), ActionResult::Refused);
  EXPECT_EQ(b.state().status_text, kForeignHubKeyRefusal);
  EXPECT_EQ(*b.state().node->hub_secret(crew), *secret);
}

// In a namespace of its own with loopback alone: the nodes' own addresses are loopback only.
TEST(TwoNodes, TypedCommandsBetweenRealNodesOnLoopback) {
  VOVERE_REQUIRE_NETNS();
  vovere::testing::NetnsLab lab;
  const std::string ns = lab.add_namespace("cmd");
  // On Linux a new thread starts in the network namespace of the thread that creates it, so the
  // service's thread and those of both programs stay on this loopback as well.
  vovere::testing::NetnsLab::run_in_namespace(ns, typed_commands_between_two_nodes);
}

}  // namespace
}  // namespace vovere::gui::testing
