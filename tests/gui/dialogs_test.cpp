// The floating windows: what each window's request does with accepted, refused, empty and
// untaken texts; the close control; the order of requests; Invite's copies; Join's reopening;
// search statuses, hit rows and opening a hit; the frames' placement and sizes.
#include "gui/screens/dialogs/dialogs.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "gui/commands/hub_admin.hpp"
#include "gui/screens/task_windows/task_windows.hpp"
#include "gui/sidebar_support.hpp"
#include "gui/ui/theme.hpp"
#include "support/log_capture.hpp"

namespace vovere::gui::testing {
namespace {

using screens::after_create_channel;
using screens::after_create_hub;
using screens::after_search;

// A window opened with its field filled, then its main button pressed in a frame.
TEST(Dialogs, TheTextStaysUntilTheActionTakesIt) {
  // Plain gives the case a selected hub named Base, NoHub leaves the hub list empty, and Closed
  // has the hub but drops the command receiver, so a posted command is not taken.
  enum Setup { Plain, NoHub, Closed };
  struct Case {
    const char* name;
    // Returns a reference so that one accessor both opens the window before the frames and reads
    // the flag after the click.
    std::function<bool&(GuiState&)> open;
    std::function<std::string&(GuiState&)> field;
    const char* button;
    std::string text;
    Setup setup;
    // Also decides what the field must hold afterwards: a window that stays open keeps its text
    // unchanged, one that closes leaves the field empty.
    bool open_after;
    std::string status;  // prefix
  };
  // The explicit bool& is needed: a lambda with a deduced return type would return a copy, and
  // setting the flag through it could not reach the state.
  auto hub_open = [](GuiState& g) -> bool& { return g.show_create_hub; };
  auto channel_open = [](GuiState& g) -> bool& { return g.show_create_channel; };
  auto connect_open = [](GuiState& g) -> bool& { return g.show_connect_peer; };
  auto join_open = [](GuiState& g) -> bool& { return g.show_join_with_code; };
  auto dialog_field = [](GuiState& g) -> std::string& { return g.dialog_text_input; };
  auto join_field = [](GuiState& g) -> std::string& { return g.join_code_input; };
  // An empty text is ignored without a word, so the status stays "Ready", while blanks count as a
  // text and get a refusal. An accepted channel or connect also leaves "Ready", so for those the
  // closed window is the sign of success. Join normalises what it takes: "abcd efgh" is looked up
  // as ABCD-EFGH.
  const Case cases[] = {
      {"hub: empty", hub_open, dialog_field, "Create", "", Plain, true, "Ready"},
      {"hub: accepted", hub_open, dialog_field, "Create", "Team", Plain, false, "Created Team"},
      {"hub: refused", hub_open, dialog_field, "Create", "   ", Plain, true, "Failed: "},
      // Made here: peers sync it later, so a stopped node does not refuse it.
      {"hub: node stopped", hub_open, dialog_field, "Create", "Team", Closed, false, "Created"},
      {"channel: empty", channel_open, dialog_field, "Text Channel", "", Plain, true, "Ready"},
      {"channel: accepted", channel_open, dialog_field, "Text Channel", "chat", Plain, false,
       "Ready"},
      {"channel: refused", channel_open, dialog_field, "Voice Channel", "chat", NoHub, true,
       "Select a hub first"},
      {"connect: empty", connect_open, dialog_field, "Connect", "", Plain, true, "Ready"},
      {"connect: accepted", connect_open, dialog_field, "Connect", "[::1]:7000", Plain, false,
       "Ready"},
      {"connect: a leading space is refused", connect_open, dialog_field, "Connect",
       " 127.0.0.1:7000", Plain, true, "Invalid address: "},
      {"connect: a host name is refused", connect_open, dialog_field, "Connect", "example:7000",
       Plain, true, "Invalid address: "},
      {"connect: node stopped", connect_open, dialog_field, "Connect", "127.0.0.1:7000", Closed,
       true, "Connect not sent: the node has stopped"},
      {"join: empty", join_open, join_field, "Join", "", Plain, true, "Ready"},
      {"join: a code", join_open, join_field, "Join", "abcd efgh", Plain, false,
       "Looking for invite ABCD-EFGH..."},
      {"join: not a code", join_open, join_field, "Join", "ABCD-EFG1", Plain, true,
       "Invalid invite code (expected addr|hub_id|invite_token[|peer_id])"},
      {"join: blanks are passed on and stay", join_open, join_field, "Join", "   ", Plain, true,
       "Invalid invite code"},
      {"join: node stopped", join_open, join_field, "Join", "abcd efgh", Closed, true,
       "Join not sent: the node has stopped"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so hubs, texts and a dropped receiver do not carry over to
    // the next one.
    ScreenFixture f;
    auto& s = *f.state;
    if (c.setup != NoHub) {
      ASSERT_TRUE(f.node->create_hub("Base"));
      // The hub was made at the node directly, behind the state's back, so the list has to be read
      // again before index 0 means anything.
      s.refresh_hub_lists();
      s.selected_hub = 0;
    }
    // Dropped only after the base hub exists, so the request under test is the first thing to meet
    // the stopped node.
    if (c.setup == Closed) f.commands_rx.reset();
    // A known starting value: a case that expects "Ready" then proves that the click reported
    // nothing.
    s.status_text = "Ready";
    c.open(s) = true;
    c.field(s) = c.text;
    // The click looks for the button among the drawn widgets, and a window sized to its content is
    // hidden in its first frame, so it takes two.
    f.harness.frames(2);
    ASSERT_TRUE(f.click(c.button, "button")) << c.name;
    EXPECT_EQ(c.open(s), c.open_after) << c.name;
    EXPECT_EQ(c.field(s), c.open_after ? c.text : "") << c.name;
    EXPECT_TRUE(s.status_text.starts_with(c.status)) << c.name << ": " << s.status_text;
  }
}

TEST(Dialogs, TheCloseControlAndARequestInOneFrame) {
  StateFixture f;
  auto& s = *f.state;
  s.show_create_hub = true;
  s.dialog_text_input = "Team";
  // The second argument is the window's open flag after the frame; false means the close control
  // was used. The request of the same frame is still carried out, so the hub is made although the
  // window was closing.
  after_create_hub(s, false, {.create = true});
  EXPECT_FALSE(s.show_create_hub);
  EXPECT_EQ(s.status_text, "Created Team");
  // Closed with a refused text: closed, and the text is kept for the next opening.
  s.show_create_hub = true;
  s.dialog_text_input = "   ";
  // A refusal normally keeps the window open, but here the close control decides.
  after_create_hub(s, false, {.create = true});
  EXPECT_FALSE(s.show_create_hub);
  EXPECT_EQ(s.dialog_text_input, "   ");
}

TEST(Dialogs, VoiceChannelWinsOverEnterAndWindowsActInTableOrder) {
  // No frames are drawn: the handlers are called directly, so a test can combine requests that a
  // single click could not produce.
  StateFixture f;
  auto& s = *f.state;
  // Create Hub runs before Create Channel: the channel lands in the new hub.
  s.show_create_hub = s.show_create_channel = true;
  s.dialog_text_input = "Team";
  // Nothing in this test selects a hub, so the handler itself has to select the new one; otherwise
  // the channel request below would be refused for want of a hub.
  after_create_hub(s, true, {.create = true});
  // Both windows share this one field, and the accepted hub has just emptied it, so the channel's
  // name is filled in between the two calls.
  s.dialog_text_input = "Lounge";
  // Both flags set stands for Enter in the field and a press of the voice button in one frame;
  // voice has to win, and only one channel may be made.
  after_create_channel(s, true, {.text = true, .voice = true});
  ASSERT_EQ(s.hub_list.size(), 1u);
  // A new hub already has one channel, so the added one is the second, at index 1.
  ASSERT_EQ(s.hub_list[0].channels.size(), 2u);
  EXPECT_TRUE(s.hub_list[0].channels[1].is_voice());
  EXPECT_EQ(s.activity_log.back().text, "Channel #Lounge created (voice)");
  s.show_create_channel = true;
  s.dialog_text_input = "chat";
  after_create_channel(s, true, {.text = true});
  EXPECT_EQ(s.activity_log.back().text, "Channel #chat created (text)");
}

TEST(Dialogs, EnterInAFieldActsLikeItsButtonAndAClickElsewhereDoesNot) {
  ScreenFixture f;
  auto& s = *f.state;
  s.show_create_hub = true;
  f.harness.frames(2);
  // The click gives the field the keyboard; text typed without it would go nowhere.
  ASSERT_TRUE(f.click("create-hub-name", "field"));
  f.harness.type("Team");
  f.harness.frames(2);
  // A field that reported its text on losing the focus, rather than on Enter, would create the hub
  // here.
  ASSERT_TRUE(f.click("tab-calls"));  // the field loses the focus without Enter
  EXPECT_TRUE(s.show_create_hub);
  // The window is still open with a usable name in it, so this shows that Enter counts only while
  // the field is being edited.
  f.harness.press(ImGuiKey_Enter);  // no field has the focus now
  EXPECT_TRUE(s.show_create_hub);
  EXPECT_EQ(s.dialog_text_input, "Team");
  ASSERT_TRUE(f.click("create-hub-name", "field"));
  f.harness.press(ImGuiKey_Enter);
  EXPECT_FALSE(s.show_create_hub);
  EXPECT_EQ(s.status_text, "Created Team");
}

TEST(Dialogs, InviteShowsTheCodeAndCopiesCodeOrLink) {
  ScreenFixture f;
  auto& s = *f.state;
  // No show flag is set: the invite texts in the state bring the window up by themselves, and
  // clearing them takes it away.
  s.invite_legacy_text = "legacy";
  s.invite_code = "ABCD-EFGH";
  f.frame();  // a new window that fits its content shows from its second frame
  // Without a link the caption and the copy button for it are left out as well, rather than shown
  // disabled.
  const auto& without = f.frame();
  EXPECT_NE(without.find("ABCD-EFGH", "label"), nullptr);
  EXPECT_NE(without.find("Copy Code"), nullptr);
  EXPECT_EQ(without.find("Or send the full link:"), nullptr);
  EXPECT_EQ(without.find("Copy Link"), nullptr);
  s.invite_link = "vovere://invite/payload";
  f.harness.frames(2);  // the window grows to its new content, and moves to stay centred
  const auto& with = f.frame();
  EXPECT_NE(with.find("Or send the full link:"), nullptr);
  // The link itself is not drawn in any widget; it leaves the window only through the Copy Link
  // button.
  for (const auto& w : with.widgets) EXPECT_EQ(w.text.find("vovere://"), std::string::npos);
  ASSERT_TRUE(f.click("Copy Code"));
  EXPECT_EQ(f.harness.clipboard.text, "ABCD-EFGH");
  ASSERT_TRUE(f.click("Copy Link"));
  EXPECT_EQ(f.harness.clipboard.text, "vovere://invite/payload");
  // Copying is silent: the status still has its initial text after both copies.
  EXPECT_EQ(s.status_text, "Ready");
  const auto* area = f.harness.last().area("Invite");
  ASSERT_NE(area, nullptr);
  EXPECT_GE(area->rect.width(), 300);
  // False closes the window. All three texts have to go together, since one left behind would turn
  // up again beside the next invite.
  screens::after_invite(s, false);
  EXPECT_FALSE(s.invite_legacy_text || s.invite_code || s.invite_link);
  // Showing, copying and closing are local to the window, so nothing was posted to the node.
  EXPECT_TRUE(f.commands().empty());
}

TEST(Dialogs, JoinReopensEmptyFromTheSidebarAndKeptOtherwise) {
  ScreenFixture f;
  auto& s = *f.state;
  s.show_join_with_code = true;
  s.join_code_input = "ABCD";
  f.harness.frames(2);
  // Cancel only closes the window; a half-typed code stays in the state for the next opening.
  ASSERT_TRUE(f.click("Cancel"));
  EXPECT_FALSE(s.show_join_with_code);
  EXPECT_EQ(s.join_code_input, "ABCD");
  s.show_join_with_code = true;  // as the welcome screen opens it
  f.frame();
  // Checked for null first, because the next line reads through the pointer. It looks at the same
  // frame through last().
  ASSERT_NE(f.frame().find_id("join-code"), nullptr);
  EXPECT_EQ(f.harness.last().find_id("join-code")->text, "ABCD");
  ASSERT_TRUE(f.click("Cancel"));
  // The window's title has the same text, so the role "button" picks the sidebar's entry. That
  // entry empties the field before it opens the window, unlike setting the flag alone.
  ASSERT_TRUE(f.click("Join with a Code", "button"));
  f.frame();
  ASSERT_NE(f.frame().find_id("join-code"), nullptr);
  EXPECT_EQ(f.harness.last().find_id("join-code")->text, "");
}

TEST(Dialogs, FramesAreCentredOnTheCentralAreaWithTheirSizes) {
  ScreenFixture f;
  auto& s = *f.state;
  s.show_create_hub = s.show_join_with_code = s.show_search_window = true;
  s.show_settings = true;
  // The hub is made before the settings windows are opened, because they are closed again in any
  // frame without a selected hub.
  ASSERT_TRUE(accepted(create_hub(s, "Team")));
  s.show_hub_settings = s.show_channel_settings = true;
  // More than one frame, because a window's size is known only after its content was laid out
  // once, and centring needs the size.
  f.harness.frames(3);
  const auto& frame = f.harness.last();
  // The central area: what the bars and the side panels leave.
  const auto* central = frame.area("central");
  ASSERT_NE(central, nullptr);
  for (const char* title : {"Create Hub", "Join with a Code", "Search Local Archive"}) {
    const auto* a = frame.area(title);
    ASSERT_NE(a, nullptr) << title;
    // One pixel of tolerance: the toolkit puts windows at whole pixels, so an odd difference in
    // size cannot be centred exactly.
    EXPECT_NEAR(a->rect.cx(), central->rect.cx(), 1) << title;
    EXPECT_NEAR(a->rect.cy(), central->rect.cy(), 1) << title;
  }
  // Windows with a set size, which their content must not stretch or shrink.
  struct Size {
    const char* title;
    float w, h;
  } sizes[] = {{"Search Local Archive", 640, 420},
               {"Settings", 760, 620},
               {"Hub Settings", 760, 560},
               {"Channel Settings", 720, 520}};
  for (const auto& c : sizes) {
    const auto* a = frame.area(c.title);
    ASSERT_NE(a, nullptr) << c.title;
    EXPECT_FLOAT_EQ(a->rect.width(), c.w) << c.title;
    EXPECT_FLOAT_EQ(a->rect.height(), c.h) << c.title;
  }
  // Join has no close control: only its body's Cancel closes it.
  ImGuiWindow* join = ImGui::FindWindowByName("Join with a Code");
  ImGuiWindow* hub = ImGui::FindWindowByName("Create Hub");
  ASSERT_TRUE(join && hub);
  // The toolkit sets this when Begin is given a pointer to an open flag, so false shows that Join
  // is begun without one.
  EXPECT_FALSE(join->HasCloseButton);
  EXPECT_TRUE(hub->HasCloseButton);
  // The hub's departure closes its settings windows before they are drawn.
  s.selected_hub.reset();
  // One frame is enough: the flags fall and the windows are absent in that same frame, so neither
  // is drawn once with no hub behind it.
  f.frame();
  EXPECT_FALSE(s.show_hub_settings);
  EXPECT_FALSE(s.show_channel_settings);
  EXPECT_EQ(f.harness.last().area("Hub Settings"), nullptr);
}

// The windows open over the running panels leave the toolkit's fallback window unused, so no
// empty "Debug" window is drawn beside them.
TEST(Dialogs, OpenWindowsShowNoFallbackWindow) {
  ScreenFixture f;
  auto& s = *f.state;
  s.show_create_hub = s.show_join_with_code = s.show_search_window = true;
  s.show_settings = true;
  f.harness.frames(2);
  ImGuiWindow* fallback = ImGui::FindWindowByName("Debug##Default");
  // The toolkit creates this window itself at the start of a frame, so it exists even when unused;
  // only its Active flag tells whether something was drawn into it.
  ASSERT_NE(fallback, nullptr);
  // A widget submitted outside every Begin and End would land in the fallback window and keep it
  // active.
  EXPECT_FALSE(fallback->Active);
}

// The colour the toolkit filled a window's body with: Begin draws the body first, so it is the
// colour of the window's first vertex.
std::optional<ImU32> body_fill(const char* title) {
  ImGuiWindow* w = ImGui::FindWindowByName(title);
  // An inactive window still has the draw list of an earlier frame, so it is turned away too. The
  // empty result equals no colour, which makes a window that was not drawn fail the comparison
  // instead of crashing the test.
  if (w == nullptr || !w->Active || w->DrawList->VtxBuffer.empty()) return std::nullopt;
  return w->DrawList->VtxBuffer[0].col;
}

// The floating windows have the window colour, not the panels' fill.
TEST(Dialogs, WindowsAreFilledWithTheWindowColour) {
  ScreenFixture f;
  auto& s = *f.state;
  s.show_create_hub = s.show_join_with_code = s.show_search_window = true;
  s.show_settings = true;
  // Without a selected hub the two settings windows would close before their fill could be read.
  ASSERT_TRUE(accepted(create_hub(s, "Team")));
  s.show_hub_settings = s.show_channel_settings = true;
  f.harness.frames(3);
  for (const char* title : {"Create Hub", "Join with a Code", "Search Local Archive", "Settings",
                            "Hub Settings", "Channel Settings"}) {
    EXPECT_EQ(body_fill(title), ui::to_u32(ui::WINDOW_THEME.window_background)) << title;
  }
}

// A search hit whose message id is the byte id repeated. The hub and channel ids are the same in
// every hit, so rows can differ only by message id, names and text.
storage::ArchiveSearchResult hit(std::uint8_t id, std::optional<std::string> hub,
                                 std::optional<std::string> channel, std::string text) {
  storage::ArchiveSearchResult h;
  h.sender_label = "Ann";
  h.text = std::move(text);
  h.hub_name = std::move(hub);
  h.channel_name = std::move(channel);
  h.message_id = filled(id);
  h.hub_id = filled(0x11);
  h.channel_id = filled(0x22);
  // Milliseconds since the Unix epoch; the time of day is 22:13:20 UTC, which the rows show as
  // 22:13.
  h.timestamp = 1'700'000'000'000ULL;
  return h;
}

TEST(Search, HitRows) {
  FakeClocks clocks;
  std::string long_text;
  // Ten lines of 19 equal letters and a newline, 200 characters in all, so the text is longer than
  // the preview and has line breaks inside it.
  for (int i = 0; i < 10; ++i) long_text += std::string(19, 'a' + i) + "\n";
  // The three hits cover plain names, a hit without a hub name, and names that contain control
  // characters.
  const auto rows = screens::hit_rows(
      {hit(1, "Team", "general", "hello"), hit(2, std::nullopt, "general", long_text),
       hit(3, "Te\nam", "gen\teral", "x")},
      clocks);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text, "22:13  Ann  Team / #general\nhello");
  // The first 120 characters are six whole lines, a to f. The last of them is a newline, so the
  // preview ends in a space before the three dots.
  std::string preview = long_text.substr(0, 120);
  std::replace(preview.begin(), preview.end(), '\n', ' ');
  // Without the hub's name both parts fall back to the first eight hex digits of the ids, even
  // though this hit has a channel name.
  EXPECT_EQ(rows[1].text, "22:13  Ann  11111111 / 22222222\n" + preview + "...");
  // A newline or tab in a name becomes a space, so a name cannot break the row's heading into
  // further lines.
  EXPECT_EQ(rows[2].text, "22:13  Ann  Te am / #gen eral\nx");
  // Rows with equal ids would be one widget to the toolkit, and a click could open the wrong hit.
  EXPECT_NE(rows[0].id, rows[1].id);
}

TEST(Search, Statuses) {
  struct Case {
    const char* name;
    std::string query;
    // The scope is 0 for the current channel, 1 for the current hub and 2 for the whole archive;
    // only the first two need a selection.
    std::uint8_t scope;
    std::size_t capacity;
    std::function<void(ScreenFixture&)> setup;
    std::string status;
    // Old hits go when a search is on its way or the query is blank. They stay when the search
    // could not start, so the user does not lose them to a refusal.
    bool hits_kept;
  } cases[] = {
      {"empty", "", 2, 256, [](ScreenFixture&) {}, "Enter a search query", false},
      {"blank", "  ", 2, 256, [](ScreenFixture&) {}, "Enter a search query", false},
      {"channel scope without a channel", "hello", 0, 256, [](ScreenFixture&) {},
       "Select a channel to search the current channel", true},
      {"hub scope without a hub", "hello", 1, 256, [](ScreenFixture&) {},
       "Select a hub to search the current hub", true},
      {"posted", "hello", 2, 256, [](ScreenFixture&) {}, "Searching local archive...", false},
      {"queued on a full channel", "hello", 2, 1,
       [](ScreenFixture& f) {
         // Takes the only slot of the command channel. The search then waits in the state's
         // backlog, which counts as taken, unlike a channel whose receiver is gone.
         f.state->post(SupervisorCommand(SupervisorCommand::LoadAppPreferences{}));
       },
       "Searching local archive...", false},
      {"not taken", "hello", 2, 256, [](ScreenFixture& f) { f.commands_rx.reset(); },
       "Search not sent: the node has stopped", true},
  };
  for (const auto& c : cases) {
    ScreenFixture f(c.capacity);
    auto& s = *f.state;
    c.setup(f);
    s.show_search_window = true;
    s.search_query = c.query;
    s.search_scope = c.scope;
    // One old hit, so that kept and cleared results can be told apart.
    s.search_results = {hit(1, "Team", "general", "old")};
    f.harness.frames(2);
    ASSERT_TRUE(f.click("Search", "button")) << c.name;
    EXPECT_EQ(s.search_summary, c.status) << c.name;
    EXPECT_EQ(s.search_results.size(), c.hits_kept ? 1u : 0u) << c.name;
    // Looks for the status on the screen too, since a summary that is only stored would tell the
    // user nothing.
    EXPECT_NE(f.frame().find(c.status, "label"), nullptr) << c.name;
  }
  // The supervisor's failure replaces the waiting text.
  ScreenFixture f;
  auto& s = *f.state;
  s.search_query = "hello";
  s.search_scope = 2;
  s.show_search_window = true;
  f.harness.frames(2);
  ASSERT_TRUE(f.click("Search", "button"));
  // Without this replacement the window would say that it is searching for ever after a failure.
  f.pump(NodeEvent(NodeEvent::StatusText{"Failed to search channel archive: disk"}));
  EXPECT_EQ(s.search_summary, "Failed to search channel archive: disk");
  // A scope change does not search.
  f.clear_commands();
  // The commands of the earlier search were cleared above, so anything found now would come from
  // this click.
  ASSERT_TRUE(f.click("Current Hub"));
  EXPECT_EQ(s.search_scope, 1);
  EXPECT_TRUE(f.commands().empty());
}

TEST(Search, OpeningAHitAsksForItsContextFirst) {
  for (bool taken : {true, false}) {
    ScreenFixture f;
    auto& s = *f.state;
    ASSERT_TRUE(accepted(create_hub(s, "Team")));
    const auto h = s.hub_list[0].hub_id;
    const auto ch = s.hub_list[0].channels[0].channel_id;
    // The helper's fixed ids belong to no hub, so they are replaced by the real ones; otherwise
    // the hit could not be turned into a selection.
    auto result = hit(5, "Team", "general", "hello");
    result.hub_id = h;
    result.channel_id = ch;
    s.search_results = {result};
    s.show_search_window = true;
    s.sidebar_tab = SidebarTab::Calls;
    f.clear_commands();
    // Dropped after the hub was made, so only the opening of the hit meets a stopped node.
    if (!taken) f.commands_rx.reset();
    // Creating the hub selected it; with the selection cleared, the values expected below can come
    // only from the hit.
    s.selected_hub.reset();
    s.selected_channel.reset();
    f.harness.frames(2);
    ASSERT_TRUE(f.click("hit-" + core::to_hex(filled(5))));
    if (taken) {
      const auto names = f.new_command_names();
      ASSERT_FALSE(names.empty());
      // Selecting a channel may post commands of its own, so the context request has to be ahead
      // of them.
      EXPECT_EQ(names.front(), "LoadMessageContext");
      // Without the latest history page: the context replaces it.
      EXPECT_EQ(std::count(names.begin(), names.end(), "LoadChannelHistoryPage"), 0);
      const auto ctx = f.commands_of<SupervisorCommand::LoadMessageContext>();
      ASSERT_EQ(ctx.size(), 1u);
      EXPECT_EQ(ctx[0].anchor, filled(5));
      // 25 messages on either side of the hit, so it appears with what was said before and after.
      EXPECT_EQ(ctx[0].older, 25u);
      EXPECT_EQ(ctx[0].newer, 25u);
      EXPECT_EQ(s.selected_hub, 0u);
      EXPECT_EQ(s.selected_channel, 0u);
      EXPECT_EQ(s.jump_to_message, filled(5));
      EXPECT_EQ(s.sidebar_tab, SidebarTab::Hubs);
      EXPECT_FALSE(s.show_search_window);
    } else {
      // The request is posted before anything else changes. When it is not taken, the selection,
      // the tab and the window stay as they were, and the user can try again from the same list.
      EXPECT_EQ(s.search_summary, "Message context not sent: the node has stopped");
      EXPECT_FALSE(s.selected_hub);
      EXPECT_FALSE(s.jump_to_message);
      EXPECT_EQ(s.sidebar_tab, SidebarTab::Calls);
      EXPECT_TRUE(s.show_search_window);
    }
  }
}

}  // namespace
}  // namespace vovere::gui::testing

namespace vovere::gui::testing {
namespace {

bool any_line_holds(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(Dialogs, InvitesAndJoinTextsStayOutOfTheLog) {
  // The captures are made before the fixture, so lines logged while the node and the state are
  // built are searched too.
  vovere::testing::LogCapture gui_log("vovere::gui");
  vovere::testing::LogCapture node_log("vovere::node");
  ScreenFixture f;
  auto& s = *f.state;
  ASSERT_TRUE(accepted(create_hub(s, "Team")));
  f.harness.frames(2);
  ASSERT_TRUE(f.click("Create Invite"));
  // Both are optionals read through * and -> just below, so an invite that was not made has to end
  // the test here.
  ASSERT_TRUE(s.invite_code);
  ASSERT_TRUE(s.invite_link);
  const std::string code = *s.invite_code;
  // Only the part after the scheme is looked for, since a log could hold the payload without its
  // prefix.
  const std::string link_payload = s.invite_link->substr(std::string("vovere://invite/").size());

  // A pasted megabyte is read once: one refusal, the text and the window kept.
  const std::string pasted(1 << 20, 'Q');
  s.show_join_with_code = true;
  f.harness.frames(2);
  ASSERT_TRUE(f.click("join-code", "field"));
  f.harness.clipboard.text = pasted;
  f.harness.press_ctrl(ImGuiKey_V);
  ASSERT_EQ(s.join_code_input, pasted);
  s.status_text = "Ready";
  ASSERT_TRUE(f.click("Join", "button"));
  // The failure message prints at most 80 characters, in case the status did take in the whole
  // pasted text.
  EXPECT_TRUE(s.status_text.starts_with("Invalid invite code")) << s.status_text.substr(0, 80);
  EXPECT_TRUE(s.show_join_with_code);
  EXPECT_EQ(s.join_code_input.size(), pasted.size());
  // Draws the window once more with the refused text still in it, so anything logged by drawing is
  // there before the logs are read.
  f.frame();

  for (const auto* log : {&gui_log, &node_log}) {
    const auto lines = log->lines();
    EXPECT_FALSE(any_line_holds(lines, code));
    // The first 24 characters are enough and also catch a payload that was logged in shortened
    // form; the run of sixteen Q below does the same for the pasted text.
    EXPECT_FALSE(any_line_holds(lines, link_payload.substr(0, 24)));
    EXPECT_FALSE(any_line_holds(lines, "QQQQQQQQQQQQQQQQ"));
  }
}

}  // namespace
}  // namespace vovere::gui::testing

namespace vovere::gui::testing {
namespace {

// Turns the toolkit's 0 to 1 channels back into bytes and drops the alpha. The added half rounds
// to the nearest: 49 stored as 49/255 may come back as 48.999, which plain truncation would make
// 48.
ui::Rgb rgb_of(const ImVec4& c) {
  auto byte = [](float v) { return static_cast<std::uint8_t>(v * 255.0f + 0.5f); };
  return {byte(c.x), byte(c.y), byte(c.z)};
}

// The theme against its numbers: colours, radii and shadows as given, strong text white, and
// the topmost window's title highlighted.
TEST(WindowTheme, ValuesAsGiven) {
  // A style of its own, so no toolkit context is needed and no other test sees the change.
  ImGuiStyle style;
  ui::apply_window_theme(style);
  const ui::WindowTheme& t = ui::WINDOW_THEME;
  struct Colour {
    const char* what;
    ui::Rgb got;
    ui::Rgb want;
  };
  // Values that the toolkit knows are read back from the applied style, which also checks the
  // assignment; the others are read from the theme itself.
  const Colour colours[] = {
      {"text", rgb_of(style.Colors[ImGuiCol_Text]), {219, 222, 225}},
      {"strong text", ui::colour_of(ui::body_strong()), {255, 255, 255}},
      {"small strong text", ui::colour_of(ui::small_strong()), {255, 255, 255}},
      {"plain text", ui::colour_of(ui::body()), {219, 222, 225}},
      {"panel", rgb_of(style.Colors[ImGuiCol_WindowBg]), {49, 51, 56}},
      {"modal window", t.window_background, {43, 45, 49}},
      {"text field", rgb_of(style.Colors[ImGuiCol_FrameBg]), {56, 58, 64}},
      {"selection", rgb_of(style.Colors[ImGuiCol_TextSelectedBg]), {88, 101, 242}},
      {"selection outline", t.selection_outline, {192, 222, 255}},
      {"window outline", rgb_of(style.Colors[ImGuiCol_Border]), {60, 60, 60}},
      {"code background", t.code_background, {64, 64, 64}},
      {"hyperlink", t.hyperlink, {90, 170, 255}},
      {"warning", t.warning, {255, 143, 0}},
      {"error", t.error, {255, 0, 0}},
      {"cursor", t.cursor, {192, 222, 255}},
  };
  for (const auto& c : colours) EXPECT_EQ(c.got, c.want) << c.what;
  struct Number {
    const char* what;
    float got;
    float want;
  };
  const Number numbers[] = {
      {"window radius", style.WindowRounding, 6},
      {"window outline", style.WindowBorderSize, 1},
      {"menu radius", style.PopupRounding, 6},
      {"window shadow x", t.window_shadow.offset.x, 10},
      {"window shadow y", t.window_shadow.offset.y, 20},
      {"window shadow blur", t.window_shadow.blur, 15},
      {"window shadow alpha", static_cast<float>(t.window_shadow.alpha), 96},
      {"popup shadow x", t.popup_shadow.offset.x, 6},
      {"popup shadow y", t.popup_shadow.offset.y, 10},
      {"popup shadow blur", t.popup_shadow.blur, 8},
      {"popup shadow alpha", static_cast<float>(t.popup_shadow.alpha), 96},
      {"cursor width", t.cursor_width, 2},
  };
  // Exact comparison is right here: these are small whole numbers, which a float holds without
  // rounding.
  for (const auto& n : numbers) EXPECT_EQ(n.got, n.want) << n.what;
  // With equal title colours the user could not tell which window has the keyboard.
  EXPECT_NE(rgb_of(style.Colors[ImGuiCol_TitleBgActive]), rgb_of(style.Colors[ImGuiCol_TitleBg]));
  EXPECT_EQ(rgb_of(style.Colors[ImGuiCol_TitleBg]), t.window_background);
}

// Each floating window draws a shadow on its own list: translucent black below and to the right
// of the window, none inside it.
TEST(WindowTheme, FloatingWindowsCastTheirShadow) {
  ScreenFixture f;
  auto& s = *f.state;
  s.show_create_hub = s.show_settings = true;
  f.harness.frames(3);
  for (const char* title : {"Create Hub", "Settings"}) {
    ImGuiWindow* w = ImGui::FindWindowByName(title);
    ASSERT_NE(w, nullptr) << title;
    // The window's own rectangle, from its top left corner to that corner plus its size.
    const ImRect box(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y));
    int below = 0;
    const ImDrawList& list = *w->DrawList;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        // Indices are relative to the command's own vertex offset, so both offsets have to be
        // added; without VtxOffset a long list would yield vertices of other shapes.
        const ImDrawVert& v = list.VtxBuffer[list.IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset];
        // The colour has its alpha in the top byte and red, green and blue below it. Black with an
        // alpha from 1 to 95 counts as shadow; the fully opaque black of a text or line does not.
        const bool shadow = (v.col & 0x00FFFFFF) == 0 && (v.col >> 24) > 0 && (v.col >> 24) < 96;
        if (!shadow) continue;
        // Every shadow vertex drawn lies inside its clip rectangle, which lies outside the box.
        const ImRect clip(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w);
        // The box is shrunk by one pixel on each side, so a clip rectangle that just touches the
        // window's edge is accepted.
        EXPECT_FALSE(
            clip.Overlaps(ImRect(box.Min.x + 1, box.Min.y + 1, box.Max.x - 1, box.Max.y - 1)))
            << title;
        // Counts by index, so a vertex shared by two triangles counts twice; only whether there
        // are any matters.
        if (v.pos.y > box.Max.y && v.pos.x > box.Min.x) ++below;
      }
    }
    // The checks in the loop apply to shadow vertices alone and would all pass if none were drawn,
    // so at least one has to be found.
    EXPECT_GT(below, 0) << title;
  }
}

// Where a window opens, typing goes: its first field has the keyboard from the first frames.
TEST(Dialogs, TypingGoesIntoTheFirstFieldOfAWindowThatOpens) {
  struct Case {
    const char* window;
    std::function<bool&(GuiState&)> open;
    std::function<std::string&(GuiState&)> field;
  };
  const Case cases[] = {
      {"Create Hub", [](GuiState& g) -> bool& { return g.show_create_hub; },
       [](GuiState& g) -> std::string& { return g.dialog_text_input; }},
      {"Create Channel", [](GuiState& g) -> bool& { return g.show_create_channel; },
       [](GuiState& g) -> std::string& { return g.dialog_text_input; }},
      {"Connect to Peer", [](GuiState& g) -> bool& { return g.show_connect_peer; },
       [](GuiState& g) -> std::string& { return g.dialog_text_input; }},
      {"Join with a Code", [](GuiState& g) -> bool& { return g.show_join_with_code; },
       [](GuiState& g) -> std::string& { return g.join_code_input; }},
      {"Search Local Archive", [](GuiState& g) -> bool& { return g.show_search_window; },
       [](GuiState& g) -> std::string& { return g.search_query; }},
  };
  for (const auto& c : cases) {
    ScreenFixture f;
    // The panels run first without the window, so it opens over a running screen and has to take
    // the keyboard from there.
    f.harness.frames(2);
    // Opened, and opened again after closing: each time the first keys go into the field.
    for (const char* typed : {"abc", "xy"}) {
      // Closing by the flag runs no request, so "abc" would still be in the field and the second
      // round would not start empty.
      c.field(*f.state).clear();
      c.open(*f.state) = true;
      f.harness.frames(3);  // the keyboard moves there within the first frames
      // There is no click before the typing, so the focus can only come from the window's opening.
      f.harness.type(typed);
      f.harness.frames(2);
      EXPECT_EQ(c.field(*f.state), typed) << c.window;
      c.open(*f.state) = false;
      // Frames without the window let the toolkit see it gone; otherwise the next opening would
      // not count as a new appearance and the field would not be focused again.
      f.harness.frames(2);
    }
  }
}

}  // namespace
}  // namespace vovere::gui::testing
