// The conversation: the view choice, the message rows and menu, the list's requests with the
// edit and delete checks, the composer's send with a second node that opens the messages, the
// direct composer, Downloads and the welcome screen.
#include <gtest/gtest.h>

#include "app/node.hpp"
#include "gui/screens/chat_view.hpp"
#include "gui/screens/composer.hpp"
#include "gui/screens/direct_view.hpp"
#include "gui/screens/downloads.hpp"
#include "gui/screens/message_list.hpp"
#include "gui/screens/welcome.hpp"
#include "peer/message_updates.hpp"
#include "state_support.hpp"
#include "support/temp_dir.hpp"
#include "window_harness.hpp"

namespace vovere::gui {
namespace {

using hub_rules::ChannelType;
using testing::filled;
using testing::StateFixture;

// The two ids travel together because the list requests and the composer take both; open_channel
// fills them from what the node returned.
struct Channel {
  HubId hub{};
  ChannelId channel{};
};

// Makes a hub with one text channel straight at the node, then brings the state up to it and
// selects the channel. The name is passed to the node only, so tests identify the hub by the
// returned id. It checks with EXPECT because gtest's ASSERT needs a function that returns void.
Channel open_channel(StateFixture& f, std::string_view name = "Team") {
  auto hub = f.node->create_hub(name);
  EXPECT_TRUE(hub);
  auto made = f.node->create_channel(*hub, "general", ChannelType::Text);
  EXPECT_TRUE(made);
  // The hub was made behind the state's back, so its lists are refreshed before the selection,
  // which would otherwise look for a hub they do not hold yet.
  f.state->refresh_hub_lists();
  f.state->select_channel(*hub, made->first, false);
  // Drops whatever the setup posted, so that a test's command counts start at zero.
  f.clear_commands();
  return {*hub, made->first};
}

// The id is one repeated byte, which makes its hex easy to predict: message(1, ...) has an id that
// starts 010101. The sender stays unset, which the edit and delete checks treat as unknown, so
// tests that need an own or a foreign message set it afterwards.
CachedMessage message(std::uint8_t id, std::string author, std::string text,
                      std::uint64_t time = 1000) {
  CachedMessage m;
  m.author = std::move(author);
  m.text = std::move(text);
  m.time = time;
  m.message_id = filled(id);
  return m;
}

TEST(CentralView, TheTabAndTheSelectionChooseTheView) {
  StateFixture f;
  using screens::CentralView;
  EXPECT_EQ(screens::choose_central_view(*f.state), CentralView::Welcome);
  const Channel c = open_channel(f);
  EXPECT_EQ(screens::choose_central_view(*f.state), CentralView::Channel);
  // Clearing the channel leaves the hub selected, so this shows that a hub alone is not enough for
  // the channel view.
  f.state->selected_channel.reset();  // a hub without a channel
  EXPECT_EQ(screens::choose_central_view(*f.state), CentralView::Welcome);
  f.state->selected_channel = 7;  // stale
  EXPECT_EQ(screens::choose_central_view(*f.state), CentralView::Welcome);
  struct Case {
    SidebarTab tab;
    // Changes the state after the tab is set. The tabs come in pairs, first with nothing chosen
    // and then with the one thing that switches from the placeholder or empty view to the full
    // one.
    std::function<void(GuiState&)> set;
    CentralView view;
  } cases[] = {
      {SidebarTab::Messages, [](GuiState&) {}, CentralView::DirectPlaceholder},
      {SidebarTab::Messages, [](GuiState& s) { s.selected_direct_peer = filled(3); },
       CentralView::Direct},
      {SidebarTab::Calls, [](GuiState&) {}, CentralView::CallsPlaceholder},
      {SidebarTab::Calls, [](GuiState& s) { s.direct_call_peer = filled(3); }, CentralView::Calls},
      {SidebarTab::Downloads, [](GuiState&) {}, CentralView::DownloadsEmpty},
      {SidebarTab::Downloads, [](GuiState& s) { s.file_transfers.emplace_back(); },
       CentralView::Downloads},
  };
  for (const auto& k : cases) {
    // A fresh state per case keeps a peer or transfer set by one case from deciding the view of
    // the next.
    StateFixture g;
    g.state->sidebar_tab = k.tab;
    k.set(*g.state);
    EXPECT_EQ(screens::choose_central_view(*g.state), k.view) << static_cast<int>(k.tab);
  }
  (void)c;
}

TEST(MessageRows, FlagsAndSummaries) {
  StateFixture f;
  screens::MessageListContext ctx;
  // Pins are not part of the message: the row learns of them from the context, so only the row
  // whose id is listed here, that of message 2, may come out pinned.
  ctx.pinned = {filled(2)};
  struct Case {
    CachedMessage m;
    std::string text;
    bool muted;
    std::string reactions;
    std::string seen_by;
    bool pinned;
  };
  CachedMessage edited = message(1, "Ann", "hello");
  edited.edited = true;
  CachedMessage pinned = message(2, "Ann", "pinned one");
  CachedMessage deleted = message(3, "Ann", "[deleted]");
  deleted.deleted = true;
  // The names are given out of order on purpose: the row has to sort them, so "zed", "amy" reads
  // "seen by amy, zed". A deleted message keeps this line although its text is muted.
  deleted.receipts = {"zed", "amy"};
  CachedMessage reacted = message(4, "Ann", "x");
  // The heart is stored with a trailing variation selector, three bytes that the row's summary
  // leaves out. With counts 2 and 1 the summary is the heart, " 2", two spaces, then the thumb and
  // " 1".
  reacted.reactions = {{"\xE2\x9D\xA4\xEF\xB8\x8F", 2}, {"\xF0\x9F\x91\x8D", 1}};
  reacted.receipts = {"zed", "amy"};
  const Case cases[] = {
      {edited, "hello (edited)", false, "", "", false},
      {pinned, "pinned one", false, "", "", true},
      {deleted, "[deleted]", true, "", "seen by amy, zed", false},
      {reacted, "x", false, "\xE2\x9D\xA4 2  \xF0\x9F\x91\x8D 1", "seen by amy, zed", false},
  };
  for (const auto& c : cases) {
    const auto row = screens::message_row_model(c.m, ctx, *f.state);
    EXPECT_EQ(row.text, c.text);
    EXPECT_EQ(row.text_muted, c.muted);
    EXPECT_EQ(row.reactions, c.reactions);
    EXPECT_EQ(row.seen_by, c.seen_by);
    EXPECT_EQ(row.pinned, c.pinned);
    // The prefix is the first six hex digits, three bytes of the id: message 1 gives "#010101".
    EXPECT_EQ(row.id_prefix, "#" + core::to_hex(*c.m.message_id).substr(0, 6));
  }
  CachedMessage notice;
  notice.author = "system";
  notice.text = "Pinned abcdef";
  notice.is_system = true;
  // A system notice has no message id, and its text goes to notice_text instead of the row's
  // normal text. Only both ends are compared, which leaves the time between the brackets free.
  notice.time = f.clocks->system_ms();
  const auto row = screens::message_row_model(notice, ctx, *f.state);
  EXPECT_TRUE(row.notice);
  EXPECT_TRUE(row.notice_text.starts_with("  ["));
  EXPECT_TRUE(row.notice_text.ends_with("] -- Pinned abcdef --"));
}

// A mark counts while it is younger than eight seconds: 7900 ms still shows, exactly 8 s does not.
// The expired peer is handed back in the stale list, so the caller learns which mark has run out.
TEST(MessageRows, TypingMarksLastUnder8Seconds) {
  const Instant now = Instant(std::chrono::seconds(1000));
  core::KeyedMap<PeerId, TypingMark> marks;
  marks[filled(1)] = {"Bo", now - std::chrono::milliseconds(7900)};
  // Bo comes first by peer id, yet the expected line starts with Al: the names are sorted, not
  // taken in the order of the marks.
  marks[filled(2)] = {"Al", now - std::chrono::seconds(1)};
  marks[filled(3)] = {"Cy", now - std::chrono::seconds(8)};
  std::vector<PeerId> stale;
  EXPECT_EQ(screens::typing_line(&marks, now, stale), "Al, Bo typing...");
  EXPECT_EQ(stale, std::vector<PeerId>{filled(3)});
  stale.clear();
  // A channel in which nobody has typed may have no map at all; null gives an empty line, which is
  // the same as no marks.
  EXPECT_EQ(screens::typing_line(nullptr, now, stale), "");
}

TEST(MessageMenu, EntriesAndTheirOrder) {
  auto texts = [](const std::vector<screens::MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      out.push_back(e.kind == screens::MenuEntry::Kind::Separator  ? "---"
                    : e.kind == screens::MenuEntry::Kind::EmojiRow ? "emoji"
                                                                   : e.text);
    }
    return out;
  };
  CachedMessage plain = message(1, "Ann", "hi");
  CachedMessage reacted = plain;
  // The thumb is listed before the heart here, while the expected menu has the heart's Remove
  // entry first. The group and the separator after it appear only when there are reactions: the
  // plain message goes from the emoji row straight to Pin.
  reacted.reactions = {{"\xF0\x9F\x91\x8D", 1}, {"\xE2\x9D\xA4\xEF\xB8\x8F", 3}};
  struct Case {
    CachedMessage m;
    bool pinned;
    std::vector<std::string> entries;
  } cases[] = {
      {plain,
       false,
       {"Edit", "Delete", "---", "React", "emoji", "---", "Pin", "Copy ID", "Copy Link"}},
      {reacted,
       false,
       {"Edit", "Delete", "---", "React", "emoji", "---", "Remove \xE2\x9D\xA4",
        "Remove \xF0\x9F\x91\x8D", "---", "Pin", "Copy ID", "Copy Link"}},
      {plain,
       true,
       {"Edit", "Delete", "---", "React", "emoji", "---", "Unpin", "Copy ID", "Copy Link"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(screens::message_menu_entries(c.m, c.pinned)), c.entries);
  // The heart's entry carries the stored text with its selector.
  const auto entries = screens::message_menu_entries(reacted, false);
  // Index 6 is the first Remove entry, after Edit, Delete, a separator, React, the emoji row and
  // another separator. The label drops the selector, but the value keeps the stored bytes, so that
  // the request names the reaction exactly as the message holds it.
  EXPECT_EQ(entries[6].value, "\xE2\x9D\xA4\xEF\xB8\x8F");
  EXPECT_EQ(screens::emoji_display(screens::REACTION_EMOJI[1]), "\xE2\x9D\xA4");
}

TEST(MessageMenu, CopyLinkNamesHubChannelAndMessage) {
  HubId hub;
  ChannelId channel;
  MessageId id;
  // The three ids cover 00 to 1f, 20 to 3f and 40 to 5f. No byte occurs twice, so swapped ids, a
  // reversed byte order or a shortened id would each change the expected link.
  for (int i = 0; i < 32; ++i) {
    hub[i] = static_cast<std::uint8_t>(i);
    channel[i] = static_cast<std::uint8_t>(0x20 + i);
    id[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  EXPECT_EQ(screens::message_link(hub, channel, id),
            "vovere://message/000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f/"
            "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f/"
            "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
}

TEST(ListRequests, LoadOlderAsksFromTheOldestCachedTime) {
  StateFixture f;
  const Channel c = open_channel(f);
  screens::MessageListRequests r;
  r.load_older = true;
  // Nothing is cached yet, so this request has no starting point and its page goes out with an
  // empty before.
  screens::run_message_list_requests(*f.state, c.hub, c.channel, r);
  // The older message comes second in the list, so the request has to go by time: 1500 with id 6
  // is expected, not the first entry's 2000.
  f.state->insert_cached_message(
      c.hub, c.channel, {message(5, "Ann", "b", 2000), message(6, "Ann", "a", 1500)}, false);
  screens::run_message_list_requests(*f.state, c.hub, c.channel, r);
  const auto pages = f.commands_of<SupervisorCommand::LoadChannelHistoryPage>();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].before, std::nullopt);
  EXPECT_FALSE(pages[0].reset);
  EXPECT_EQ(pages[0].limit, 50u);
  // Time and id go out together, because the time alone could not tell apart messages of the same
  // millisecond.
  EXPECT_EQ(pages[1].before, 1500u);
  EXPECT_EQ(pages[1].before_id, filled(6));
  // Within one millisecond the lowest id is the oldest, as the archive orders them.
  f.state->insert_cached_message(
      c.hub, c.channel, {message(9, "Ann", "c", 1000), message(8, "Ann", "d", 1000)}, false);
  screens::run_message_list_requests(*f.state, c.hub, c.channel, r);
  const auto more = f.commands_of<SupervisorCommand::LoadChannelHistoryPage>();
  // Reading the commands does not remove them: the two earlier pages are still counted, and the
  // new one is at index 2.
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[2].before, 1000u);
  EXPECT_EQ(more[2].before_id, filled(8));
}

// Saving ends the edit in each case, with the editor closed and its text emptied; only the posting
// depends on what is left after trimming. The third case has em spaces around the x, so trimming
// has to know Unicode spaces and not just ASCII ones.
TEST(ListRequests, SaveEditTrimsAndABlankEndsTheEditWithoutSending) {
  struct Case {
    std::string typed;
    std::optional<std::string> sent;
  } cases[] = {
      {"  new text \t", "new text"}, {"   ", std::nullopt}, {"\xE2\x80\x83x\xE2\x80\x83", "x"}};
  for (const auto& k : cases) {
    StateFixture f;
    const Channel c = open_channel(f);
    CachedMessage own = message(7, "me", "old");
    // Only own messages can be edited, so without the local sender the save would not stand for a
    // permitted edit.
    own.sender = f.local();
    f.state->insert_cached_message(c.hub, c.channel, {own}, false);
    f.state->editing_message = filled(7);
    f.state->edit_text = k.typed;
    screens::MessageListRequests r;
    r.save_edit = filled(7);
    screens::run_message_list_requests(*f.state, c.hub, c.channel, r);
    const auto edits = f.commands_of<SupervisorCommand::EditMessage>();
    EXPECT_EQ(edits.size(), k.sent ? 1u : 0u);
    if (k.sent && !edits.empty()) {
      EXPECT_EQ(edits[0].text, *k.sent);
    }
    EXPECT_EQ(f.state->editing_message, std::nullopt);
    EXPECT_TRUE(f.state->edit_text.empty());
  }
}

TEST(ListRequests, UpdatesThatCannotTakeEffectAreRefusedBeforeAnythingChanges) {
  // Unknown leaves the sender unset, as in a cached message whose sender was not recorded. It is
  // treated like another's message for editing.
  enum Who { Own, Other, Unknown };
  struct Case {
    const char* name;
    Who who;
    bool deleted;
    bool manager;  // the local identity holds manage_messages
    std::function<void(screens::MessageListRequests&)> ask;
    // Empty means that the request is accepted; otherwise it is the exact status text the refusal
    // leaves.
    std::optional<std::string> refusal;
  } cases[] = {
      {"edit own", Own, false, false,
       [](auto& r) { r.begin_edit = std::make_pair(filled(9), std::string("t")); }, std::nullopt},
      {"edit other", Other, false, true,
       [](auto& r) { r.begin_edit = std::make_pair(filled(9), std::string("t")); },
       "Only your own messages can be edited"},
      {"edit unknown sender", Unknown, false, true,
       [](auto& r) { r.begin_edit = std::make_pair(filled(9), std::string("t")); },
       "Only your own messages can be edited"},
      {"edit deleted own", Own, true, false,
       [](auto& r) { r.begin_edit = std::make_pair(filled(9), std::string("t")); },
       "Deleted messages cannot be edited"},
      {"delete own", Own, false, false, [](auto& r) { r.delete_message = filled(9); },
       std::nullopt},
      {"delete other as owner", Other, false, true, [](auto& r) { r.delete_message = filled(9); },
       std::nullopt},
      {"react deleted", Other, true, true,
       [](auto& r) { r.react = std::make_pair(filled(9), std::string("x")); },
       "Deleted messages take no reactions"},
      {"unreact deleted", Own, true, true,
       [](auto& r) { r.remove_reaction = std::make_pair(filled(9), std::string("x")); },
       "Deleted messages take no reactions"},
  };
  for (const auto& k : cases) {
    StateFixture f;
    const Channel c = open_channel(f);  // the local identity owns the hub: it manages messages
    CachedMessage m = message(9, "someone", k.deleted ? "[deleted]" : "text");
    m.deleted = k.deleted;
    if (k.who == Own) m.sender = f.local();
    if (k.who == Other) m.sender = filled(0x55);
    f.state->insert_cached_message(c.hub, c.channel, {m}, false);
    // A copy and not the returned pointer, so that the comparison below sees a change made in
    // place.
    const CachedMessage before = *f.state->find_cached_message(c.hub, c.channel, filled(9));
    screens::MessageListRequests r;
    k.ask(r);
    screens::run_message_list_requests(*f.state, c.hub, c.channel, r);
    // A refusal must leave no trace but the status text: the cached message is equal to its copy,
    // nothing is posted and no editor opens. Checking after a local change would leave this cache
    // out of step with the other members.
    if (k.refusal) {
      EXPECT_EQ(f.state->status_text, *k.refusal) << k.name;
      EXPECT_EQ(*f.state->find_cached_message(c.hub, c.channel, filled(9)), before) << k.name;
      EXPECT_TRUE(f.commands().empty()) << k.name;
      EXPECT_EQ(f.state->editing_message, std::nullopt) << k.name;
    } else {
      // The find returns 0 only if the text begins with "Only", so this asks that an accepted
      // request did not end in the own-messages refusal.
      EXPECT_NE(f.state->status_text.find("Only"), 0u) << k.name;
    }
  }
}

TEST(ListRequests, DeletingAnothersMessageNeedsThePermission) {
  // A member of another's hub, without manage_messages.
  StateFixture owner(256, 256, 1);
  // The last argument differs, which gives the two fixtures different identities; with the same
  // one the message would count as the member's own and the permission would not matter.
  StateFixture member(256, 256, 2);
  // The hub is made at the owner's node alone. The member's node holds no role for it, so the
  // permission lookup answers no, and the message reaches the member's cache only through the
  // insert below.
  const Channel c = open_channel(owner);
  EXPECT_FALSE(peer::holds_manage_messages(*member.node, c.hub, c.channel, member.local()));
  CachedMessage m = message(9, "Ann", "text");
  m.sender = owner.local();
  member.state->insert_cached_message(c.hub, c.channel, {m}, false);
  screens::MessageListRequests r;
  r.delete_message = filled(9);
  screens::run_message_list_requests(*member.state, c.hub, c.channel, r);
  EXPECT_EQ(member.state->status_text,
            "Deleting another member's message needs the manage_messages permission");
  // The delete has to be refused before the cached copy is marked, or the member would see a
  // deletion that nobody else does.
  EXPECT_FALSE(member.state->find_cached_message(c.hub, c.channel, filled(9))->deleted);
  EXPECT_TRUE(member.commands().empty());
}

TEST(ListRequests, CopiesGoToTheClipboardAndTheJumpHighlightLastsTwoSeconds) {
  StateFixture f;
  const Channel c = open_channel(f);
  vovere::testing::FakeClipboard clipboard;
  // The toolkit state is global and keeps a bare pointer to this local object. It is set back to
  // null below, and only EXPECT checks stand in between, so a failed check cannot leave the test
  // with the pointer still set.
  ui::ui().clipboard = &clipboard;
  screens::MessageListRequests r;
  r.copy_text = "vovere://message/x";
  screens::run_message_list_requests(*f.state, c.hub, c.channel, r);
  EXPECT_EQ(clipboard.text, "vovere://message/x");
  EXPECT_EQ(f.state->status_text, "Copied message reference");
  ui::ui().clipboard = nullptr;
  f.state->jump_to_message = filled(4);
  screens::MessageListRequests reached;
  // Tells the state that the list has arrived at the target. The pending jump is then cleared, so
  // it does not scroll again, and its id moves to the highlight.
  reached.jump_reached = true;
  screens::run_message_list_requests(*f.state, c.hub, c.channel, reached);
  EXPECT_EQ(f.state->jump_to_message, std::nullopt);
  ASSERT_TRUE(f.state->jump_highlight);
  EXPECT_EQ(f.state->jump_highlight->message, filled(4));
  // The fake clock stands still between the request and this line, so the difference is exactly
  // two seconds.
  EXPECT_EQ(f.state->jump_highlight->until - f.clocks->monotonic(), std::chrono::seconds(2));
}

// ---- the composer ----

TEST(Composer, BlankStaysAndASlashCommandRunsTrimmed) {
  StateFixture f;
  const Channel c = open_channel(f);
  // Blank text is neither sent nor cleared, but the composer still asks for the focus, which is
  // set to false first to make that visible.
  f.state->composer_text = "   ";
  f.state->focus_composer = false;
  screens::submit_composer(*f.state, c.hub, c.channel);
  EXPECT_EQ(f.state->composer_text, "   ");
  EXPECT_TRUE(f.state->focus_composer);
  EXPECT_TRUE(f.commands().empty());
  // The leading spaces do not hide the slash. The status names just the command word, without
  // "arg", and the field is emptied although the command is unknown.
  f.state->composer_text = "  /nosuch arg  ";
  screens::submit_composer(*f.state, c.hub, c.channel);
  EXPECT_TRUE(f.state->composer_text.empty());
  EXPECT_EQ(f.state->status_text, "Unknown command: /nosuch");
  EXPECT_TRUE(f.commands_of<SupervisorCommand::SendChannelMessage>().empty());
}

TEST(Composer, TwoSendsCarryConsecutiveCountersAndASecondNodeOpensBoth) {
  StateFixture f;
  const Channel c = open_channel(f);
  for (const char* text : {"first", "second"}) {
    f.state->composer_text = text;
    screens::submit_composer(*f.state, c.hub, c.channel);
    EXPECT_TRUE(f.state->composer_text.empty());
    EXPECT_TRUE(f.state->scroll_messages_to_bottom);
  }
  const auto sent = f.commands_of<SupervisorCommand::SendChannelMessage>();
  ASSERT_EQ(sent.size(), 2u);
  // Each send takes the next counter, so two messages never share one even if their text is the
  // same.
  EXPECT_EQ(sent[1].message.counter, sent[0].message.counter + 1);
  EXPECT_NE(sent[0].message.message_id, sent[1].message.message_id);
  // The own copies, in the cache with the sender.
  const auto& cached = f.state->message_cache.at(ChannelKey{c.hub, c.channel});
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[0].sender, f.local());
  EXPECT_EQ(cached[0].author, f.state->own_short_id);
  // Another node with the hub's secret verifies and opens them.
  vovere::testing::TempDir other_dir;
  app::Node other(other_dir.path, testing::keys_from(2),
                  [] { return std::uint64_t{1'700'000'000'000ULL}; });
  auto secret = f.node->hub_secret(c.hub);
  ASSERT_TRUE(secret);
  // The secret has to be set before the first open, since the second node never joined the hub and
  // has no other way to the key.
  ASSERT_TRUE(other.set_hub_secret(c.hub, *secret));
  const char* texts[] = {"first", "second"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& m = sent[i].message;
    // Built purely from the posted command, so the test proves that the command carries all a
    // receiver needs besides the hub's secret.
    app::ChannelMessageFields fields{m.hub_id,  m.channel_id, m.message_id, m.sender,
                                     m.counter, m.ciphertext, m.signature};
    auto plain = other.open_channel_message(fields);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), texts[i]);
  }
}

TEST(Composer, AMissingSecretKeepsTheTextAndPostsNothing) {
  StateFixture f;
  open_channel(f);
  // The state has a working hub, but the call names another. The failure therefore follows the ids
  // passed in and not the selection.
  const HubId unknown = filled(0x77);
  f.state->composer_text = "kept";
  screens::submit_composer(*f.state, unknown, filled(0x78));
  EXPECT_EQ(f.state->status_text,
            "Encrypt error: missing hub secret for " + core::to_hex(unknown) +
                "; rejoin the hub with a fresh invite to restore secure messaging");
  // The field is emptied only once the message has been encrypted, so a failed send loses none of
  // the user's text.
  EXPECT_EQ(f.state->composer_text, "kept");
  EXPECT_TRUE(f.commands_of<SupervisorCommand::SendChannelMessage>().empty());
  EXPECT_TRUE(f.state->focus_composer);
}

TEST(Composer, AMessageTheNodeDidNotTakeIsMarkedAndRetrySendsTheSameBytes) {
  struct Case {
    const char* name;
    bool close;
    std::string text;
  } cases[] = {{"closed", true, "Message not sent: the node has stopped"},
               {"backlog full", false, "Message not sent: the node is busy"}};
  for (const auto& k : cases) {
    // A command queue with a single slot, so that one command is enough to fill it.
    StateFixture f(1);
    const Channel c = open_channel(f);
    if (k.close) {
      // Dropping the receiving end is how the state sees a node that has stopped.
      f.commands_rx.reset();
    } else {
      f.state->post(SupervisorCommand(
          SupervisorCommand::SendTyping{true, c.hub, c.channel}));  // fills the slot
      // With the slot taken, further posts go to the backlog. Filling it to its limit leaves the
      // composer's message no place in either, which gives the busy text instead of the stopped
      // one.
      for (std::size_t i = 0; i < GuiState::kBacklogLimit; ++i) {
        f.state->post(SupervisorCommand(SupervisorCommand::SendTyping{true, c.hub, c.channel}));
      }
    }
    f.state->composer_text = "hello";
    screens::submit_composer(*f.state, c.hub, c.channel);
    EXPECT_EQ(f.state->status_text, k.text) << k.name;
    ASSERT_EQ(f.state->unsent_channel_messages.size(), 1u) << k.name;
    // The composer picks the id itself, so the test reads it from the one unsent entry. The
    // command is copied too, because a successful retry removes that entry.
    const MessageId id = f.state->unsent_channel_messages.begin()->first;
    const SupervisorCommand kept = f.state->unsent_channel_messages.begin()->second;
    // The row says so.
    screens::MessageListContext ctx;
    const auto row = screens::message_row_model(*f.state->find_cached_message(c.hub, c.channel, id),
                                                ctx, *f.state);
    EXPECT_TRUE(row.unsent) << k.name;
    // With the receiver gone there is no queue a retry could reach, so the closed case ends at the
    // mark.
    if (k.close) continue;
    // Room again: Retry posts the very same command, and the mark goes.
    f.clear_commands();
    f.state->flush_backlog();
    // The single slot takes one command at a time, so emptying the queue and flushing alternate
    // until the backlog has drained.
    while (f.state->backlog_size() > 0) {
      f.clear_commands();
      f.state->flush_backlog();
    }
    // The last flush may have left a typing command in the slot; it has to go, or the retry would
    // wait in the backlog instead of reaching the queue.
    f.clear_commands();
    screens::MessageListRequests r;
    r.retry = id;
    screens::run_message_list_requests(*f.state, c.hub, c.channel, r);
    EXPECT_TRUE(f.state->unsent_channel_messages.empty());
    const auto sent = f.commands_of<SupervisorCommand::SendChannelMessage>();
    ASSERT_EQ(sent.size(), 1u);
    // The whole message is compared. Encrypting the text again would take a new counter, so
    // equality shows that the kept command was posted as it was.
    EXPECT_EQ(sent[0].message, kept.get_if<SupervisorCommand::SendChannelMessage>()->message);
  }
}

// ---- direct messages ----

TEST(DirectComposer, SlashTextIsSentAndADroppedPostKeepsTheDraft) {
  StateFixture f;
  // Direct messages have no slash commands: the text is only trimmed and sent as "/x".
  f.state->dm_draft = " /x ";
  screens::submit_dm_draft(*f.state, filled(3));
  const auto sent = f.commands_of<SupervisorCommand::SendDirectMessage>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "/x");
  EXPECT_TRUE(f.state->dm_draft.empty());
  f.state->dm_draft = "   ";
  // Unlike the channel's composer, a blank direct draft does not ask for the focus.
  f.state->focus_composer = false;
  screens::submit_dm_draft(*f.state, filled(3));
  EXPECT_EQ(f.state->dm_draft, "   ");
  EXPECT_FALSE(f.state->focus_composer);
  f.commands_rx.reset();
  f.state->dm_draft = "kept";
  screens::submit_dm_draft(*f.state, filled(3));
  EXPECT_EQ(f.state->dm_draft, "kept");
  EXPECT_EQ(f.state->status_text, "Message not sent: the node has stopped");
  const auto header = screens::direct_header_model(*f.state, filled(3));
  EXPECT_EQ(header.presence, std::nullopt);  // no record, no word
  // The peer's full hex is part of the field's id, so the toolkit keeps separate editing state for
  // each conversation.
  EXPECT_EQ(header.field_id, "##dm_input_" + core::to_hex(filled(3)));
}

// ---- Downloads ----

storage::FileTransferEvent transfer(std::uint8_t id, std::uint64_t time, std::uint64_t size,
                                    bool outgoing, const HubId& hub = filled(0xA0)) {
  storage::FileTransferEvent t;
  t.transfer_id = filled(id);
  t.timestamp = time;
  // The default hub is one that the fixture's node does not have, so the places in the model fall
  // back to id prefixes.
  t.details.hub_id = hub;
  t.details.channel_id = filled(0xB0);
  t.details.sender = filled(0xC0);
  t.details.file_name = "file" + std::to_string(id);
  t.details.size = size;
  t.details.path = "/tmp/file" + std::to_string(id);
  t.details.outgoing = outgoing;
  return t;
}

TEST(Downloads, TheChoiceSizesAndPlaces) {
  // The unit changes only above 1,048,576 bytes: that size still reads 1024.0 KB, and one byte
  // more reads 1.0 MB. 500 bytes are 0.49 KB, rounded to 0.5.
  struct Size {
    std::uint64_t bytes;
    std::string text;
  } sizes[] = {{500, "0.5 KB"}, {1'048'576, "1024.0 KB"}, {1'048'577, "1.0 MB"}};
  for (const auto& s : sizes) EXPECT_EQ(screens::transfer_size_text(s.bytes), s.text);

  StateFixture f;
  f.state->file_transfers = {transfer(1, 500, 10, false), transfer(2, 900, 10, true),
                             transfer(3, 900, 10, false)};
  // The newest, the later of two equal times.
  EXPECT_EQ(screens::chosen_transfer(*f.state)->transfer_id, filled(3));
  f.state->selected_transfer = filled(1);
  EXPECT_EQ(screens::chosen_transfer(*f.state)->transfer_id, filled(1));
  f.state->selected_transfer = filled(9);  // gone: the newest, and the selection stays
  EXPECT_EQ(screens::chosen_transfer(*f.state)->transfer_id, filled(3));
  EXPECT_EQ(f.state->selected_transfer, filled(9));
  // The selection still names the missing transfer 9, so the model describes the fallback,
  // transfer 3, which was received.
  const auto model = screens::downloads_model(*f.state);
  // A hub that was left: the two 8-digit prefixes.
  EXPECT_EQ(model.origin, "Received from c0c0c0c0 in a0a0a0a0:b0b0b0b0");
  ASSERT_EQ(model.history.size(), 3u);
  // The history sorts by time, newest first, so 2 and 3 at 900 come before 1 at 500. For equal
  // times the list keeps 2 first, while the default choice above takes 3.
  EXPECT_EQ(model.history[0].transfer_id, filled(2));  // equal times keep their order
  EXPECT_EQ(model.history[1].transfer_id, filled(3));
  EXPECT_EQ(model.history[2].transfer_id, filled(1));
  EXPECT_NE(model.history[0].text.find("  sent\n/tmp/file2"), std::string::npos);
  f.state->selected_transfer = filled(2);
  // The 15 characters compared end just before the place, so this checks only the direction and
  // that the own side is called You.
  EXPECT_EQ(screens::downloads_model(*f.state).origin.substr(0, 15), "Sent by You in ");
}

// ---- welcome ----

TEST(Welcome, TheNewestTenNoticesNewestFirst) {
  StateFixture f;
  EXPECT_TRUE(screens::welcome_model(*f.state).activity.empty());
  // Twelve notices numbered 0 to 11 are two more than the view shows: 11 comes first, 2 comes
  // last, and 0 and 1 drop out.
  for (int i = 0; i < 12; ++i) f.state->push_activity_notice("notice " + std::to_string(i));
  const auto model = screens::welcome_model(*f.state);
  ASSERT_EQ(model.activity.size(), 10u);
  EXPECT_TRUE(model.activity.front().ends_with("] notice 11"));
  EXPECT_TRUE(model.activity.back().ends_with("] notice 2"));
  // Both requests in one call, so that handling the first cannot swallow the second.
  screens::run_welcome_requests(*f.state, {true, true});
  EXPECT_TRUE(f.state->show_create_hub);
  EXPECT_TRUE(f.state->show_join_with_code);
}

}  // namespace
}  // namespace vovere::gui
