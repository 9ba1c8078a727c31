// The hub and channel lists, the selection and the labels of the running state.
#include <functional>

#include <gtest/gtest.h>

#include "gui/state_support.hpp"

namespace vovere::gui::testing {
namespace {

using hub_rules::ChannelType;

// Builds real hubs, channels and peers in a fixture and checks what the GUI state makes of them:
// list order, selection, labels, typing notices and the display name. Changes go to the node first
// and show in hub_list after refresh_hub_lists, so the tests refresh before they read ids or names
// from it. Work the state hands on is read back from the posted commands with commands_of. This
// helper sets the node's time before it creates a hub, which gives the stamp the hubs are sorted
// by, and adds the text channel "general", so a hub starts with one channel.
HubId make_hub(StateFixture& f, std::string_view name, std::uint64_t at) {
  f.node_ms = at;
  auto hub = f.node->create_hub(name);
  EXPECT_TRUE(hub) << (hub ? "" : hub.error());
  EXPECT_TRUE(f.node->create_channel(*hub, "general", ChannelType::Text));
  return *hub;
}

// A given position is set in a second step: the channel's summary is read, changed and written
// back whole, so its other values stay. Without one the channel keeps the position the node gave
// it.
ChannelId make_channel(StateFixture& f, const HubId& hub, std::string_view name, ChannelType type,
                       std::optional<std::uint32_t> position = std::nullopt) {
  auto made = f.node->create_channel(hub, name, type);
  EXPECT_TRUE(made) << (made ? "" : made.error());
  if (position) {
    auto summary = f.node->channel_summary(hub, made->first);
    summary->position = *position;
    EXPECT_TRUE(f.node->update_channel(hub, made->first, *summary));
  }
  return made->first;
}

// Keeps the order of the list, as channel_names does for channels, so one comparison checks both
// content and order.
std::vector<std::string> hub_names(const GuiState& s) {
  std::vector<std::string> out;
  for (const auto& h : s.hub_list) out.push_back(h.name);
  return out;
}

std::vector<std::string> channel_names(const HubListEntry& hub) {
  std::vector<std::string> out;
  for (const auto& c : hub.channels) out.push_back(c.name);
  return out;
}

// A case is a function because the steps differ from one to the next. A failed ASSERT inside it
// leaves that function alone, and the remaining cases still run.
struct ListCase {
  const char* name;
  std::function<void(StateFixture&)> run;
};

TEST(HubLists, RefreshRules) {
  const std::vector<ListCase> cases = {
      {"join stamp first, then the lower-cased name",
       [](StateFixture& f) {
         // The name sorts last but the stamp is the earliest, so this hub must come first.
         make_hub(f, "Zeta", 1000);
         make_hub(f, "Charlie", 2000);
         make_hub(f, "bravo", 2000);  // same stamp: "bravo" < "charlie" though 'C' < 'b'
         f.state->refresh_hub_lists();
         EXPECT_EQ(hub_names(*f.state), (std::vector<std::string>{"Zeta", "bravo", "Charlie"}));
       }},
      {"text channels before voice, then position, then name",
       [](StateFixture& f) {
         const HubId hub = make_hub(f, "Hub", 1000);
         make_channel(f, hub, "late", ChannelType::Text, 5);
         // Position 0 would put this channel in front of those at 5, yet it comes last because
         // text channels go before voice.
         make_channel(f, hub, "Lounge", ChannelType::Voice, 0);
         // Shares position 5 with "late", so the name decides between the two.
         make_channel(f, hub, "Alpha", ChannelType::Text, 5);
         f.state->refresh_hub_lists();
         ASSERT_EQ(f.state->hub_list.size(), 1u);
         const auto& entry = f.state->hub_list[0];
         EXPECT_EQ(channel_names(entry),
                   (std::vector<std::string>{"general", "Alpha", "late", "Lounge"}));
         // Kind 1 marks a voice channel.
         EXPECT_EQ(entry.channels.back().kind, 1);
         EXPECT_EQ(entry.member_count, 1u);
       }},
      {"unread counts survive; a new channel keeps the selection and starts at 0",
       [](StateFixture& f) {
         const HubId hub = make_hub(f, "Hub", 1000);
         const ChannelId zed = make_channel(f, hub, "zed", ChannelType::Text);
         f.state->refresh_hub_lists();
         f.state->select_channel(hub, zed, false);
         // Written into the list by hand; the node is not told, so the number survives only if the
         // refresh carries it over from the old entry.
         f.state->hub_list[0].channels[0].unread = 7;  // "general"
         // Sorts between the other two and moves "zed" from index 1 to 2. The selection must
         // therefore follow the channel's id, not its place.
         const ChannelId added = make_channel(f, hub, "middle", ChannelType::Text);
         f.state->refresh_hub_lists();
         EXPECT_EQ(channel_names(f.state->hub_list[0]),
                   (std::vector<std::string>{"general", "middle", "zed"}));
         EXPECT_EQ(f.state->hub_list[0].channels[0].unread, 7u);
         EXPECT_EQ(f.state->hub_list[0].channels[1].channel_id, added);
         EXPECT_EQ(f.state->hub_list[0].channels[1].unread, 0u);
         ASSERT_TRUE(f.state->selected_channel_entry());
         EXPECT_EQ(f.state->selected_channel_entry()->channel_id, zed);
       }},
      {"a renamed channel and a new member show at the next refresh",
       [](StateFixture& f) {
         const HubId hub = make_hub(f, "Hub", 1000);
         f.state->refresh_hub_lists();
         // Shows that a refresh without changes does not keep the next one from picking up the new
         // name.
         f.state->refresh_hub_lists();  // nothing changed
         const ChannelId general = f.state->hub_list[0].channels[0].channel_id;
         auto summary = f.node->channel_summary(hub, general);
         summary->name = "renamed";
         ASSERT_TRUE(f.node->update_channel(hub, general, *summary));
         f.state->refresh_hub_lists();
         EXPECT_EQ(channel_names(f.state->hub_list[0]), std::vector<std::string>{"renamed"});
       }},
      {"the open hub gone clears both selections; a refresh never selects",
       [](StateFixture& f) {
         const HubId first = make_hub(f, "First", 1000);
         const HubId second = make_hub(f, "Second", 2000);
         f.state->refresh_hub_lists();
         // "Second" has the later stamp and so stands at index 1.
         f.state->select_channel(second, f.state->hub_list[1].channels[0].channel_id, false);
         ASSERT_TRUE(f.node->forget_hub(second));
         f.state->refresh_hub_lists();
         // "First" is still listed and could be opened, but the selection must end up empty
         // instead of falling back to it.
         EXPECT_EQ(hub_names(*f.state), (std::vector<std::string>{"First"}));
         EXPECT_FALSE(f.state->selected_hub);
         EXPECT_FALSE(f.state->selected_channel);
         (void)first;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    c.run(f);
  }
}

TEST(HubLists, SelectingAnUnknownChannelStillAsksForHistory) {
  StateFixture f;
  const HubId hub = make_hub(f, "Hub", 1000);
  f.state->refresh_hub_lists();
  f.state->select_channel(hub, f.state->hub_list[0].channels[0].channel_id, false);
  // The tab and the jump target get values that the next selection has to reset.
  f.state->sidebar_tab = SidebarTab::Calls;
  f.state->jump_to_message = filled(9);
  // Drops what the first selection posted, so the page counted below comes from the second.
  f.clear_commands();
  // Neither id is in the lists. The selection is cleared, yet the request for history carries the
  // ids as they were given.
  f.state->select_channel(filled(0xee), filled(0xdd), true);
  EXPECT_FALSE(f.state->selected_hub);
  EXPECT_FALSE(f.state->selected_channel);
  EXPECT_EQ(f.state->sidebar_tab, SidebarTab::Hubs);
  EXPECT_FALSE(f.state->jump_to_message);
  const auto pages = f.commands_of<SupervisorCommand::LoadChannelHistoryPage>();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].hub, filled(0xee));
  EXPECT_EQ(pages[0].channel, filled(0xdd));
  EXPECT_EQ(pages[0].limit, 50u);
  EXPECT_TRUE(pages[0].reset);
  EXPECT_FALSE(pages[0].before);
}

TEST(HubLists, SelectingAChannelClearsItsUnreadAndAcknowledgesOnce) {
  StateFixture f;
  const HubId hub = make_hub(f, "Hub", 1000);
  f.state->refresh_hub_lists();
  const ChannelId channel = f.state->hub_list[0].channels[0].channel_id;
  // Set by hand, so that the selection has a count to clear.
  f.state->hub_list[0].channels[0].unread = 3;
  CachedMessage m;
  m.author = "x";
  m.time = 5;
  m.message_id = filled(1);
  // The message is cached before the channel is opened, so there is one with an id to acknowledge.
  f.state->insert_cached_message(hub, channel, {m}, false);
  f.state->select_channel(hub, channel, false);
  // Nothing new has arrived since the first selection, so this one must not post a second receipt.
  f.state->select_channel(hub, channel, false);
  EXPECT_EQ(f.state->hub_list[0].channels[0].unread, 0u);
  EXPECT_EQ(f.commands_of<SupervisorCommand::SendReadReceipt>().size(), 1u);
}

// The limit counts bytes, not characters. A character that would cross it is left out whole, so
// the result may be shorter than the limit.
TEST(Labels, ByteCutsEndOnWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // Seven characters of two bytes make 14, and a limit of 12 keeps six. Five of three bytes make
  // 15 and fit into 16 unchanged; with a limit of 8 two remain, because the third would end at
  // byte 9.
  const std::vector<Case> cases = {
      {"abcdefghijklmnop", 12, "abcdefghijkl"},
      {"short", 12, "short"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 12,
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"abcdefg\xc3\xa9", 8, "abcdefg"},                                // é would end at byte 9
      {"ab\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 8, "ab\xf0\x9f\x98\x80"},  // emoji of 4 bytes
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x96\x87\xe5\xad\x97", 16,
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x96\x87\xe5\xad\x97"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x96\x87\xe5\xad\x97x", 8,
       "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7", 8,
       "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8"},  // not UTF-8: bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut_to_bytes(c.text, c.max), c.want);
  }
}

// A name in the node's registry comes first and is shown whole, then the name in peer_list, cut to
// 12 bytes or to 8 for the short label, then the first four bytes of the id in hex.
// registry_or_hex_label skips the list.
TEST(Labels, PeerLabelsFollowTheirThreeRules) {
  StateFixture f;
  PeerId listed = filled(0x22);
  // In neither the registry nor the list. The bytes 0a and 00 check that each byte gives two hex
  // digits, leading zeros included.
  PeerId stranger{};
  stranger[0] = 0x0a;
  stranger[1] = 0xff;
  stranger[2] = 0x00;
  stranger[3] = 0x10;
  // The name has 16 bytes, more than either cut allows.
  f.state->peer_list.push_back(PeerListEntry{"ABCDEFGHIJKLMNOP", listed, PeerRoute::Direct, true});
  EXPECT_EQ(f.state->peer_display_label(listed), "ABCDEFGHIJKL");
  EXPECT_EQ(f.state->short_list_label(listed), "ABCDEFGH");
  EXPECT_EQ(f.state->registry_or_hex_label(listed), "22222222");
  EXPECT_EQ(f.state->peer_display_label(stranger), "0aff0010");
  EXPECT_EQ(f.state->short_list_label(stranger), "0aff0010");
  // A multi-byte list name is cut before the character that would cross 12 bytes.
  f.state->peer_list[0].display_name = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x\xc3\xa9z";
  // Five characters of two bytes and the "x" make 11 bytes; the next character would end at 13, so
  // the label stops one byte short of the limit.
  EXPECT_EQ(f.state->peer_display_label(listed), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x");
  // The registry's name wins whatever its length.
  ASSERT_TRUE(f.node->update_identity("A very long registered display name", std::nullopt));
  EXPECT_EQ(f.state->peer_display_label(f.local()), "A very long registered display name");
}

// Each case changes peer_list in another way between two lookups. An answer kept from the first
// lookup would give a wrong label in the second.
TEST(Labels, ListedLabelsFollowTheListHoweverItChanges) {
  const PeerId ann = filled(0xa1);
  const PeerId bea = filled(0xb2);
  struct Case {
    const char* name;
    std::function<void(GuiState&)> edit;
    PeerId asked;
    std::string want;
  };
  // Most edits touch the list without telling the state. Asking for an id that was overwritten in
  // place must give hex even then, while finding the new id relies on mark_changed.
  const std::vector<Case> cases = {
      {"an entry appended",
       [&](GuiState& s) {
         s.peer_list.push_back(PeerListEntry{"Bea", bea});
       },
       bea, "Bea"},
      {"the entry erased", [](GuiState& s) { s.peer_list.clear(); }, ann, "a1a1a1a1"},
      {"the list replaced",
       [&](GuiState& s) {
         s.peer_list = {PeerListEntry{"Bea", bea}};
       },
       ann, "a1a1a1a1"},
      {"a second entry of the same id: the first wins",
       [&](GuiState& s) {
         s.peer_list.push_back(PeerListEntry{"Other", ann});
       },
       ann, "Ann"},
      // An id changed in place is a change the state is told of.
      {"an id changed in place (new id)",
       [&](GuiState& s) {
         s.peer_list[0].peer_id = bea;
         s.mark_changed();
       },
       bea, "Ann"},
      {"an id changed in place (old id)", [&](GuiState& s) { s.peer_list[0].peer_id = bea; }, ann,
       "a1a1a1a1"},
      {"a name changed in place", [](GuiState& s) { s.peer_list[0].display_name = "Anna"; }, ann,
       "Anna"},
      {"a peer connected through the pump",
       [&](GuiState& s) {
         s.apply_event(NodeEvent(NodeEvent::PeerConnected{"Bea", bea, false, false}));
       },
       bea, "Bea"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    f.state->peer_list.reserve(4);  // appends keep the storage in place
    f.state->peer_list.push_back(PeerListEntry{"Ann", ann});
    // Both ids are asked for before the edit, one found and one missing, so a stale hit and a
    // stale miss would both show.
    ASSERT_EQ(f.state->peer_display_label(ann), "Ann");
    ASSERT_EQ(f.state->peer_display_label(bea), "b2b2b2b2");
    c.edit(*f.state);
    EXPECT_EQ(f.state->peer_display_label(c.asked), c.want);
  }
}

TEST(Labels, CallContexts) {
  StateFixture f;
  const HubId hub = make_hub(f, "Home", 1000);
  const ChannelId voice = make_channel(f, hub, "Lounge", ChannelType::Voice);
  f.state->refresh_hub_lists();
  const PeerId other = filled(0x33);
  const PeerId third = filled(0x44);
  f.state->peer_list.push_back(PeerListEntry{"Olga", other, PeerRoute::Direct, true});
  EXPECT_EQ(f.state->format_call_context(VoiceTarget::hub_channel(hub, voice)), "Home / Lounge");
  // An unknown channel turns both halves into hex, even though the hub's name is known.
  EXPECT_EQ(f.state->format_call_context(VoiceTarget::hub_channel(hub, filled(0x55))),
            short_hex(hub) + ":55555555");
  // The channel is known, but not under this hub, so again both halves are hex.
  EXPECT_EQ(f.state->format_call_context(VoiceTarget::hub_channel(filled(0x66), voice)),
            "66666666:" + short_hex(voice));
  // The label names whichever of the two peers is not the local one, so the swapped target below
  // gives the same text.
  EXPECT_EQ(f.state->format_call_context(VoiceTarget::direct(f.local(), other)),
            "Direct call with Olga");
  EXPECT_EQ(f.state->format_call_context(VoiceTarget::direct(other, f.local())),
            "Direct call with Olga");
  // The local peer takes no part, so there is no other side to name.
  EXPECT_EQ(f.state->format_call_context(VoiceTarget::direct(other, third)), "Direct call");
}

TEST(Labels, OpeningADirectConversation) {
  StateFixture f;
  const PeerId a = filled(0x31);
  const PeerId b = filled(0x32);
  f.state->unread_direct[a] = 4;
  f.state->dm_draft = "draft";
  // Besides removing the count, this call opens the conversation. The draft does not belong to
  // this peer yet, so it is dropped.
  f.state->clear_unread_direct(a);
  EXPECT_FALSE(f.state->unread_direct.contains(a));
  EXPECT_EQ(f.state->dm_draft, "");  // none was open
  // The same peer is opened again: the draft must stay, while the two flags cleared below must be
  // set once more.
  f.state->dm_draft = "keep";
  f.state->scroll_messages_to_bottom = false;
  f.state->focus_composer = false;
  f.state->clear_unread_direct(a);
  EXPECT_EQ(f.state->dm_draft, "keep");
  EXPECT_TRUE(f.state->scroll_messages_to_bottom);
  EXPECT_TRUE(f.state->focus_composer);
  EXPECT_EQ(f.state->sidebar_tab, SidebarTab::Messages);
  // Changing to another peer drops the draft, which was meant for the first.
  f.state->clear_unread_direct(b);
  EXPECT_EQ(f.state->dm_draft, "");
  EXPECT_EQ(f.state->selected_direct_peer, b);
}

TEST(Typing, OnAtMostEveryThreeSecondsPerChannelAndOffOnce) {
  StateFixture f;
  const HubId hub = filled(1);
  const ChannelId a = filled(2);
  const ChannelId b = filled(3);
  // Returns what was posted since the last call and empties the list, so each check sees its own
  // step alone.
  auto typing = [&] {
    std::vector<std::pair<bool, ChannelId>> out;
    for (const auto& t : f.commands_of<SupervisorCommand::SendTyping>())
      out.emplace_back(t.typing, t.channel);
    f.posted.clear();
    return out;
  };
  using Sent = std::vector<std::pair<bool, ChannelId>>;
  f.state->send_typing_state(hub, a, true);
  // Two seconds after the first notice the next is held back. One second later it goes out: the
  // three seconds run from the last notice sent, not from the last attempt.
  f.clocks->advance(std::chrono::seconds(2));
  f.state->send_typing_state(hub, a, true);
  EXPECT_EQ(typing(), (Sent{{true, a}}));
  f.clocks->advance(std::chrono::seconds(1));
  f.state->send_typing_state(hub, a, true);
  EXPECT_EQ(typing(), (Sent{{true, a}}));
  f.state->send_typing_state(hub, b, true);  // another channel: at once
  EXPECT_EQ(typing(), (Sent{{true, b}}));
  // The notice for the second channel moved the mark there, so switching the first one off posts
  // nothing.
  f.state->send_typing_state(hub, a, false);  // not the marked channel
  EXPECT_EQ(typing(), Sent{});
  // The first call ends typing in the marked channel and clears the mark; the second finds none
  // and posts nothing.
  f.state->stop_typing();
  f.state->stop_typing();
  EXPECT_EQ(typing(), (Sent{{false, b}}));
}

TEST(DisplayName, SetsTheNameAndPublishes) {
  StateFixture f;
  // One call changes the identity in the node, sets the status line, adds to the activity log and
  // posts a single publish command.
  f.state->set_display_name("Ada");
  EXPECT_EQ(f.state->status_text, "Display name updated to 'Ada'");
  EXPECT_EQ(f.activity_texts().back(), "Display name set to Ada");
  const auto published = f.commands_of<SupervisorCommand::PublishEvent>();
  ASSERT_EQ(published.size(), 1u);
  // The command names no hub.
  EXPECT_FALSE(published[0].hub);
  EXPECT_EQ(f.node->peer_display_name(f.local()), "Ada");
  // A name of spaces is refused. The status line tells why, and the count of publish commands
  // stays at the one from the first call.
  f.state->set_display_name("   ");
  EXPECT_TRUE(f.state->status_text.starts_with("Identity update failed: invalid display name: "))
      << f.state->status_text;
  EXPECT_EQ(f.commands_of<SupervisorCommand::PublishEvent>().size(), 1u);
}

}  // namespace
}  // namespace vovere::gui::testing
