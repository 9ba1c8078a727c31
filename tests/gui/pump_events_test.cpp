// The node-event pump fed through a real event channel: the event table by groups.
#include <gtest/gtest.h>

#include "gui/screens/diagnostics/diagnostics.hpp"
#include "gui/screens/downloads.hpp"
#include "gui/state_support.hpp"
#include "net/discovery/invite_links.hpp"
#include "support/log_capture.hpp"

namespace vovere::gui::testing {
namespace {

using hub_rules::ChannelType;
namespace ev = supervisor::node_event;

// The ids hub_with_two_channels hands back. The lists follow creation order, so the tests read
// "general" as hub_list[0].channels[0] and "other" as channels[1].
struct Opened {
  HubId hub;
  ChannelId general;
  ChannelId other;
};

// Returns a reference into the state, not a snapshot, so it shows what later pumps do to that
// channel. The lookup uses operator[], which on a standard map adds an empty entry for an unknown
// key, so a wrong key shows up as size 0 and not as an exception.
const ChannelMessages& cache_of(StateFixture& f, const HubId& hub, const ChannelId& channel) {
  return f.state->message_cache[ChannelKey{hub, channel}];
}

// A hub with "general" and "other", lists built, nothing selected.
Opened hub_with_two_channels(StateFixture& f) {
  f.node_ms = 1000;
  auto hub = f.node->create_hub("Hub");
  EXPECT_TRUE(hub);
  auto general = f.node->create_channel(*hub, "general", ChannelType::Text);
  auto other = f.node->create_channel(*hub, "other", ChannelType::Text);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_TRUE(general && other);
  // The hub and channels were made directly on the node, with no event pumped for them, so the
  // lists have to be rebuilt here before a test can index them.
  f.state->refresh_hub_lists();
  return {*hub, general->first, other->first};
}

// The byte id fills the whole message id, so filled(1) finds message 1 again. The sender is
// filled(0xB0), which is not f.local(), so these messages count as somebody else's and can raise
// unread counts, notifications and receipts. Calls that leave out the time share the value 10.
NodeEvent channel_message(const HubId& hub, const ChannelId& channel, std::uint8_t id,
                          std::string text = "hello", std::uint64_t time = 10) {
  return NodeEvent(
      NodeEvent::ChannelMessage{hub, channel, filled(id), "Bob", std::move(text), time, filled(0xB0)});
}

// The text, the reaction count of 3 and the reader "ann" are marks that a message from
// channel_message does not carry, so a test can tell which copy survived. The sender stays at its
// default; a test that depends on authorship sets it on the returned row.
storage::ChannelHistoryItem row(std::uint8_t id, std::uint64_t time) {
  storage::ChannelHistoryItem r;
  r.sender_label = "Bob";
  r.text = "archived";
  r.message_id = filled(id);
  r.timestamp = time;
  r.reactions = {{"x", 3}};
  r.reader_names = {"ann"};
  return r;
}

// ---- channel messages and what changes them ----

TEST(PumpChannelEvents, MessagesInOpenAndOtherChannels) {
  StateFixture f;
  const auto h = hub_with_two_channels(f);
  f.state->select_channel(h.hub, h.general, false);
  // Selecting a channel can queue commands of its own, such as a history request. They are dropped
  // here so that the receipts counted below come from the pumped messages alone.
  f.clear_commands();
  // Reset first, so that finding it true afterwards proves the pump set it.
  f.state->scroll_messages_to_bottom = false;
  // One message for each kind of channel: the open one, a listed one that is not open, and one
  // whose id is in no list. The 150-character text is longer than the preview limit, so the
  // notification has to cut it.
  f.pump({channel_message(h.hub, h.general, 1),
          channel_message(h.hub, h.other, 2, std::string(150, 'z')),
          channel_message(h.hub, filled(0x77), 3)});
  // Open channel: receipt, scroll, no notification, no unread.
  EXPECT_TRUE(f.state->scroll_messages_to_bottom);
  // Three messages came in but one receipt goes out: a message in a channel that is not open has
  // not been seen, so it must not be acknowledged.
  const auto receipts = f.commands_of<SupervisorCommand::SendReadReceipt>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].message_id, filled(1));
  EXPECT_EQ(f.state->hub_list[0].channels[0].unread, 0u);
  // The other channel: unread and one notification with a 140-character preview.
  EXPECT_EQ(f.state->hub_list[0].channels[1].unread, 1u);
  // The notifications keep arrival order, so index 0 belongs to message 2 in "other" and index 1
  // to message 3 in the unlisted channel.
  ASSERT_EQ(f.toasts.size(), 2u);  // the unlisted channel notifies too
  EXPECT_EQ(f.toasts[0].title, "Message from Bob");
  EXPECT_EQ(f.toasts[0].body, std::string(140, 'z') + "...");
  // The unlisted channel is cached all the same.
  EXPECT_TRUE(f.state->find_cached_message(h.hub, filled(0x77), filled(3)));
  // The author's id comes with the message, so an edit of it can be refused.
  const auto* cached = f.state->find_cached_message(h.hub, h.general, filled(1));
  // The lookup gives a null pointer for an unknown message, so this has to stop the test before
  // the pointer is used.
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->sender, filled(0xB0));
  // Switches: the channel-activity switch off silences it.
  f.state->app_preferences.notifications.notify_channel_activity = false;
  // The switch governs the notification alone: the toast count stays at 2 while the unread count
  // still goes from 1 to 2.
  f.pump(channel_message(h.hub, h.other, 4));
  EXPECT_EQ(f.toasts.size(), 2u);
  EXPECT_EQ(f.state->hub_list[0].channels[1].unread, 2u);
}

TEST(PumpChannelEvents, ALiveCopyOfAnArchivedMessageChangesNothing) {
  StateFixture f;
  const auto h = hub_with_two_channels(f);
  // After the rows come two flags: whether the page replaces what is cached, and whether older
  // messages remain. The second is what channel_has_older holds at the end of the test.
  f.pump(NodeEvent(NodeEvent::ChannelHistoryPage{h.hub, h.other, {row(1, 10)}, true, true}));
  // The same id as the archived row but with other text. Were it stored over the row, the text
  // would become "hello" and the reactions and reader would be lost; were it taken as new,
  // "other", which is not open, would gain an unread message and a notification.
  f.pump(channel_message(h.hub, h.other, 1, "hello"));
  const CachedMessage* m = f.state->find_cached_message(h.hub, h.other, filled(1));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "archived");
  EXPECT_EQ(m->reactions.at("x"), 3u);
  EXPECT_TRUE(m->receipts.contains("ann"));
  EXPECT_EQ(f.state->hub_list[0].channels[1].unread, 0u);
  EXPECT_TRUE(f.toasts.empty());
  EXPECT_TRUE(f.commands_of<SupervisorCommand::SendReadReceipt>().empty());
  EXPECT_TRUE(f.state->channel_has_older.at(ChannelKey{h.hub, h.other}));
}

TEST(PumpChannelEvents, HistoryPagesAndContexts) {
  StateFixture f;
  const auto h = hub_with_two_channels(f);
  f.state->select_channel(h.hub, h.general, false);
  f.clear_commands();
  // A page for the open channel is acknowledged; replace empties what was there.
  f.pump(NodeEvent(
      NodeEvent::ChannelHistoryPage{h.hub, h.general, {row(1, 10), row(2, 20)}, false, false}));
  // This page does not replace, so its row joins the two already cached: 2 + 1 = 3. Each row that
  // reaches the open channel is acknowledged once, which gives three receipts over the two pages.
  f.pump(NodeEvent(NodeEvent::ChannelHistoryPage{h.hub, h.general, {row(3, 5)}, false, true}));
  EXPECT_EQ(cache_of(f, h.hub, h.general).size(), 3u);
  EXPECT_EQ(f.commands_of<SupervisorCommand::SendReadReceipt>().size(), 3u);
  // With the replace flag set, the three cached rows go and row 4 alone is left. The other flag is
  // false, so the "older messages" mark set by the page before is cleared too.
  f.pump(NodeEvent(NodeEvent::ChannelHistoryPage{h.hub, h.general, {row(4, 1)}, true, false}));
  EXPECT_EQ(cache_of(f, h.hub, h.general).size(), 1u);
  EXPECT_FALSE(f.state->channel_has_older.at(ChannelKey{h.hub, h.general}));
  // A context opens its channel without asking for history and points at the anchor.
  f.clear_commands();
  // The flags are ordered differently from those of a history page: here the first says whether
  // older messages remain, so the same pair true, false leaves channel_has_older true. "general"
  // is open when this arrives, so the event itself has to switch to "other", and both of its rows
  // are then acknowledged.
  f.pump(NodeEvent(
      NodeEvent::MessageContext{h.hub, h.other, filled(8), {row(7, 1), row(8, 2)}, true, false}));
  ASSERT_TRUE(f.state->selected_channel_entry());
  EXPECT_EQ(f.state->selected_channel_entry()->channel_id, h.other);
  EXPECT_EQ(f.state->jump_to_message, filled(8));
  EXPECT_TRUE(f.commands_of<SupervisorCommand::LoadChannelHistoryPage>().empty());
  EXPECT_EQ(f.commands_of<SupervisorCommand::SendReadReceipt>().size(), 2u);
  EXPECT_TRUE(f.state->channel_has_older.at(ChannelKey{h.hub, h.other}));
}

TEST(PumpChannelEvents, ChangesToCachedMessages) {
  StateFixture f;
  const auto h = hub_with_two_channels(f);
  // Peer 0x51 is listed and 0x52 is not, which covers both ways a reader gets a label: the first 8
  // characters of the listed name, "Readerlo", or the first 8 hex digits of the id, "52525252".
  f.state->peer_list.push_back(
      PeerListEntry{"Readerlongname", filled(0x51), PeerRoute::Direct, true});
  // Pumped on their own first, so that both messages are cached before the changes below refer to
  // them.
  f.pump({channel_message(h.hub, h.other, 1, "one"), channel_message(h.hub, h.other, 2, "two")});
  // The reactions to message 1 count 0, 1, 2 and back to 1. The edit and the receipt for message 9
  // find nothing to change and must not create an entry, and the deletion of message 2 replaces
  // its text but keeps its place, so the cache still holds two messages.
  f.pump({
      NodeEvent(NodeEvent::MessageEdited{"one, edited", h.hub, h.other, filled(1)}),
      NodeEvent(NodeEvent::MessageEdited{"nobody", h.hub, h.other, filled(9)}),
      NodeEvent(NodeEvent::ReactionAdded{"+", h.hub, h.other, filled(1)}),
      NodeEvent(NodeEvent::ReactionAdded{"+", h.hub, h.other, filled(1)}),
      NodeEvent(NodeEvent::ReactionRemoved{"+", h.hub, h.other, filled(1)}),
      NodeEvent(NodeEvent::ReadReceipt{filled(0x51), h.hub, h.other, filled(1)}),
      NodeEvent(NodeEvent::ReadReceipt{filled(0x52), h.hub, h.other, filled(1)}),
      NodeEvent(NodeEvent::ReadReceipt{filled(0x52), h.hub, h.other, filled(9)}),
      NodeEvent(NodeEvent::MessageDeleted{h.hub, h.other, filled(2)}),
  });
  const CachedMessage* one = f.state->find_cached_message(h.hub, h.other, filled(1));
  const CachedMessage* two = f.state->find_cached_message(h.hub, h.other, filled(2));
  EXPECT_EQ(one->text, "one, edited");
  EXPECT_TRUE(one->edited);
  EXPECT_EQ(one->reactions, (std::map<std::string, std::uint32_t>{{"+", 1}}));
  EXPECT_EQ(one->receipts, (std::set<std::string>{"Readerlo", "52525252"}));
  EXPECT_EQ(two->text, "[deleted]");
  EXPECT_EQ(cache_of(f, h.hub, h.other).size(), 2u);
}

// No read receipt goes out for one's own messages, live or from history, and a receipt whose
// reader wrote the message marks nothing.
TEST(PumpChannelEvents, OwnMessagesAreNotAcknowledgedAndAnAuthorsOwnReceiptMarksNothing) {
  StateFixture f;
  const auto h = hub_with_two_channels(f);
  f.state->select_channel(h.hub, h.general, false);
  f.clear_commands();
  auto own_row = row(3, 30);
  own_row.sender = f.local();
  auto their_row = row(4, 40);
  their_row.sender = filled(0xB0);
  // Messages 1 and 3 are our own, one live and one from history; 2 and 4 are another's, again one
  // of each. Authorship is told by the sender id, so the label "you" plays no part in leaving 1
  // and 3 out.
  f.pump({NodeEvent(
              NodeEvent::ChannelMessage{h.hub, h.general, filled(1), "you", "mine", 10, f.local()}),
          channel_message(h.hub, h.general, 2),
          NodeEvent(NodeEvent::ChannelHistoryPage{
              h.hub, h.general, {own_row, their_row}, false, false})});
  std::vector<MessageId> acknowledged;
  for (const auto& r : f.commands_of<SupervisorCommand::SendReadReceipt>())
    acknowledged.push_back(r.message_id);
  // Sorted so that the comparison checks which messages were acknowledged and not the order in
  // which the receipts went out.
  std::sort(acknowledged.begin(), acknowledged.end());
  EXPECT_EQ(acknowledged, (std::vector<MessageId>{filled(2), filled(4)}));
  // Leaving the channel and coming back must not acknowledge the same messages again. The commands
  // were not cleared in between, so the total has to stay at 2.
  f.state->select_channel(h.hub, h.other, false);
  f.state->select_channel(h.hub, h.general, false);
  EXPECT_EQ(f.commands_of<SupervisorCommand::SendReadReceipt>().size(), 2u);

  // The first two receipts name the message's own author as the reader, once for another's message
  // and once for ours, and are dropped. The third comes from somebody who did not write message 2,
  // so it alone leaves a mark, under the short id "51515151".
  f.pump({NodeEvent(NodeEvent::ReadReceipt{filled(0xB0), h.hub, h.general, filled(2)}),
          NodeEvent(NodeEvent::ReadReceipt{f.local(), h.hub, h.general, filled(1)}),
          NodeEvent(NodeEvent::ReadReceipt{filled(0x51), h.hub, h.general, filled(2)})});
  EXPECT_EQ(f.state->find_cached_message(h.hub, h.general, filled(2))->receipts,
            (std::set<std::string>{"51515151"}));
  EXPECT_TRUE(f.state->find_cached_message(h.hub, h.general, filled(1))->receipts.empty());
}

TEST(PumpChannelEvents, TypingTable) {
  StateFixture f;
  const auto h = hub_with_two_channels(f);
  const ChannelKey key{h.hub, h.other};
  f.state->peer_list.push_back(
      PeerListEntry{"Typist with a long name", filled(0x61), PeerRoute::Direct, true});
  // The listed peer appears under the first 8 characters of its name, "Typist w", and the unlisted
  // one under the first 8 hex digits of its id.
  f.pump({NodeEvent(NodeEvent::TypingIndicator{true, filled(0x61), h.hub, h.other}),
          NodeEvent(NodeEvent::TypingIndicator{true, filled(0x62), h.hub, h.other})});
  ASSERT_EQ(f.state->typing_peers.at(key).size(), 2u);
  EXPECT_EQ(f.state->typing_peers.at(key).at(filled(0x61)).label, "Typist w");
  EXPECT_EQ(f.state->typing_peers.at(key).at(filled(0x62)).label, "62626262");
  // The table is kept by channel and then by peer. The first stop removes 0x61 from "other"; the
  // second names "general", where nobody is typing, and has to pass without effect.
  f.pump({NodeEvent(NodeEvent::TypingIndicator{false, filled(0x61), h.hub, h.other}),
          NodeEvent(NodeEvent::TypingIndicator{false, filled(0x61), h.hub, h.general})});
  EXPECT_EQ(f.state->typing_peers.at(key).size(), 1u);
  // When the last typist stops, the channel's entry goes with it, so the key itself disappears.
  // The disconnect further down behaves differently.
  f.pump(NodeEvent(NodeEvent::TypingIndicator{false, filled(0x62), h.hub, h.other}));
  EXPECT_FALSE(f.state->typing_peers.contains(key));
  // A disconnect clears the peer from every entry but leaves the emptied entry.
  f.pump(NodeEvent(NodeEvent::TypingIndicator{true, filled(0x62), h.hub, h.other}));
  f.pump(NodeEvent(NodeEvent::PeerDisconnected{filled(0x62)}));
  EXPECT_TRUE(f.state->typing_peers.at(key).empty());
}

// ---- peers ----

TEST(PumpPeerEvents, ConnectAndDisconnect) {
  StateFixture f;
  const PeerId peer = filled(0x21);
  // An accented letter of two bytes, then 20 letters q. The activity line keeps the letter and 14
  // q, which is 16 bytes but 15 characters, and the two-byte letter stays whole.
  const std::string long_label = "\xc3\xa9" + std::string(20, 'q');
  // The second event is for a peer already listed: name, route and transport are overwritten in
  // place, and no second "is online" line is written.
  f.pump({NodeEvent(NodeEvent::PeerConnected{long_label, peer, true, false}),
          NodeEvent(NodeEvent::PeerConnected{"Renamed", peer, false, true})});
  ASSERT_EQ(f.state->peer_list.size(), 1u);
  EXPECT_EQ(f.state->peer_list[0], (PeerListEntry{"Renamed", peer, PeerRoute::Direct, true}));
  EXPECT_EQ(f.activity_texts(),
            (std::vector<std::string>{"\xc3\xa9" + std::string(14, 'q') + " is online"}));
  EXPECT_EQ(f.state->presence.at(peer).status, net::PresenceStatus::Online);
  f.pump(NodeEvent(
      NodeEvent::PresenceChanged{peer, net::PresenceStatus::DoNotDisturb, std::string("busy")}));
  EXPECT_EQ(f.state->presence.at(peer),
            (PresenceEntry{std::string("busy"), net::PresenceStatus::DoNotDisturb}));
  // The peer leaves the list, but its presence entry stays, set to Offline with the "busy" text
  // cleared. The activity line names it by short id, not by the name "Renamed" it was listed
  // under.
  f.pump(NodeEvent(NodeEvent::PeerDisconnected{peer}));
  EXPECT_TRUE(f.state->peer_list.empty());
  EXPECT_EQ(f.state->presence.at(peer),
            (PresenceEntry{std::nullopt, net::PresenceStatus::Offline}));
  EXPECT_EQ(f.activity_texts().back(), "21212121 went offline");
  // A peer nobody knows: applied as far as it goes.
  f.pump(NodeEvent(NodeEvent::PeerDisconnected{filled(0x99)}));
  EXPECT_EQ(f.activity_texts().back(), "99999999 went offline");
}

// The way each link was made reaches the peer list and the Peers tab's label; a second link
// of a listed peer overwrites route and transport and adds no second entry.
TEST(PumpPeerEvents, TheLinkPathGivesTheRouteAndANewLinkOverwritesIt) {
  using storage::PeerPathKind;
  struct Case {
    PeerPathKind path;
    bool tls;
    PeerRoute route;
    const char* label;
  };
  // The tls flag picks the second half of the label, "tcp" when true and "quic" when false, and
  // the path picks the first half.
  const std::vector<Case> cases = {
      {PeerPathKind::Direct, false, PeerRoute::Direct, "direct/quic"},
      {PeerPathKind::Relay, true, PeerRoute::Relay, "relay/tcp"},
      {PeerPathKind::Lan, false, PeerRoute::Lan, "lan/quic"},
      {PeerPathKind::HolePunch, true, PeerRoute::HolePunch, "hole-punch/tcp"},
      {PeerPathKind::Bootstrap, true, PeerRoute::Bootstrap, "bootstrap/tcp"},
  };
  auto label_of = [](const PeerListEntry& p) {
    return std::string(screens::route_label(screens::peer_route(p), screens::peer_transport(p)));
  };
  StateFixture f;
  // This one peer is relinked in each round, while the fresh peer is new each time, so every path
  // is checked both on a first link and on an overwrite.
  const PeerId peer = filled(0x31);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh peer for each path, then the same peer relinked that way.
    const PeerId fresh = filled(static_cast<std::uint8_t>(0x40 + static_cast<int>(c.path)));
    // The flag before tls is false in each case, the relayed one included, so the route that comes
    // out can only have been taken from the path.
    f.pump(NodeEvent(NodeEvent::PeerConnected{"Fresh", fresh, false, c.tls, c.path}));
    f.pump(NodeEvent(NodeEvent::PeerConnected{"Kept", peer, false, c.tls, c.path}));
    for (const auto& id : {fresh, peer}) {
      const auto found = std::find_if(f.state->peer_list.begin(), f.state->peer_list.end(),
                                      [&](const PeerListEntry& p) { return p.peer_id == id; });
      ASSERT_NE(found, f.state->peer_list.end());
      EXPECT_EQ(found->route, c.route);
      EXPECT_EQ(found->via_tcp, c.tls);
      EXPECT_EQ(label_of(*found), c.label);
    }
  }
  // One entry for each fresh peer and one for the peer relinked throughout: 5 + 1 = 6. A relink
  // that added an entry would push the count higher.
  EXPECT_EQ(f.state->peer_list.size(), cases.size() + 1);
  // A relayed peer relinked by a hole punch reads as hole-punched, over its new transport.
  f.pump(NodeEvent(NodeEvent::PeerConnected{"Kept", peer, true, true, PeerPathKind::Relay}));
  f.pump(NodeEvent(NodeEvent::PeerConnected{"Kept", peer, false, false, PeerPathKind::HolePunch}));
  const auto kept = std::find_if(f.state->peer_list.begin(), f.state->peer_list.end(),
                                 [&](const PeerListEntry& p) { return p.peer_id == peer; });
  ASSERT_NE(kept, f.state->peer_list.end());
  EXPECT_EQ(label_of(*kept), "hole-punch/quic");
}

TEST(PumpPeerEvents, IdentityUpdatesRelabelByNames) {
  StateFixture f;
  const auto h = hub_with_two_channels(f);
  // Another node names itself; its events reach ours.
  vovere::testing::TempDir other_dir;
  // The directory is declared before the node that works in it, so it is destroyed after the node.
  app::Node other(other_dir.path, keys_from(7));
  ASSERT_TRUE(other.update_identity("Grace", std::nullopt));
  const PeerId grace = other.identity_id();
  const PeerId twin = filled(0x71);
  f.state->peer_list.push_back(PeerListEntry{"Old", grace, PeerRoute::Direct, true});
  f.state->peer_list.push_back(PeerListEntry{"Shared", twin, PeerRoute::Direct, true});
  std::vector<CachedMessage> messages;
  // The first three authors are names this peer may have been shown under: its short id, the same
  // with "peer-" in front, and the listed name "Old". The fourth belongs to nobody known and must
  // stay as it is.
  for (const auto& [author, id] : std::vector<std::pair<std::string, std::uint8_t>>{
           {short_hex(grace), 1}, {"peer-" + short_hex(grace), 2}, {"Old", 3}, {"Someone", 4}}) {
    CachedMessage m;
    m.author = author;
    m.message_id = filled(id);
    m.time = id;
    // Two of these readers are the same peer under different names. Both become "Grace", and since
    // the readers form a set they merge, leaving {"Grace", "ann"}.
    m.receipts = {"Old", short_hex(grace), "ann"};
    messages.push_back(m);
  }
  f.state->insert_cached_message(h.hub, h.other, messages, false);
  f.state->dm_cache[grace].push_back(messages[2]);
  // The IdentityUpdated event carries just the peer id, so the node must already know the new name
  // when the event is pumped. With these two steps swapped there would be no "Grace" to relabel
  // with.
  f.node->ingest_events(other.identity_events());
  f.pump(NodeEvent(NodeEvent::IdentityUpdated{grace}));
  std::vector<std::string> authors;
  for (const auto& m : cache_of(f, h.hub, h.other)) authors.push_back(m.author);
  EXPECT_EQ(authors, (std::vector<std::string>{"Grace", "Grace", "Grace", "Someone"}));
  EXPECT_EQ(cache_of(f, h.hub, h.other)[0].receipts, (std::set<std::string>{"Grace", "ann"}));
  EXPECT_EQ(f.state->dm_cache[grace][0].author, "Grace");
  EXPECT_EQ(f.state->peer_list[0].display_name, "Grace");
  EXPECT_EQ(f.state->status_text, "Identity updated for Grace");
  // The media side is told of the new name as well. Checked with ASSERT because back() on an empty
  // list is undefined.
  ASSERT_FALSE(f.media->relabels.empty());
  EXPECT_EQ(f.media->relabels.back(), (std::pair<PeerId, std::string>{grace, "Grace"}));

  // An old name another listed peer carries is not renamed.
  StateFixture g;
  const auto gh = hub_with_two_channels(g);
  // Here both peers are listed as "Shared", so an author text of "Shared" does not say which of
  // them wrote the message. In the first half the old name was unique and could be replaced.
  g.state->peer_list.push_back(PeerListEntry{"Shared", grace, PeerRoute::Direct, true});
  g.state->peer_list.push_back(PeerListEntry{"Shared", twin, PeerRoute::Direct, true});
  CachedMessage shared;
  shared.author = "Shared";
  shared.message_id = filled(1);
  g.state->insert_cached_message(gh.hub, gh.other, {shared}, false);
  g.node->ingest_events(other.identity_events());
  g.pump(NodeEvent(NodeEvent::IdentityUpdated{grace}));
  EXPECT_EQ(cache_of(g, gh.hub, gh.other)[0].author, "Shared");
}

// ---- hubs, joins, status texts ----

TEST(PumpHubEvents, AJoinSelectsOnceATextChannelIsThere) {
  StateFixture f;
  f.node_ms = 1000;
  auto hub = f.node->create_hub("Joined");
  ASSERT_TRUE(hub);
  // A voice channel alone gives the join nothing to open, so the hub is selected without a channel
  // and remembered in pending_hub_selection.
  ASSERT_TRUE(f.node->create_channel(*hub, "Voice", ChannelType::Voice));
  // Starts on another tab, so that ending on Hubs shows the join switched it.
  f.state->sidebar_tab = SidebarTab::Calls;
  f.pump(NodeEvent(NodeEvent::HubJoined{*hub}));
  EXPECT_EQ(f.state->status_text, "Joined the hub.");
  EXPECT_EQ(f.activity_texts().back(), "Joined the hub. Its channels are on their way.");
  EXPECT_EQ(f.state->selected_hub, 0u);
  EXPECT_FALSE(f.state->selected_channel);
  EXPECT_EQ(f.state->pending_hub_selection, *hub);
  EXPECT_EQ(f.state->sidebar_tab, SidebarTab::Hubs);
  auto text = f.node->create_channel(*hub, "chat", ChannelType::Text);
  ASSERT_TRUE(text);
  f.clear_commands();
  // The waiting selection is completed by this later event: the text channel is opened, the
  // pending mark is cleared and one history page is requested. The commands were cleared just
  // before, so that request belongs to this step.
  f.pump(NodeEvent(NodeEvent::HubsChanged{*hub}));
  EXPECT_FALSE(f.state->pending_hub_selection);
  ASSERT_TRUE(f.state->selected_channel_entry());
  EXPECT_EQ(f.state->selected_channel_entry()->channel_id, text->first);
  EXPECT_EQ(f.commands_of<SupervisorCommand::LoadChannelHistoryPage>().size(), 1u);
}

TEST(PumpHubEvents, TextsOfJoinsAndNotices) {
  struct Case {
    NodeEvent event;
    std::vector<std::string> system;
    std::string status;
  };
  std::vector<Case> cases;
  cases.push_back({NodeEvent(NodeEvent::HubJoinRejected{"banned"}),
                   {"Hub join rejected: banned"},
                   "Join rejected: banned"});
  // A plain status text goes to the activity list but not to the status line, which keeps the
  // "Ready" of a fresh state.
  cases.push_back(
      {NodeEvent(NodeEvent::StatusText{"Something happened"}), {"Something happened"}, "Ready"});
  // The optional second field decides the wording. Without it the lookup ran and nobody answered;
  // with it, as in the next case, the lookup itself failed and the reason is shown.
  cases.push_back({NodeEvent(NodeEvent::InviteCodeUnanswered{"ABCD-EFGH", std::nullopt}),
                   {"No invite answers to ABCD-EFGH. Check the code, and that VOVERE is open on "
                    "the device that made it."},
                   "No invite answers to ABCD-EFGH."});
  cases.push_back({NodeEvent(NodeEvent::InviteCodeUnanswered{
                       "ABCD-EFGH", std::string("notes: resolve: Host not found")}),
                   {"Could not look up ABCD-EFGH: the rendezvous service could not be reached "
                    "(notes: resolve: Host not found)."},
                   "The rendezvous service could not be reached: notes: resolve: Host not found"});
  cases.push_back({NodeEvent(NodeEvent::NatPunchNeeded{"vovere://punch/xyz",
                                                       core::SocketAddr::v4({127, 0, 0, 9}, 7)}),
                   {"Could not reach 127.0.0.9:7 directly (both behind NAT).",
                    "SEND THIS LINK BACK to the person who invited you:", "vovere://punch/xyz",
                    "Once they enter it, both sides will punch through the NAT and connect."},
                   "NAT punch needed \u2014 share the response link with the inviter"});
  // Not const, because the event is moved into the pump. Each case gets its own fixture, so the
  // activity list holds the lines of that one event.
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    StateFixture f;
    f.pump(std::move(c.event));
    EXPECT_EQ(f.activity_texts(), c.system);
    EXPECT_EQ(f.state->status_text, c.status);
  }
  StateFixture f;
  f.pump(NodeEvent(
      NodeEvent::NatPunchNeeded{"vovere://punch/xyz", core::SocketAddr::v4({127, 0, 0, 9}, 7)}));
  EXPECT_EQ(f.state->invite_link, "vovere://punch/xyz");
  // Four different numbers, so that two counters stored in each other's place would fail the
  // comparison.
  f.pump(
      {NodeEvent(NodeEvent::RelayStats{1, 2, 3, 4}),
       NodeEvent(NodeEvent::AdvertisedAddressChanged{core::SocketAddr::v4({127, 0, 0, 5}, 55)})});
  EXPECT_EQ(std::vector<std::uint64_t>({f.state->relay_paths, f.state->relay_circuits,
                                        f.state->relay_abusive_peers, f.state->dht_abusive_peers}),
            (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(f.state->advertised_addr.to_string(), "127.0.0.5:55");
  storage::AppPreferences prefs;
  prefs.microphone = "mic";
  f.pump(NodeEvent(NodeEvent::AppPreferences{prefs}));
  EXPECT_EQ(f.state->app_preferences, prefs);
}

TEST(PumpHubEvents, SearchResultsAndAFailedSearch) {
  StateFixture f;
  // Set by hand, since no search is started here; the answer has to clear it even when it holds no
  // results.
  f.state->search_running = true;
  f.pump(
      NodeEvent(NodeEvent::ArchiveSearchResults{{storage::ArchiveSearchScope::All{}}, "cats", {}}));
  EXPECT_FALSE(f.state->search_running);
  EXPECT_EQ(f.state->search_summary, "No local results");
  EXPECT_TRUE(f.state->show_search_window);
  storage::ArchiveSearchResult hit;
  hit.text = "cat";
  f.pump(NodeEvent(
      NodeEvent::ArchiveSearchResults{{storage::ArchiveSearchScope::All{}}, "cat", {hit, hit}}));
  EXPECT_EQ(f.state->search_summary, "2 local results");
  EXPECT_EQ(f.state->search_query, "cat");
  // A failure ends the search; any other text while searching does not.
  f.state->search_running = true;
  // This is a failure text too, but of another operation. Ending the search on it would leave the
  // real results to arrive with no search running.
  f.pump(NodeEvent(NodeEvent::StatusText{"Failed to load channel history: x"}));
  EXPECT_TRUE(f.state->search_running);
  f.pump(NodeEvent(NodeEvent::StatusText{"Failed to search channel archive: disk I/O error"}));
  EXPECT_FALSE(f.state->search_running);
  EXPECT_EQ(f.state->search_summary, "Failed to search channel archive: disk I/O error");
  EXPECT_EQ(f.activity_texts().back(), "Failed to search channel archive: disk I/O error");
  EXPECT_EQ(f.state->status_text, "Ready");
}

TEST(PumpHubEvents, AnInviteAnswerMustBelongToItsCode) {
  namespace nd = net::discovery;
  // The short code is derived from this token, and the invite link carries the same token. That
  // lets an answer be checked by deriving the code again from what the link contains.
  core::Bytes token(64, 0x42);
  auto link = nd::encode_invite_link(filled(0x10), core::SocketAddr::v4({127, 0, 0, 1}, 9000),
                                     filled(0x11), token, {}, 1'800'000'000'000ULL, std::nullopt);
  ASSERT_TRUE(link);
  auto punch = nd::encode_punch_link(filled(0x10), core::SocketAddr::v4({127, 0, 0, 1}, 9000),
                                     filled(0x11), {});
  ASSERT_TRUE(punch);
  const std::string code = nd::short_invite_code(token);
  const std::string mismatch =
      "The answer for the invite code did not match it; nothing was joined.";
  struct Case {
    const char* name;
    std::string remembered;
    std::string answer;
    bool taken;
  };
  // The lower-case row shows that letter case does not matter in the match. The last two rows
  // remember the right code, yet both are refused: the punch link is encoded without the token,
  // and the older text holds the right token but is not an invite link.
  const std::vector<Case> cases = {
      {"the code asked for", code, *link, true},
      {"the code typed in lower case",
       [&] {
         std::string lower = code;
         for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return lower;
       }(),
       *link, true},
      {"another code", "2345-6789", *link, false},
      {"a punch link", code, *punch, false},
      {"an older invite text", code,
       "127.0.0.1:9000|" + core::to_hex(filled(0x11)) + "|" + core::to_hex(token), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    vovere::testing::LogCapture log("vovere::gui");
    f.state->remember_invite_code(c.remembered);
    f.pump(NodeEvent(NodeEvent::InviteCodeResolved{c.answer}));
    // Checked for taken and refused answers alike: a punch link that arrives as an answer must not
    // start a punch.
    EXPECT_TRUE(f.commands_of<SupervisorCommand::StartNatPunch>().empty());
    EXPECT_EQ(f.state->join_code_input, "");
    if (c.taken) {
      // The checked link joins at once.
      const auto joins = f.commands_of<SupervisorCommand::JoinHub>();
      ASSERT_EQ(joins.size(), 1u);
      EXPECT_EQ(joins[0].hub, filled(0x11));
      // A code is used up by its answer, so the same answer arriving again would match no
      // requested code.
      EXPECT_TRUE(f.state->requested_invite_codes.empty());
    } else {
      EXPECT_TRUE(f.commands_of<SupervisorCommand::JoinHub>().empty());
      EXPECT_EQ(f.state->status_text, mismatch);
      const auto lines = log.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "warning ignoring an invite answer that matches no requested code");
      // The refused answer can hold an invite token, so its text must not appear in any log line.
      for (const auto& line : lines) EXPECT_EQ(line.find(c.answer), std::string::npos);
    }
  }
  StateFixture f;
  // The codes run from 0000 to 0069. The list holds 64, so the oldest six, 0000 to 0005, are
  // dropped and 0006 comes to the front.
  for (int i = 0; i < 70; ++i) f.state->remember_invite_code(fmt::format("{:04}-AAAA", i));
  EXPECT_EQ(f.state->requested_invite_codes.size(), 64u);
  EXPECT_EQ(f.state->requested_invite_codes.front(), "0006-AAAA");
}

// ---- direct messages and files ----

TEST(PumpDirectEvents, DirectMessages) {
  StateFixture f;
  const PeerId peer = filled(0x41);
  auto dm = [&](std::uint8_t id, const PeerId& sender, bool restored) {
    return NodeEvent(NodeEvent::DirectMessage{filled(id), peer, sender,
                                              "text " + std::to_string(id), id, restored});
  };
  // Four events give three messages, as message 3 comes twice and the repeat is ignored. Our own
  // message and the restored one raise neither an unread count nor a notification, so message 3
  // accounts for the single one of each.
  f.pump({dm(1, f.local(), false), dm(2, peer, true), dm(3, peer, false), dm(3, peer, false)});
  ASSERT_EQ(f.state->dm_cache[peer].size(), 3u);
  EXPECT_EQ(f.state->dm_cache[peer][0].author, "you");
  EXPECT_EQ(f.state->dm_cache[peer][2].author, "41414141");
  EXPECT_EQ(f.state->dm_cache[peer][2].sender, peer);
  EXPECT_EQ(f.state->unread_direct.at(peer), 1u);
  ASSERT_EQ(f.toasts.size(), 1u);
  EXPECT_EQ(f.toasts[0], (Toast{"Direct message from 41414141", "text 3"}));
  // The open conversation on the Messages tab: no unread, still a notification.
  f.state->clear_unread_direct(peer);
  f.state->scroll_messages_to_bottom = false;
  f.pump(dm(4, peer, false));
  EXPECT_FALSE(f.state->unread_direct.contains(peer));
  EXPECT_TRUE(f.state->scroll_messages_to_bottom);
  EXPECT_EQ(f.toasts.size(), 2u);
  // Open but on another tab: counted.
  f.state->sidebar_tab = SidebarTab::Hubs;
  f.pump(dm(5, peer, false));
  EXPECT_EQ(f.state->unread_direct.at(peer), 1u);
}

TEST(PumpDirectEvents, FileTransfers) {
  struct Case {
    std::uint64_t size;
    bool outgoing;
    bool restored;
    std::string text;
    std::optional<Toast> toast;
  };
  // The unit changes just above 1,048,576 bytes: exactly that size still reads 1024.0 KB, and one
  // byte more reads 1.0 MB. 1,280 bytes are exactly 1.25 KB and print as 1.2, and 10 bytes round
  // down to 0.0 KB. Restored and outgoing transfers bring no notification.
  const std::vector<Case> cases = {
      {1'048'576, false, false, "[File: a.bin (1024.0 KB)]",
       Toast{"File received", "a.bin (1024.0 KB)"}},
      {1'048'577, false, false, "[File: a.bin (1.0 MB)]", Toast{"File received", "a.bin (1.0 MB)"}},
      {1'280, false, true, "[File: a.bin (1.2 KB)]", std::nullopt},
      {10, true, false, "[File: a.bin (0.0 KB)]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StateFixture f;
    storage::FileTransferEvent t;
    t.transfer_id = filled(0x81);
    t.timestamp = 5;
    t.details.hub_id = filled(0x82);
    t.details.channel_id = filled(0x83);
    t.details.sender = c.outgoing ? f.local() : filled(0x84);
    t.details.file_name = "a.bin";
    t.details.size = c.size;
    t.details.outgoing = c.outgoing;
    t.restored = c.restored;
    f.pump(NodeEvent(t));
    t.timestamp = 6;
    f.pump(NodeEvent(t));  // the same transfer again replaces it
    ASSERT_EQ(f.state->file_transfers.size(), 1u);
    EXPECT_EQ(f.state->file_transfers[0].timestamp, 6u);
    EXPECT_FALSE(f.state->selected_transfer);
    // The file also appears as a message in its channel, with the transfer id as the message id.
    // That is how the second event finds its predecessor.
    const CachedMessage* m = f.state->find_cached_message(filled(0x82), filled(0x83), filled(0x81));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, c.text);
    EXPECT_EQ(m->author, c.outgoing ? f.state->own_short_id : "84848484");
    if (c.toast) {
      // The repeated event replaces the stored transfer but still notifies, so a live incoming
      // file pumped twice gives two toasts.
      ASSERT_EQ(f.toasts.size(), 2u);
      EXPECT_EQ(f.toasts[0], *c.toast);
    } else {
      EXPECT_TRUE(f.toasts.empty());
    }
  }
}

// "Sending '{}'" gives way to what became of that file: "Sent '{}'" once it is out, or the
// node's failure text; any other event, and any later text on the status line, stays.
TEST(PumpDirectEvents, ASendingStatusEndsInItsOutcome) {
  auto transfer = [](const std::string& name, bool outgoing, bool restored) {
    storage::FileTransferEvent t;
    t.transfer_id = filled(0x91);
    t.details.file_name = name;
    t.details.outgoing = outgoing;
    t.restored = restored;
    return NodeEvent(t);
  };
  struct Case {
    const char* what;
    std::string before;
    // A function and not a finished event, so each case builds its event inside the loop, right
    // before it is pumped.
    std::function<NodeEvent()> event;
    std::string after;
  };
  const std::string sending = "Sending 'photo.bin'";
  // The status line changes only when it reads "Sending" with the name of the very file the event
  // is about. The last case shows that a shared beginning is not enough: "Ready failed: no" starts
  // with the current text "Ready", but that text announces no sending, so it stays.
  const Case cases[] = {
      {"sent", sending, [&] { return transfer("photo.bin", true, false); }, "Sent 'photo.bin'"},
      {"failed", sending,
       [] { return NodeEvent(NodeEvent::StatusText{"Sending 'photo.bin' failed: disk full"}); },
       "Sending 'photo.bin' failed: disk full"},
      {"another file sent", sending, [&] { return transfer("other.bin", true, false); }, sending},
      {"another file failed", sending,
       [] { return NodeEvent(NodeEvent::StatusText{"Sending 'other.bin' failed: gone"}); },
       sending},
      {"a file received", sending, [&] { return transfer("photo.bin", false, false); }, sending},
      {"restored at start", sending, [&] { return transfer("photo.bin", true, true); }, sending},
      {"a later text", "Copied file path", [&] { return transfer("photo.bin", true, false); },
       "Copied file path"},
      {"a later failure text", "Ready",
       [] { return NodeEvent(NodeEvent::StatusText{"Ready failed: no"}); }, "Ready"},
  };
  for (const auto& c : cases) {
    StateFixture f;
    f.state->status_text = c.before;
    f.pump(c.event());
    EXPECT_EQ(f.state->status_text, c.after) << c.what;
  }
}

// The stored records come oldest first at start: with nothing chosen, Downloads shows the
// newest, and a file that arrives later is the newest then.
TEST(PumpDirectEvents, AfterARestartDownloadsShowsTheNewestRecord) {
  StateFixture f;
  for (std::uint8_t id = 1; id <= 3; ++id) {
    storage::FileTransferEvent t;
    t.transfer_id = filled(id);
    t.timestamp = 100 * id;
    t.details.file_name = "file" + std::to_string(id);
    t.restored = true;
    // Queued with send and taken in by the single pump below, so the three records arrive in one
    // pass.
    f.send(NodeEvent(t));
  }
  f.state->pump_node_events();
  // Nothing is chosen by the arrivals. chosen_transfer falls back to the newest record, so the
  // view keeps following new files, as the fourth one shows.
  EXPECT_FALSE(f.state->selected_transfer);
  ASSERT_TRUE(screens::chosen_transfer(*f.state));
  EXPECT_EQ(screens::chosen_transfer(*f.state)->transfer_id, filled(3));
  storage::FileTransferEvent live;
  live.transfer_id = filled(4);
  live.timestamp = 400;
  live.details.file_name = "file4";
  f.pump(NodeEvent(live));
  EXPECT_EQ(screens::chosen_transfer(*f.state)->transfer_id, filled(4));
}

TEST(PumpDirectEvents, AttachmentDownloadedScrolls) {
  StateFixture f;
  f.state->scroll_messages_to_bottom = false;
  f.pump(NodeEvent(NodeEvent::AttachmentDownloaded{}));
  EXPECT_TRUE(f.state->scroll_messages_to_bottom);
}

}  // namespace
}  // namespace vovere::gui::testing
