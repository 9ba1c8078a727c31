// The sidebar's model: orders, cuts, texts, colours, the button sets, the prefills and the
// voice block, over the real GUI state and node.
#include <gtest/gtest.h>

#include "app/node.hpp"
#include "gui/commands/hub_admin.hpp"
#include "gui/screens/sidebar/sidebar.hpp"
#include "gui/sidebar_support.hpp"

namespace vovere::gui::testing {
namespace {

using screens::sidebar_model;
using screens::SidebarModel;
namespace colour = ui::colour;

// This is 80'000 seconds into the day, 22:13:20, so whole minutes taken off lower the shown minute
// by as many: kNow - 60'000 reads 22:12.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;  // 22:13 UTC
const std::string kTime = "22:13";

std::vector<std::string> texts(const std::vector<screens::SidebarRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.text);
  return out;
}

// A row is the peer's label, two spaces, the time, a line break and the last text. With no name
// listed, the label is the start of the peer id in hex, a1a1a1a1 for filled(0xa1).
TEST(SidebarModel, ConversationRows) {
  struct Case {
    const char* name;
    std::function<void(GuiState&)> setup;
    std::vector<std::string> rows;
  } cases[] = {
      {"none", [](GuiState&) {}, {}},
      {"an empty conversation has no time",
       [](GuiState& s) { s.dm_cache[filled(0xa1)]; },
       {"a1a1a1a1\nNo messages yet"}},
      {"an empty last text keeps its time",
       [](GuiState& s) { s.dm_cache[filled(0xa1)].push_back(dm(kNow, "")); },
       {"a1a1a1a1  " + kTime + "\nNo messages yet"}},
      {"newest first, equal times by peer id bytes",
       [](GuiState& s) {
         // Added in an order that is neither by time nor by id: c3 and a1 share kNow and come out
         // as a1, c3, while b2, a minute older, goes last although its id lies between them.
         s.dm_cache[filled(0xc3)].push_back(dm(kNow, "c"));
         s.dm_cache[filled(0xb2)].push_back(dm(kNow - 60'000, "old"));
         s.dm_cache[filled(0xa1)].push_back(dm(kNow, "a"));
       },
       {"a1a1a1a1  " + kTime + "\na", "c3c3c3c3  " + kTime + "\nc", "b2b2b2b2  22:12\nold"}},
      {"the unread count follows the label",
       [](GuiState& s) {
         s.dm_cache[filled(0xa1)].push_back(dm(kNow, "hi"));
         s.unread_direct[filled(0xa1)] = 3;
       },
       {"a1a1a1a1 (3)  " + kTime + "\nhi"}},
      {"a 40-character text is cut at 34",
       [](GuiState& s) { s.dm_cache[filled(0xa1)].push_back(dm(kNow, std::string(40, 'x'))); },
       {"a1a1a1a1  " + kTime + "\n" + std::string(34, 'x') + "..."}},
      {"the listed name is the label; line breaks stay out of it",
       [](GuiState& s) {
         // Unchanged, this name would put a line of its own with a time into the row. Its "\n" and
         // the "\r" in the message both become spaces, so the one break left is that between the
         // row's two lines.
         s.peer_list.push_back(peer_entry("Ann\n22:00", 0xa1));
         s.dm_cache[filled(0xa1)].push_back(dm(kNow, "one\rtwo"));
       },
       {"Ann 22:00  " + kTime + "\none two"}},
  };
  for (const auto& c : cases) {
    StateFixture f;
    f.state->sidebar_tab = SidebarTab::Messages;
    c.setup(*f.state);
    EXPECT_EQ(texts(sidebar_model(*f.state).rows), c.rows) << c.name;
  }
}

TEST(SidebarModel, CallRowsTakeEachPeersLatestRecord) {
  StateFixture f;
  f.state->sidebar_tab = SidebarTab::Calls;
  // Record ids come from the log's length, so each is different. The state follows from the last
  // three arguments: unanswered is dialing when outgoing and ringing when incoming; answered and
  // not ended is active.
  auto record = [&](std::uint8_t peer, std::uint64_t started, bool outgoing,
                    std::optional<std::uint64_t> answered, std::optional<std::uint64_t> ended) {
    f.state->call_log.push_back(CallRecord{
        filled(static_cast<std::uint8_t>(f.state->call_log.size())), filled(peer),
        VoiceTarget::direct(f.local(), filled(peer)), outgoing, started, answered, ended});
  };
  record(0xb2, kNow - 120'000, true, {}, kNow);  // older record of b2
  record(0xb2, kNow, true, {}, {});              // b2's latest: dialing
  record(0xa1, kNow - 60'000, false, {}, {});    // a1 at the same time as...
  record(0xa1, kNow - 60'000, false, kNow, {});  // ...its later record, which decides: active
  record(0xc3, kNow - 60'000, false, {}, {});    // equal time with a1: after it by id
  const SidebarModel m = sidebar_model(*f.state);
  // b2 leads with its start at kNow. a1 and c3 both started a minute before, so their ids order
  // them, and a1 reads active, not ringing, because its second record was added later.
  EXPECT_EQ(texts(m.rows),
            (std::vector<std::string>{"b2b2b2b2  22:13\ndialing", "a1a1a1a1  22:12\nactive",
                                      "c3c3c3c3  22:12\nringing"}));
}

TEST(SidebarModel, TransferRowsShowTheSixteenNewest) {
  StateFixture f;
  f.state->sidebar_tab = SidebarTab::Downloads;
  // Entry 1 has kNow itself, 2 and 3 are a minute older, 4 and 5 two minutes, up to 16 at eight
  // minutes. Entry 0 lies ten minutes back, so it is the one beyond the limit of sixteen, although
  // it was added first.
  for (std::uint8_t i = 0; i < 17; ++i) {
    storage::FileTransferEvent t;
    t.transfer_id = filled(i);
    // Equal times keep their order; entry 0 is the oldest.
    t.timestamp = i == 0 ? kNow - 600'000 : kNow - (i / 2) * 60'000;
    t.details.file_name = i == 1 ? std::string(30, 'n') : "f" + std::to_string(i);
    t.details.outgoing = i % 2 == 1;
    f.state->file_transfers.push_back(t);
  }
  const SidebarModel m = sidebar_model(*f.state);
  ASSERT_EQ(m.rows.size(), 16u);
  EXPECT_EQ(m.rows[0].text, std::string(28, 'n') + "...  22:13\nsent");
  EXPECT_EQ(m.rows[1].text, "f2  22:12\nreceived");
  EXPECT_EQ(m.rows[2].text, "f3  22:12\nsent");
  for (const auto& r : m.rows) EXPECT_NE(r.transfer, filled(0));  // the oldest is left out
}

// Hubs and the selected hub's channels form one flat list: the channels follow their hub, "+
// channel" closes them and the next hub comes after. With three channels in Team, Other stands at
// index 5.
TEST(SidebarModel, HubAndChannelRows) {
  StateFixture f;
  auto& s = *f.state;
  s.hub_list = {hub_entry("Team", 1, 2,
                          {channel_entry("general", 11), channel_entry("Lounge", 12, true),
                           channel_entry("news", 13, false, 4)}),
                hub_entry("Other", 2, 1, {channel_entry("x", 21)})};
  s.selected_hub = 0;
  s.selected_channel = 0;
  const SidebarModel m = sidebar_model(s);
  struct Row {
    std::string text;
    ui::Rgb colour;
    bool selected;
    std::string unread;
  };
  const std::vector<Row> want = {
      {"  Team (2)", colour::kBright, true, ""},
      {"# general", colour::kBright, true, ""},
      {"\xE2\x99\xAA Lounge", colour::kDim, false, ""},
      {"# news", colour::kBright, false, "4"},
      {"+ channel", colour::kMuted, false, ""},
      {"  Other (1)", colour::kRowText, false, ""},  // not selected: no channel rows
  };
  ASSERT_EQ(m.hub_items.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m.hub_items[i].text, want[i].text) << i;
    EXPECT_EQ(m.hub_items[i].colour, want[i].colour) << i;
    EXPECT_EQ(m.hub_items[i].selected, want[i].selected) << i;
    EXPECT_EQ(m.hub_items[i].unread, want[i].unread) << i;
  }
  EXPECT_TRUE(m.hub_items[2].voice);
  // Every row's id is its record's, so equal names never share one.
  std::set<std::string> ids;
  // A set keeps one of each id, so its size falls short as soon as two rows share one.
  for (const auto& item : m.hub_items) ids.insert(item.id);
  EXPECT_EQ(ids.size(), m.hub_items.size());
}

// On Hubs, the invite and hub settings need a selected hub, and channel settings need a channel as
// well. The last three cases have both selected, so the tab alone must hide the buttons.
TEST(SidebarModel, ButtonsPerTabAndSelection) {
  struct Case {
    SidebarTab tab;
    std::optional<std::size_t> hub, channel;
    bool invite, hub_settings, channel_settings;
  } cases[] = {
      {SidebarTab::Hubs, {}, {}, false, false, false},
      {SidebarTab::Hubs, 0, {}, true, true, false},
      {SidebarTab::Hubs, 0, 0, true, true, true},
      {SidebarTab::Messages, 0, 0, false, false, false},
      {SidebarTab::Calls, 0, 0, false, false, false},
      {SidebarTab::Downloads, 0, 0, false, false, false},
  };
  for (const auto& c : cases) {
    StateFixture f;
    f.state->hub_list = {hub_entry("Team", 1, 1, {channel_entry("general", 11)})};
    f.state->sidebar_tab = c.tab;
    f.state->selected_hub = c.hub;
    f.state->selected_channel = c.channel;
    const auto b = sidebar_model(*f.state).buttons;
    EXPECT_EQ(b.create_invite, c.invite) << static_cast<int>(c.tab);
    EXPECT_EQ(b.hub_settings, c.hub_settings) << static_cast<int>(c.tab);
    EXPECT_EQ(b.channel_settings, c.channel_settings) << static_cast<int>(c.tab);
  }
  StateFixture f;
  EXPECT_EQ(sidebar_model(*f.state).buttons.diagnostics, "Diagnostics");
  f.state->show_diagnostics = true;
  EXPECT_EQ(sidebar_model(*f.state).buttons.diagnostics, "Hide Diagnostics");
}

// The count is the sum over the peers, 2 + 5 = 7, and a selected peer does not lower it. The
// request for the Messages tab does: it clears the selected peer's 2 and leaves 5.
TEST(SidebarModel, TabsCountEveryUnreadMessage) {
  StateFixture f;
  f.state->unread_direct[filled(1)] = 2;
  f.state->unread_direct[filled(2)] = 5;
  f.state->selected_direct_peer = filled(1);  // counted until the tab or its row is clicked
  auto m = sidebar_model(*f.state);
  ASSERT_EQ(m.tabs.size(), 4u);
  EXPECT_EQ(m.tabs[1].label, "Messages (7)");
  EXPECT_TRUE(m.tabs[0].selected);
  screens::SidebarRequests r;
  r.tab = SidebarTab::Messages;
  screens::run_list_requests(*f.state, r);
  EXPECT_EQ(sidebar_model(*f.state).tabs[1].label, "Messages (5)");
  f.state->unread_direct.clear();
  EXPECT_EQ(sidebar_model(*f.state).tabs[1].label, "Messages");
}

TEST(SidebarPrefills, FillTheirWindowsOrSayWhatIsMissing) {
  StateFixture f;
  auto& s = *f.state;
  // Made through the real node, so it brings the channel "general" that the last case opens.
  ASSERT_TRUE(accepted(create_hub(s, "Team")));
  ASSERT_EQ(s.hub_list.size(), 1u);

  // User Settings: the own name, else the short id; the presence entry, else online.
  s.display_name_input = "unsaved";
  // The inputs hold other values first, to show which ones the prefill overwrites.
  // profile_metadata_input is the exception: it must keep what it had.
  s.presence_choice = 2;
  s.status_text_input = "unsaved";
  s.profile_metadata_input = "kept";
  screens::prefill_user_settings(s);
  EXPECT_TRUE(s.show_settings);
  EXPECT_EQ(s.display_name_input, f.node->peer_display_name(f.local()).value_or(s.own_short_id));
  EXPECT_EQ(s.presence_choice, 0);
  EXPECT_EQ(s.status_text_input, "");
  EXPECT_EQ(s.profile_metadata_input, "kept");
  s.presence[f.local()] = PresenceEntry{"lunch", net::PresenceStatus::Idle};
  screens::prefill_user_settings(s);
  EXPECT_EQ(s.presence_choice, 1);
  EXPECT_EQ(s.status_text_input, "lunch");

  // Index 5 is past the single hub and 9 past its channels: a selection can be set and still be
  // out of range, and must then count as none.
  struct Case {
    const char* name;
    std::optional<std::size_t> hub, channel;
    bool hub_opens, channel_opens;
    std::string status;
  } cases[] = {
      {"no selection", {}, {}, false, false, "Select a channel first"},
      {"hub past the list", 5, {}, false, false, "Select a channel first"},
      {"hub only", 0, {}, true, false, "Select a channel first"},
      {"channel past the list", 0, 9, true, false, "Select a channel first"},
      {"both", 0, 0, true, true, "Ready"},
  };
  for (const auto& c : cases) {
    s.show_hub_settings = s.show_channel_settings = false;
    s.status_text = "Ready";
    s.selected_hub = c.hub;
    s.selected_channel = c.channel;
    s.retention_input = "x";
    s.channel_topic_input = "stale";
    screens::prefill_hub_settings(s);
    EXPECT_EQ(s.show_hub_settings, c.hub_opens) << c.name;
    if (!c.hub_opens) {
      EXPECT_EQ(s.status_text, "Select a hub first") << c.name;
    }
    // Put back because the hub prefill may just have written its own message; what is compared
    // below then comes from the channel prefill alone.
    s.status_text = "Ready";
    screens::prefill_channel_settings(s);
    EXPECT_EQ(s.show_channel_settings, c.channel_opens) << c.name;
    EXPECT_EQ(s.status_text, c.status) << c.name;
    if (c.channel_opens) {
      EXPECT_EQ(s.channel_name_input, "general");
      // The new channel has no topic, so "stale" has to give way to an empty text.
      EXPECT_EQ(s.channel_topic_input, "");
      EXPECT_EQ(s.retention_input, "off");
    }
  }
}

TEST(SidebarModel, VoiceBlock) {
  StateFixture f;
  auto& s = *f.state;
  EXPECT_FALSE(sidebar_model(s).voice);
  s.hub_list = {hub_entry("Team", 1, 2, {channel_entry("Lounge", 12, true)})};
  // Written straight into the state: the target alone makes the block appear, without a join.
  s.call_target = VoiceTarget::hub_channel(filled(1), filled(12));
  auto participant = [](std::string label, bool speaking) {
    VoiceParticipant p;
    p.label = std::move(label);
    p.sending_audio = speaking;
    return p;
  };
  // Sorted by lower-cased label these give alice, alice, bob, carl. By their raw bytes the
  // capitals would lead, and Carl would stand before both "alice" and "bob".
  s.voice_participants[filled(0xa1)] = participant("bob", false);
  s.voice_participants[filled(0xa2)] = participant("Alice", true);
  s.voice_participants[filled(0xa3)] = participant("alice", false);
  s.voice_participants[filled(0xa4)] = participant("Carl\nFake row", false);
  auto v = *sidebar_model(s).voice;
  EXPECT_EQ(v.heading, "\xE2\x99\xAA Team / Lounge");
  ASSERT_EQ(v.participants.size(), 4u);
  // Lower-cased labels bytewise; the two "alice" keep their map order.
  std::vector<std::string> got;
  for (const auto& p : v.participants) got.push_back(p.text);
  // Either of the first two places is accepted for the capitalised Alice, so the check does not
  // depend on which of the equal keys comes first. The colour below is read at the place found
  // here.
  const std::string first = got[0] == "  \xE2\x96\xB6 Alice" ? got[0] : got[1];
  EXPECT_EQ(first, "  \xE2\x96\xB6 Alice");
  EXPECT_EQ(got[2], "  \xE2\x97\x8B bob");
  EXPECT_EQ(got[3], "  \xE2\x97\x8B Carl Fake row");
  EXPECT_EQ(v.participants[got[0] == first ? 0 : 1].colour, colour::kGreen);
  const std::string own = s.peer_display_label(f.local());
  EXPECT_EQ(v.own.text, "  \xE2\x96\xB6 " + own + " (you)");
  EXPECT_EQ(v.own.colour, colour::kGreen);
  EXPECT_EQ(v.mute, "Mute");
  EXPECT_EQ(v.media_line, "Local camera: off | Local screen: off");
  s.call_muted = true;
  s.call_deafened = true;
  // v is a copy of the earlier block, so the model has to be built again to show the two switches.
  // With both on, the own row names only the mute.
  v = *sidebar_model(s).voice;
  EXPECT_EQ(v.own.text, "  \xC3\x97 " + own + " (you, muted)");
  EXPECT_EQ(v.own.colour, colour::kMuted);
  EXPECT_EQ(v.mute, "Unmute");
  EXPECT_EQ(v.deafen, "Undeafen");
  // A direct call with someone unknown has the same block with its own heading.
  s.call_target = VoiceTarget::direct(f.local(), filled(0xa1));
  // Peer 0xa1 is a participant with the label "bob", yet the heading has the short id, since no
  // peer is listed under that id.
  EXPECT_EQ(sidebar_model(s).voice->heading, "\xE2\x99\xAA Direct call with a1a1a1a1");
}

}  // namespace
}  // namespace vovere::gui::testing
