// The running window's frame in headless frames over a real node: the five panels (order,
// rectangles, fills, the side panels' minimum widths under a drag), the bars and the peer
// panel with its requests.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "gui/screens/bars.hpp"
#include "gui/screens/frame.hpp"
#include "gui/screens/peer_panel.hpp"
#include "gui/screens/window_screens.hpp"
#include "gui/ui/layout.hpp"
#include "state_support.hpp"
#include "window_harness.hpp"

namespace vovere::gui {
namespace {

using testing::filled;
using testing::StateFixture;
using vovere::testing::WindowHarness;

// The running frame drawn over a fixture's state.
struct PanelsFixture {
  // Members are destroyed in reverse order, so the screens go first and the state they draw from
  // goes last.
  StateFixture f;
  WindowHarness harness;
  std::unique_ptr<Screens> screens = screens::make_window_screens();
  PanelsFixture() {
    // The widths are reached through a free function, not through the harness, so a width dragged
    // by an earlier case could carry over. Clearing them lets each fixture start from the
    // defaults, 220 for the sidebar and 160 for the peers.
    ui::panel_widths().clear();
    // The callback captures `this`, so a fixture must stay where it was built. It reads the state
    // anew on each draw: a change made by a test shows from the next frame() on.
    harness.set_draw([this] { screens->panels(*f.state); });
    // Frames are run here so that last() already holds drawn panels when a test body starts; the
    // splitter test looks up its widget without drawing first.
    harness.frames(2);
  }
  // The id is built from `byte` alone, so a test can name the same peer again as filled(byte). Two
  // peers in one fixture need different bytes.
  void add_peer(std::string name, std::uint8_t byte) {
    PeerListEntry e;
    e.display_name = std::move(name);
    e.peer_id = filled(byte);
    f.state->peer_list.push_back(e);
  }
};

TEST(WindowPanels, FivePanelsInOrderTakeWhatTheEarlierOnesLeft) {
  PanelsFixture p;
  const auto& frame = p.harness.frame();
  // The probe's areas are read in the order they are listed, and other kinds of area are skipped.
  std::vector<std::string> order;
  for (const auto& a : frame.areas) {
    if (a.kind == "panel") order.push_back(a.id);
  }
  // Fatal on a mismatch, because the pointers looked up below are dereferenced without a null
  // check.
  ASSERT_EQ(order,
            (std::vector<std::string>{"top_bar", "status_bar", "sidebar", "peers", "central"}));
  const auto* top = frame.area("top_bar");
  const auto* bottom = frame.area("status_bar");
  const auto* left = frame.area("sidebar");
  const auto* right = frame.area("peers");
  const auto* centre = frame.area("central");
  // Bars span the width; side panels the height between them; the centre the rest.
  EXPECT_EQ(top->rect.x0, 0);
  // 1200 by 800 is the harness's default display size.
  EXPECT_EQ(top->rect.x1, 1200);
  EXPECT_EQ(top->rect.y0, 0);
  EXPECT_GE(top->rect.height(), 20);
  EXPECT_EQ(bottom->rect.y1, 800);
  // Exact equality on shared edges rules out both a gap and an overlap. Across the width, 220 +
  // 160 leaves the centre 820, from x = 220 to x = 1040.
  EXPECT_EQ(left->rect.y0, top->rect.y1);
  EXPECT_EQ(left->rect.y1, bottom->rect.y0);
  EXPECT_EQ(left->rect.width(), 220);
  EXPECT_EQ(right->rect.width(), 160);
  EXPECT_EQ(right->rect.x1, 1200);
  EXPECT_EQ(centre->rect.x0, left->rect.x1);
  EXPECT_EQ(centre->rect.x1, right->rect.x0);
  struct Fill {
    const char* id;
    ui::Rgb fill;
  } fills[] = {{"top_bar", {30, 31, 34}},
               {"status_bar", {30, 31, 34}},
               {"sidebar", {43, 45, 49}},
               {"peers", {43, 45, 49}},
               {"central", {49, 51, 56}}};
  for (const auto& f : fills) EXPECT_EQ(frame.area(f.id)->fill, ui::rgb_code(f.fill)) << f.id;
}

TEST(WindowPanels, SplittersStopAtTheMinimumsAndNeverPushTheCentreBelowZero) {
  // `dx` is the mouse movement, so its sign means opposite things on the two sides: moving right
  // widens the sidebar but narrows the peers. From the defaults, 220 - 300 and 160 - 300 both stop
  // at their minimums, 220 + 40 gives 260, and 220 + 2000 stops at 1040, which is what the 160 of
  // the peers leaves.
  struct Case {
    const char* splitter;
    const char* panel;
    float dx;
    float width;
  } cases[] = {
      {"sidebar_splitter", "sidebar", -300, 160},
      {"peers_splitter", "peers", 300, 120},
      {"sidebar_splitter", "sidebar", 40, 260},
      {"sidebar_splitter", "sidebar", 2000, 1200 - 160},  // the centre takes 0, never less
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so every drag starts from the default widths.
    PanelsFixture p;
    const auto* s = p.harness.last().find_id(c.splitter);
    ASSERT_NE(s, nullptr) << c.splitter;
    // `s` describes the frame before the drag, so its rectangle is read into the arguments before
    // any further frame runs.
    p.harness.drag(ImVec2(s->rect.cx(), s->rect.cy()), ImVec2(s->rect.cx() + c.dx, s->rect.cy()),
                   8);
    // One more frame after the release, so the rectangles checked are those laid out with the
    // final width.
    const auto& frame = p.harness.frame();
    EXPECT_EQ(frame.area(c.panel)->rect.width(), c.width) << c.splitter << " " << c.dx;
    EXPECT_GE(frame.area("central")->rect.width(), 0);
  }
}

TEST(WindowBars, OwnNameOnlineCountAndStatusLine) {
  struct Case {
    std::size_t peers;
    std::string text;
    ui::Rgb colour;
  } cases[] = {{0, "No one online", {148, 155, 164}},
               {1, "1 online", {87, 242, 135}},
               {3, "3 online", {87, 242, 135}}};
  for (const auto& c : cases) {
    PanelsFixture p;
    for (std::size_t i = 0; i < c.peers; ++i) p.add_peer("peer", static_cast<std::uint8_t>(10 + i));
    const auto& frame = p.harness.frame();
    const auto* count = frame.find(c.text, "label");
    ASSERT_NE(count, nullptr) << c.text;
    EXPECT_EQ(count->colour, ui::rgb_code(c.colour));
  }
  PanelsFixture p;
  // Without a registry name the own name is the short id.
  EXPECT_NE(p.harness.last().find(p.f.state->own_short_id, "label"), nullptr);
  EXPECT_NE(p.harness.last().find("VOVERE 0.5.1", "label"), nullptr);
  EXPECT_EQ(p.harness.last().status_line, "Ready");
  p.f.state->status_text = "Copied message reference";
  // frame() redraws with the new text; the label lookup below then reads that same frame through
  // last().
  EXPECT_EQ(p.harness.frame().status_line, "Copied message reference");
  const auto* status = p.harness.last().find("Copied message reference", "label");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->colour, ui::rgb_code(ui::colour::kMuted));
  // A status line longer than the bar is cut with "...".
  p.f.state->status_text = std::string(400, 'w');
  // Where the cut falls depends on the font, so no exact text is expected: a label ending in a
  // kept 'w' and the dots is enough.
  bool cut = false;
  for (const auto& w : p.harness.frame().widgets)
    cut = cut || (w.kind == "label" && w.text.ends_with("w..."));
  EXPECT_TRUE(cut);
}

// The name limit is 12 bytes, not characters, and a character crossing it is dropped whole. Ten
// letters and a 3-byte character make 13 bytes, so ten letters remain; eight letters and a 4-byte
// character make exactly 12 and stay whole. A peer without a presence entry counts as online, and
// an entry's own text is shown in place of the status name.
TEST(PeerPanel, RowsShowPresenceAndNamesCutOnWholeCharacters) {
  StateFixture f;
  struct Case {
    std::string name;
    std::optional<PresenceEntry> presence;
    std::string shown_name;
    ui::Rgb dot;
    std::string shown_presence;
  } cases[] = {
      {"Ann", std::nullopt, "Ann", {87, 242, 135}, "online"},
      {"Bo",
       PresenceEntry{"in a meeting", net::PresenceStatus::DoNotDisturb},
       "Bo",
       {237, 66, 69},
       "in a meeting"},
      {"Cy", PresenceEntry{std::nullopt, net::PresenceStatus::Idle}, "Cy", {250, 166, 26}, "idle"},
      {"Di",
       PresenceEntry{std::nullopt, net::PresenceStatus::Offline},
       "Di",
       {148, 155, 164},
       "offline"},
      {"abcdefghijklmnopqrst", std::nullopt, "abcdefghijkl", {87, 242, 135}, "online"},
      {"abcdefghijk\xC3\xA9",
       std::nullopt,
       "abcdefghijk",
       {87, 242, 135},
       "online"},  // 2 bytes at 12
      {"abcdefghij\xE2\x82\xAC",
       std::nullopt,
       "abcdefghij",
       {87, 242, 135},
       "online"},  // 3 bytes at 11..13
      {"abcdefghijk\xF0\x9F\x91\x8D",
       std::nullopt,
       "abcdefghijk",
       {87, 242, 135},
       "online"},  // 4 bytes at 12
      {"abcdefgh\xF0\x9F\x91\x8D",
       std::nullopt,
       "abcdefgh\xF0\x9F\x91\x8D",
       {87, 242, 135},
       "online"},
  };
  std::uint8_t byte = 20;
  for (const auto& c : cases) {
    PeerListEntry e{c.name, filled(byte)};
    f.state->peer_list.push_back(e);
    // Without a presence the map gets no entry at all, which is the case the default "online"
    // covers.
    if (c.presence) f.state->presence[e.peer_id] = *c.presence;
    ++byte;
  }
  const auto model = screens::peer_panel_model(*f.state, f.clocks->monotonic());
  // Rows are matched to cases by index, so the count must agree first; the model keeps the order
  // of peer_list.
  ASSERT_EQ(model.rows.size(), std::size(cases));
  for (std::size_t i = 0; i < model.rows.size(); ++i) {
    EXPECT_EQ(model.rows[i].name, cases[i].shown_name) << i;
    EXPECT_EQ(model.rows[i].dot, cases[i].dot) << i;
    EXPECT_EQ(model.rows[i].presence, cases[i].shown_presence) << i;
  }
}

// A media port with remote streams.
class StreamsPort final : public testing::RecordingMediaPort {
 public:
  std::vector<RemoteStreamInfo> cameras;
  std::vector<RemoteStreamInfo> screens;
  // Every kind other than Camera gets the screen list.
  std::vector<RemoteStreamInfo> remote_streams(MediaKind kind) const override {
    return kind == MediaKind::Camera ? cameras : screens;
  }
};

TEST(PeerPanel, StreamsAreListedByLabelAndLiveMeansReceiving) {
  const Instant now = Instant(std::chrono::seconds(100));
  // The age limit is two seconds, inclusive: 2000 ms is still live, 2001 ms is not. Waiting for a
  // keyframe outweighs even an update made just now, and a stream never updated is not live.
  struct Case {
    bool awaiting;
    std::optional<Instant> last;
    bool live;
  } cases[] = {
      {false, now - std::chrono::milliseconds(1999), true},
      {false, now - std::chrono::seconds(2), true},
      {false, now - std::chrono::milliseconds(2001), false},
      {true, now, false},
      {false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    RemoteStreamInfo s;
    s.awaiting_keyframe = c.awaiting;
    s.last_update = c.last;
    EXPECT_EQ(stream_is_live(s, now), c.live);
  }
  StateFixture f;
  auto port = std::make_shared<StreamsPort>();
  // Bob is put in first so that the order of the model shows the sorting by label. Both were
  // updated at `now`, so only the awaited keyframe makes alice not live.
  port->cameras = {{filled(2), "bob", 7, 900, false, now},
                   {filled(1), "alice", 3, 1200, true, now}};
  f.state->media = port;
  const auto model = screens::peer_panel_model(*f.state, now);
  ASSERT_EQ(model.videos.size(), 2u);
  EXPECT_EQ(model.videos[0].label, "alice");
  EXPECT_FALSE(model.videos[0].live);
  EXPECT_EQ(model.videos[1].label, "bob");
  EXPECT_TRUE(model.videos[1].live);
  EXPECT_EQ(model.videos[1].figures, "  Seq: 7 | 900 bytes");
  EXPECT_TRUE(model.screens.empty());
}

TEST(PeerPanel, MsgOpensTheConversationAndCallDials) {
  PanelsFixture p;
  const auto& frame0 = p.harness.frame();
  EXPECT_NE(frame0.find("No peers", "label"), nullptr);
  EXPECT_EQ(frame0.find("VIDEO PEERS"), nullptr);
  EXPECT_EQ(frame0.find("SCREEN SHARING"), nullptr);
  p.add_peer("Ann", 40);
  p.f.state->dm_draft = "half typed";
  // click() searches the last drawn frame, so the new peer's row has to be drawn before its button
  // can be found.
  p.harness.frame();
  ASSERT_TRUE(p.harness.click("##msg_" + core::to_hex(filled(40))));
  EXPECT_EQ(p.f.state->sidebar_tab, SidebarTab::Messages);
  EXPECT_EQ(p.f.state->selected_direct_peer, filled(40));
  // The half-typed draft is dropped when the conversation opens, so it cannot end up addressed to
  // this peer.
  EXPECT_TRUE(p.f.state->dm_draft.empty());
  // The peer panel is still drawn with the Messages tab open, so the call button can be clicked
  // from there.
  ASSERT_TRUE(p.harness.click("##call_" + core::to_hex(filled(40))));
  EXPECT_EQ(p.f.state->sidebar_tab, SidebarTab::Calls);
  EXPECT_EQ(p.f.state->direct_call_peer, filled(40));
  ASSERT_EQ(p.f.state->call_log.size(), 1u);
  EXPECT_EQ(p.f.state->call_log[0].state_text(), "dialing");
  EXPECT_EQ(p.f.state->call_target, VoiceTarget::direct(p.f.local(), filled(40)));
}

// Each floating window open over the running panels, alone, with its first field clicked:
// the toolkit's fallback window stays unused, so no empty "Debug" window is drawn.
TEST(WindowPanels, NoFallbackWindowBesideAnyFloatingWindow) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop raise a different flag of the state in each case.
    bool GuiState::*flag;
  } cases[] = {{"create hub", &GuiState::show_create_hub},
               {"join", &GuiState::show_join_with_code},
               {"search", &GuiState::show_search_window},
               {"create channel", &GuiState::show_create_channel},
               {"connect", &GuiState::show_connect_peer},
               {"settings", &GuiState::show_settings},
               {"hub settings", &GuiState::show_hub_settings},
               {"channel settings", &GuiState::show_channel_settings},
               {"diagnostics", &GuiState::show_diagnostics}};
  for (const auto& c : cases) {
    PanelsFixture p;
    // Replaces the fixture's callback, which draws the panels only; dialogs must be drawn too for
    // the flag to open a window.
    p.harness.set_draw([&p] {
      p.screens->panels(*p.f.state);
      p.screens->dialogs(*p.f.state);
    });
    (*p.f.state).*c.flag = true;
    p.harness.frames(2);
    for (const auto& w : p.harness.last().widgets) {
      if (w.kind == "field") {
        // The click runs frames, which may replace the widgets being iterated, so the loop has to
        // end right after it. A field without an id is found by its text.
        p.harness.click(w.id.empty() ? w.text : w.id, "field");
        break;
      }
    }
    // The character is only queued here and reaches the toolkit in the frames that follow.
    p.harness.type("x");
    p.harness.frames(2);
    ImGuiWindow* fallback = ImGui::FindWindowByName("Debug##Default");
    // Dear ImGui creates this window itself at the start of a frame, so it exists even when
    // unused. It stays active only if something is drawn outside any other window, which is why
    // the check is on Active and not on its existence.
    ASSERT_NE(fallback, nullptr) << c.name;
    EXPECT_FALSE(fallback->Active) << c.name;
  }
}

}  // namespace
}  // namespace vovere::gui
