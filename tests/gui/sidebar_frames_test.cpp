// The sidebar in headless frames of the window's screens: tabs, hub and channel clicks, voice
// channels, ids of rows with equal texts, peer names drawn as typed on one line, the buttons
// and the voice block.
#include <gtest/gtest.h>

#include "gui/sidebar_support.hpp"
#include "gui/ui/layout.hpp"

namespace vovere::gui::testing {
namespace {

// Counts widgets, not occurrences: a widget whose text holds the string twice adds one. The match
// is a substring, so a row that adds a time or a second line to a name still counts.
std::size_t count_text(const ui::ProbeFrame& frame, std::string_view text) {
  std::size_t n = 0;
  for (const auto& w : frame.widgets)
    if (w.text.find(text) != std::string::npos) ++n;
  return n;
}

// The cases leave the default Hubs tab and end on it, so each click is a real switch. The state is
// checked right after the click, the texts in a frame drawn for them.
TEST(SidebarFrames, TabsSwitchTheListAndTheCentralView) {
  ScreenFixture f;
  f.frame();
  EXPECT_NE(f.harness.last().find("HUBS"), nullptr);
  EXPECT_NE(f.harness.last().find("No hubs yet"), nullptr);
  struct Case {
    const char* tab;
    SidebarTab want;
    const char* heading;
    const char* empty;
  } cases[] = {
      {"tab-messages", SidebarTab::Messages, "INBOX", "No direct messages yet"},
      {"tab-calls", SidebarTab::Calls, "CALLS", "No direct calls yet"},
      {"tab-downloads", SidebarTab::Downloads, "DOWNLOADS", "No shared files yet"},
      {"tab-hubs", SidebarTab::Hubs, "HUBS", "No hubs yet"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(f.click(c.tab)) << c.tab;
    EXPECT_EQ(f.state->sidebar_tab, c.want);
    const auto& frame = f.frame();
    EXPECT_NE(frame.find(c.heading), nullptr) << c.tab;
    EXPECT_NE(frame.find(c.empty), nullptr) << c.tab;
    // The calls view is the central panel of the Calls tab only.
    EXPECT_EQ(frame.find("Calls", "label") != nullptr, c.want == SidebarTab::Calls) << c.tab;
  }
  // With connected peers, Messages lists them; Calls too, without an empty text.
  f.state->peer_list.push_back(peer_entry("Ann", 0xa1));
  ASSERT_TRUE(f.click("tab-calls"));
  const auto& frame = f.frame();
  EXPECT_NE(frame.find("Ann", "selectable"), nullptr);
  EXPECT_EQ(frame.find("No connected peers"), nullptr);
}

// Drives the mouse by hand instead of through f.click, because the frame drawn at the release is
// itself under test: by then the state has the new hub, but the channel rows are still those of
// the old one.
TEST(SidebarFrames, AHubClickShowsItsChannelsFromTheNextFrame) {
  ScreenFixture f;
  auto& s = *f.state;
  s.hub_list = {hub_entry("Team", 1, 2, {channel_entry("general", 11)}),
                hub_entry("Other", 2, 1, {channel_entry("random", 21)})};
  s.selected_hub = 0;
  s.selected_channel = 0;
  // Gives the hub change a waiting jump to clear. The channel index has to go as well: kept at 0,
  // it would select "random" in the new hub by position alone.
  s.jump_to_message = filled(7);
  f.frame();
  EXPECT_NE(f.harness.last().find("# general"), nullptr);
  // Press and release; the frame of the release still shows the old hub's channels.
  const auto* other = f.harness.last().find("  Other (1)");
  ASSERT_NE(other, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  // ImGui needs several frames for a click: one to see the pointer over the row, one with the
  // button down and one with it up. The position is read from the widget before any of them is
  // drawn, while its frame is still the last one.
  io.MousePos = ImVec2(other->rect.cx(), other->rect.cy());
  f.frame();
  io.MouseDown[0] = true;
  f.frame();
  io.MouseDown[0] = false;
  const auto& release = f.frame();
  EXPECT_EQ(s.selected_hub, 1u);
  EXPECT_FALSE(s.selected_channel);
  EXPECT_FALSE(s.jump_to_message);
  EXPECT_EQ(release.find("# random"), nullptr);
  EXPECT_NE(f.frame().find("# random"), nullptr);
  // A click on the selected hub keeps its channel.
  s.selected_channel = 0;
  ASSERT_TRUE(f.click("  Other (1)"));
  EXPECT_EQ(s.selected_channel, 0u);
}

TEST(SidebarFrames, VoiceChannelsJoinSwitchAndLeave) {
  ScreenFixture f;
  auto& s = *f.state;
  // The numbers become ids through filled(): hub 1, channels 11 to 13. The last argument makes a
  // voice channel, whose row starts with the sign used in the clicks below instead of "# ".
  s.hub_list = {hub_entry("Team", 1, 2,
                          {channel_entry("general", 11), channel_entry("Lounge", 12, true),
                           channel_entry("Stage", 13, true)})};
  s.selected_hub = 0;
  f.frame();
  ASSERT_TRUE(f.click("\xE2\x99\xAA Lounge"));
  EXPECT_EQ(s.call_target, VoiceTarget::hub_channel(filled(1), filled(12)));
  // The voice block appears with its heading and own row.
  const auto& frame = f.frame();
  const auto* heading = frame.find("\xE2\x99\xAA Team / Lounge", "label");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->colour, ui::rgb_code(ui::colour::kGreen));
  const auto* disconnect = frame.find("Disconnect");
  ASSERT_NE(disconnect, nullptr);
  EXPECT_EQ(disconnect->colour, ui::rgb_code(ui::colour::kRed));
  // Drops what the join recorded, so the names read below can only come from the switch. Otherwise
  // the first JoinVoice would satisfy the check. The order of the two commands is not tested.
  f.clear_commands();
  ASSERT_TRUE(f.click("\xE2\x99\xAA Stage"));  // switches without asking
  EXPECT_EQ(s.call_target, VoiceTarget::hub_channel(filled(1), filled(13)));
  auto names = f.new_command_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "LeaveVoice"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "JoinVoice"), names.end());
  ASSERT_TRUE(f.click("\xE2\x99\xAA Stage"));  // the current call's channel leaves it
  EXPECT_FALSE(s.call_target);
  EXPECT_EQ(f.frame().find("Disconnect"), nullptr);
}

// ImGui tells widgets apart by id, so ids made from the text would give both twins the same one.
// Each part clicks the second of two equal rows and expects the second record in the state.
TEST(SidebarFrames, RowsWithEqualTextsActOnTheirOwnRecord) {
  ScreenFixture f;
  auto& s = *f.state;
  s.hub_list = {hub_entry("Twin", 1, 3), hub_entry("Twin", 2, 3)};
  f.frame();
  const auto rows = f.harness.last().all("selectable");
  std::vector<const ui::ProbeWidget*> twins;
  for (const auto* w : rows)
    if (w->text == "  Twin (3)") twins.push_back(w);
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_NE(twins[0]->id, twins[1]->id);
  // Clicks by position, since the text fits both rows and could not say which one is meant.
  ASSERT_TRUE(f.harness.click_at(ImVec2(twins[1]->rect.cx(), twins[1]->rect.cy())));
  EXPECT_EQ(s.selected_hub, 1u);

  s.peer_list = {peer_entry("Sam", 0xa1), peer_entry("Sam", 0xa2)};
  s.sidebar_tab = SidebarTab::Messages;
  f.frame();
  std::vector<const ui::ProbeWidget*> sams;
  for (const auto* w : f.harness.last().all("selectable"))
    if (w->text == "Sam") sams.push_back(w);
  ASSERT_EQ(sams.size(), 2u);
  ASSERT_TRUE(f.harness.click_at(ImVec2(sams[1]->rect.cx(), sams[1]->rect.cy())));
  EXPECT_EQ(s.selected_direct_peer, filled(0xa2));
  EXPECT_EQ(s.sidebar_tab, SidebarTab::Messages);

  s.sidebar_tab = SidebarTab::Calls;
  f.frame();
  // The pointers from the Messages frame go first; kept, they would make four entries, and sams[1]
  // would be a row of the earlier frame.
  sams.clear();
  for (const auto* w : f.harness.last().all("selectable"))
    if (w->text == "Sam") sams.push_back(w);
  ASSERT_EQ(sams.size(), 2u);
  ASSERT_TRUE(f.harness.click_at(ImVec2(sams[1]->rect.cx(), sams[1]->rect.cy())));
  EXPECT_EQ(s.direct_call_peer, filled(0xa2));
}

TEST(SidebarFrames, AHostileNameIsDrawnOnceOnOneLineAsTyped) {
  ScreenFixture f;
  auto& s = *f.state;
  // Each piece tests something else: ImGui stops drawing a label at "##", "%s%n" would be read as
  // conversions if the name were used as a format, and the line break would add a line. At 10
  // bytes the name is under the limit of 12, so nothing is cut and "\n" becomes a space.
  const std::string name = "a##b%s%n\nX";
  s.peer_list = {peer_entry(name, 0xa1)};
  s.dm_cache[filled(0xa1)].push_back(dm(f.clocks->system_ms(), "hi"));
  s.sidebar_tab = SidebarTab::Messages;
  const auto& frame = f.frame();
  // The listed name is cut to 12 bytes, then put on one line.
  EXPECT_GE(count_text(frame, "a##b%s%n X"), 2u);  // its conversation row and its peer row
  std::size_t rows = 0;
  for (const auto& w : frame.widgets) {
    if (w.text.find("a##b") == std::string::npos) continue;
    EXPECT_EQ(w.id.find("a##b"), std::string::npos);  // never part of an id
    // The sidebar's rows (the peer panel's own rows are the window's).
    const bool conversation = w.id.starts_with("conversation-");
    if (!conversation && !w.id.starts_with("peer-")) continue;
    ++rows;
    // A conversation row has two lines, the name with its time and then the last message, so it
    // holds exactly one line break. A second one could only come from the name; a peer row must
    // have none.
    const auto lines = std::count(w.text.begin(), w.text.end(), '\n');
    EXPECT_EQ(lines, conversation ? 1 : 0) << w.text;
  }
  EXPECT_EQ(rows, 2u);
  // The click still reaches its peer.
  ASSERT_TRUE(f.click("peer-" + core::to_hex(filled(0xa1))));
  EXPECT_EQ(s.selected_direct_peer, filled(0xa1));
}

// For each button, opened reads the window's flag and field gives access to its input. The lambdas
// spell out std::string& because without it they would return a copy, and "left over" would never
// reach the state.
TEST(SidebarFrames, ButtonsOpenTheirWindows) {
  ScreenFixture f;
  auto& s = *f.state;
  struct Case {
    const char* button;
    std::function<bool(GuiState&)> opened;
    std::function<std::string&(GuiState&)> field;
  } cases[] = {
      {"Create a Hub", [](GuiState& g) { return g.show_create_hub; },
       [](GuiState& g) -> std::string& { return g.dialog_text_input; }},
      {"Join with a Code", [](GuiState& g) { return g.show_join_with_code; },
       [](GuiState& g) -> std::string& { return g.join_code_input; }},
      {"Connect by Address", [](GuiState& g) { return g.show_connect_peer; },
       [](GuiState& g) -> std::string& { return g.dialog_text_input; }},
  };
  f.frame();
  for (const auto& c : cases) {
    // Create a Hub and Connect by Address share dialog_text_input, so text typed for one would
    // turn up in the other if the click did not empty it.
    c.field(s) = "left over";
    ASSERT_TRUE(f.click(c.button, "button")) << c.button;
    EXPECT_TRUE(c.opened(s)) << c.button;
    EXPECT_EQ(c.field(s), "") << c.button;
  }
  ASSERT_TRUE(f.click("User Settings"));
  EXPECT_TRUE(s.show_settings);
  ASSERT_TRUE(f.click("diagnostics-toggle"));
  EXPECT_TRUE(s.show_diagnostics);
  EXPECT_NE(f.frame().find("Hide Diagnostics"), nullptr);
  EXPECT_EQ(f.harness.last().find("Create Invite"), nullptr);  // no hub selected
  // The footer holds the short id at the panel's bottom.
  const auto* footer = f.harness.last().find("ID: " + s.own_short_id);
  ASSERT_NE(footer, nullptr);
  EXPECT_GT(footer->rect.y0, 700);
}

TEST(SidebarFrames, VoiceBlockSwitches) {
  ScreenFixture f;
  auto& s = *f.state;
  s.join_voice_call(VoiceTarget::direct(f.local(), filled(0xa1)));
  f.frame();
  ASSERT_TRUE(f.click("voice-mute"));
  EXPECT_TRUE(s.call_muted);
  ASSERT_TRUE(f.click("voice-deafen"));
  EXPECT_TRUE(s.call_deafened);
  // The port gets both states at each switch, as a pair of muted and deafened: {true, false} after
  // the first click, then {true, true}, since deafening leaves the mute in place.
  EXPECT_EQ(f.port->switches, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));
  EXPECT_NE(f.frame().find("Unmute"), nullptr);
  ASSERT_TRUE(f.click("voice-video"));
  ASSERT_TRUE(f.click("voice-share"));
  EXPECT_EQ(f.port->count("start_camera"), 1u);
  EXPECT_EQ(f.port->count("start_screen_share"), 1u);
  const auto& frame = f.frame();
  EXPECT_NE(frame.find("Stop Video"), nullptr);
  EXPECT_NE(frame.find("Local camera: on | Local screen: on"), nullptr);
  ASSERT_TRUE(f.click("Disconnect"));
  EXPECT_FALSE(s.call_target);
  EXPECT_FALSE(f.port->camera);
}

TEST(SidebarFrames, WithoutVideoTheSwitchesSayWhy) {
  ScreenFixture f;
  auto& s = *f.state;
  s.media = std::make_shared<NoMediaPort>();
  s.join_voice_call(VoiceTarget::direct(f.local(), filled(0xa1)));
  f.frame();
  // The reason lands in the status text, and the second click has to replace the first one's
  // reason there.
  ASSERT_TRUE(f.click("voice-video"));
  EXPECT_EQ(s.status_text, MediaPort::kNoVideoCamera);
  ASSERT_TRUE(f.click("voice-share"));
  EXPECT_EQ(s.status_text, MediaPort::kNoVideoScreen);
}

// The lists, the peer panel and the Downloads view are kept between frames; every change they
// read shows in the next frame, whether it came through the pump, an action or a direct write.

bool shown(const ui::ProbeFrame& frame, std::string_view text, std::string_view id_prefix) {
  // Text and id prefix must match on the same widget, so a name drawn elsewhere does not pass for
  // a sidebar row. An empty prefix fits every id and searches the whole frame.
  for (const auto& w : frame.widgets)
    if (w.text.find(text) != std::string::npos && w.id.starts_with(id_prefix)) return true;
  return false;
}

storage::FileTransferEvent transfer(std::uint8_t id, std::string name, std::uint64_t time) {
  storage::FileTransferEvent t;
  t.transfer_id = filled(id);
  t.timestamp = time;
  t.details.sender = filled(0xa1);
  t.details.file_name = std::move(name);
  return t;
}

// Each case makes one change and then looks at a single further frame. A list that missed the
// change would still show its old text there.
TEST(SidebarFrames, KeptListsShowEveryChangeInTheNextFrame) {
  // The remainder is 80'000'000 ms, the part of the day gone at 22:13:20. Taking it off gives
  // midnight, and 43'200'000 more gives 1'699'963'200'000.
  constexpr std::uint64_t kNoon = 1'700'000'000'000ULL - 1'700'000'000'000ULL % 86'400'000 +
                                  43'200'000;  // 12:00 UTC of the fixture's day
  struct Case {
    const char* name;
    SidebarTab tab;
    std::function<void(ScreenFixture&)> setup;
    std::function<void(ScreenFixture&)> change;
    const char* text;       // shown after the change
    const char* id_prefix;  // in a widget whose id starts so
    const char* gone;       // no longer shown after it ("" for none)
  };
  const std::vector<Case> cases = {
      {"a direct message into a conversation", SidebarTab::Messages,
       [](ScreenFixture& f) {
         f.state->peer_list = {peer_entry("Ann", 0xa1)};
         f.state->dm_cache[filled(0xa1)].push_back(dm(f.clocks->system_ms(), "first words"));
       },
       [](ScreenFixture& f) {
         f.pump(NodeEvent(NodeEvent::DirectMessage{filled(1), filled(0xa1), filled(0xa1),
                                                   "second words", f.clocks->system_ms(), true}));
       },
       "second words", "conversation-", "first words"},
      {"a listed peer renamed by the pump", SidebarTab::Messages,
       [](ScreenFixture& f) { f.state->peer_list = {peer_entry("Ann", 0xa1)}; },
       [](ScreenFixture& f) {
         f.pump(NodeEvent(NodeEvent::PeerConnected{"Bea", filled(0xa1), false, false}));
       },
       "Bea", "peer-", "Ann"},
      {"a hub appended to the list", SidebarTab::Hubs,
       [](ScreenFixture& f) {
         // Room for four keeps the later push_back from moving the storage, so the address of the
         // list stays the same and its size is what shows the new hub.
         f.state->hub_list.reserve(4);
         f.state->hub_list.push_back(hub_entry("Team", 1, 2));
       },
       [](ScreenFixture& f) { f.state->hub_list.push_back(hub_entry("Other", 2, 1)); },
       "  Other (1)", "hub-", ""},
      {"a channel renamed in place, then marked", SidebarTab::Hubs,
       [](ScreenFixture& f) {
         f.state->hub_list = {hub_entry("Team", 1, 2, {channel_entry("general", 11)})};
         f.state->selected_hub = 0;
       },
       [](ScreenFixture& f) {
         // The rename changes neither the size nor the place of a list. The name is written first
         // and mark_changed() follows, to announce a write that came through neither the pump nor
         // an action.
         f.state->hub_list[0].channels[0].name = "lobby";
         f.state->mark_changed();
       },
       "# lobby", "channel-", "# general"},
      {"a channel made on the node, then the hub lists refreshed", SidebarTab::Hubs,
       [](ScreenFixture& f) {
         const auto hub = f.node->create_hub("Made");
         // A failed ASSERT_ returns from the lambda alone, and it compiles here only because the
         // lambda returns void.
         ASSERT_TRUE(hub.has_value());
         f.state->refresh_hub_lists();
         f.state->selected_hub = 0;
       },
       [](ScreenFixture& f) {
         const HubId hub = f.state->hub_list[0].hub_id;
         ASSERT_TRUE(
             f.node->create_channel(hub, "fresh", hub_rules::ChannelType::Text).has_value());
         f.state->refresh_hub_lists();
       },
       "# fresh", "channel-", ""},
      {"a call dialled", SidebarTab::Calls,
       [](ScreenFixture& f) { f.state->peer_list = {peer_entry("Ann", 0xa1)}; },
       [](ScreenFixture& f) {
         f.state->upsert_call_record(filled(0xa1), VoiceTarget::direct(f.local(), filled(0xa1)),
                                     true);
       },
       "dialing", "call-", ""},
      {"a new call after an ended one (calls view)", SidebarTab::Calls,
       [](ScreenFixture& f) {
         const PeerId ann = filled(0xa1);
         f.state->peer_list = {peer_entry("Ann", 0xa1)};
         // An incoming call that ends at the fixture's time, so the view first shows 22:13 as its
         // end. The new call with the same peer then takes over and has no end yet, hence "Ended:
         // active".
         f.state->upsert_call_record(ann, VoiceTarget::direct(f.local(), ann), false);
         f.state->end_call_record(ann);
       },
       [](ScreenFixture& f) {
         const PeerId ann = filled(0xa1);
         f.state->upsert_call_record(ann, VoiceTarget::direct(f.local(), ann), true);
       },
       "Ended: active", "", "Ended: 22:13"},
      {"a transfer from the pump", SidebarTab::Downloads,
       [](ScreenFixture& f) {
         f.state->file_transfers = {transfer(0x81, "old.bin", f.clocks->system_ms())};
       },
       [](ScreenFixture& f) {
         f.pump(NodeEvent(transfer(0x82, "new.bin", f.clocks->system_ms() + 1)));
       },
       "new.bin", "transfer-", ""},
      {"the day turning", SidebarTab::Messages,
       [](ScreenFixture& f) {
         // In this case the change writes to no list: only the clock moves on, by one day. The
         // row's time must still become "Yesterday 12:00", so a kept list has to depend on the
         // current day as well.
         f.clocks->set_system_ms(kNoon);
         f.state->dm_cache[filled(0xa1)].push_back(dm(kNoon, "hi"));
       },
       [](ScreenFixture& f) { f.clocks->set_system_ms(kNoon + 86'400'000); }, "Yesterday 12:00",
       "conversation-", ""},
      {"a presence from the pump (peer panel)", SidebarTab::Hubs,
       [](ScreenFixture& f) {
         f.state->peer_list = {peer_entry("Ann", 0xa1)};
         // Wide enough for the whole status text after the buttons.
         ui::panel_widths().set("peers", 320);
       },
       [](ScreenFixture& f) {
         f.pump(NodeEvent(NodeEvent::PresenceChanged{filled(0xa1), net::PresenceStatus::Idle,
                                                     std::string("at lunch")}));
       },
       "at lunch", "", ""},
      {"a transfer from the pump (Downloads view)", SidebarTab::Downloads,
       [](ScreenFixture& f) {
         f.state->file_transfers = {transfer(0x81, "old.bin", f.clocks->system_ms())};
       },
       [](ScreenFixture& f) {
         f.pump(NodeEvent(transfer(0x82, "new.bin", f.clocks->system_ms() + 1)));
       },
       "2 files", "", "1 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenFixture f;
    f.state->sidebar_tab = c.tab;
    c.setup(f);
    for (int i = 0; i < 3; ++i) f.frame();  // kept from here on
    // The text must be absent first; were it there already, finding it after the change would
    // prove nothing.
    EXPECT_FALSE(shown(f.harness.last(), c.text, c.id_prefix));
    c.change(f);
    const auto& frame = f.frame();
    EXPECT_TRUE(shown(frame, c.text, c.id_prefix));
    // An empty string is found in every text, so shown() would report it as present; cases with
    // nothing to lose skip the check.
    if (*c.gone) {
      EXPECT_FALSE(shown(frame, c.gone, c.id_prefix));
    }
  }
  // The widths belong to no fixture, so the 320 set by the presence case would last into later
  // tests.
  ui::panel_widths().clear();
}

}  // namespace
}  // namespace vovere::gui::testing
