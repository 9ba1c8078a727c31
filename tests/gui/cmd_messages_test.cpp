// Message actions: cache first then the command, the prefix forms, pins decided by the hub
// rules, and the check that refuses edits and deletes that could not take effect.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_support.hpp"

namespace vovere::gui::testing {
namespace {

// Exercises edit, delete, react and pin through direct calls and typed slash lines, then checks
// the cached copy, the status line and the commands waiting for the node. A test seeds the cache
// with messages built here, runs the action and reads the cache again. The fixture's local user
// made the hub, while the member tests need two users, one to make the hub and one to join it.
// Recorded commands pile up, so they are cleared where a count must start at zero.
CachedMessage message(const MessageId& id, std::uint64_t time, std::optional<PeerId> sender,
                      std::string text = "hello") {
  CachedMessage m;
  m.author = "someone";
  m.text = std::move(text);
  m.time = time;
  m.message_id = id;
  m.sender = sender;
  return m;
}

// The lead bytes overwrite the front of a filled id, so {0xab, 0x01} with 0x10 reads ab011010...
// in hex. There is no bounds check: the lead must not be longer than the id.
MessageId id_with(std::initializer_list<std::uint8_t> lead, std::uint8_t rest) {
  MessageId id;
  id.fill(rest);
  std::size_t i = 0;
  for (auto b : lead) id[i++] = b;
  return id;
}

class OwnChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = f.make_hub("Team");
    channel = f.selected_channel_id();
    // Commands posted while the hub was made would otherwise count in the tests' exact totals.
    f.clear_commands();
  }
  // Gives null for an id that is not cached, and the tests dereference without looking, so insert
  // the message first. They look it up again for each check instead of holding the pointer across
  // an action.
  const CachedMessage* cached(const MessageId& id) {
    return f.state->find_cached_message(hub, channel, id);
  }
  Cmd f;
  core::HubId hub{};
  ChannelId channel{};
};

TEST_F(OwnChannel, EditsOfUncachedMessagesAreStillPostedAndDeletesRepeat) {
  const MessageId absent = filled(0x0a);
  // With no cached copy there is no sender to check against, so the edit still goes to the node.
  EXPECT_EQ(edit_message(*f.state, hub, channel, absent, "new"), ActionResult::Accepted);
  EXPECT_EQ(f.status(), "Edited 0a0a0a");
  const auto edits = f.commands_of<SupervisorCommand::EditMessage>();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].text, "new");
  EXPECT_EQ(edits[0].message_id, absent);

  const MessageId own = filled(0x0b);
  f.state->insert_cached_message(hub, channel, {message(own, 10, f.local())}, false);
  EXPECT_EQ(delete_message(*f.state, hub, channel, own), ActionResult::Accepted);
  EXPECT_EQ(cached(own)->text, "[deleted]");
  EXPECT_TRUE(cached(own)->deleted);
  // A deleted message may be deleted again, and each call posts its own command; edits and
  // reactions on one are refused.
  EXPECT_EQ(delete_message(*f.state, hub, channel, own), ActionResult::Accepted);
  EXPECT_EQ(f.commands_of<SupervisorCommand::DeleteMessage>().size(), 2u);
  EXPECT_EQ(f.status(), "Deleted 0b0b0b");

  const MessageId other = filled(0x0c);
  f.state->insert_cached_message(hub, channel, {message(other, 11, filled(0x99))}, false);
  EXPECT_EQ(react_to_message(*f.state, hub, channel, other, "+1"), ActionResult::Accepted);
  EXPECT_EQ(react_to_message(*f.state, hub, channel, other, "+1"), ActionResult::Accepted);
  // The count goes up per call, even for the same user, so two calls give 2 and one removal leaves
  // 1.
  EXPECT_EQ(cached(other)->reactions.at("+1"), 2u);
  EXPECT_EQ(remove_reaction(*f.state, hub, channel, other, "+1"), ActionResult::Accepted);
  EXPECT_EQ(cached(other)->reactions.at("+1"), 1u);
  EXPECT_EQ(f.commands_of<SupervisorCommand::AddReaction>().size(), 2u);
  EXPECT_EQ(f.commands_of<SupervisorCommand::RemoveReaction>().size(), 1u);
  EXPECT_EQ(f.status(), "Deleted 0b0b0b");  // reactions leave the status line alone
}

TEST_F(OwnChannel, PrefixFormsTakeTheFirstCachedMatchAndNeverASystemMessage) {
  const MessageId first = id_with({0xab, 0x01}, 0x10);
  const MessageId second = id_with({0xab, 0x02}, 0x20);
  const MessageId third = id_with({0xcd}, 0x30);
  // The list is not in time order, so a search that followed this order would take the second
  // message for "AB" and fail below.
  f.state->insert_cached_message(hub, channel,
                                 {message(second, 20, f.local()), message(first, 10, f.local()),
                                  message(third, 30, f.local())},
                                 false);
  f.state->push_system_message("abcdef");  // a notice in the open channel, without an id

  EXPECT_EQ(f.run("/edit AB changed text"), ActionResult::Accepted);
  EXPECT_EQ(cached(first)->text, "changed text");
  EXPECT_TRUE(cached(first)->edited);
  EXPECT_EQ(cached(second)->text, "hello");
  EXPECT_EQ(f.run("/edit ab02 again"), ActionResult::Accepted);
  EXPECT_EQ(cached(second)->text, "again");
  // An odd number of digits works too: c matches the upper half of the byte 0xcd.
  EXPECT_EQ(f.run("/react c +1"), ActionResult::Accepted);
  EXPECT_EQ(cached(third)->reactions.at("+1"), 1u);
  EXPECT_EQ(f.run("/unreact c +1"), ActionResult::Accepted);
  // Taking away the last reaction removes the key; it does not stay with a count of 0.
  EXPECT_TRUE(cached(third)->reactions.empty());
  EXPECT_EQ(f.run("/delete ab"), ActionResult::Accepted);
  EXPECT_TRUE(cached(first)->deleted);

  // An empty prefix matches any id, and the first message still comes back although it was deleted
  // just above.
  EXPECT_EQ(find_message_by_prefix(*f.state, ""), first);
  // No id starts this way (they begin ab01, ab02 and cd30); only the notice's text does.
  EXPECT_EQ(find_message_by_prefix(*f.state, "ABCDEF"), std::nullopt);
  EXPECT_EQ(f.run("/delete abcdef"), ActionResult::Refused);
  EXPECT_EQ(f.status(), "Message not found in current channel");

  f.state->selected_channel.reset();
  for (const std::string line : {"/edit ab x", "/delete ab", "/react ab x", "/pin ab"}) {
    EXPECT_EQ(f.run(line), ActionResult::Refused);
    EXPECT_EQ(f.status(), "Select a hub and channel first");
  }
}

TEST_F(OwnChannel, PinsAreHubEventsListedInIdOrder) {
  // The high id has the earlier time and is pinned first, so neither time nor pin order could list
  // 11111111 ahead of it.
  const MessageId high = filled(0xee), low = filled(0x11);
  f.state->insert_cached_message(hub, channel,
                                 {message(high, 1, f.local()), message(low, 2, f.local())}, false);
  ASSERT_EQ(f.run("/pin ee"), ActionResult::Accepted);
  EXPECT_EQ(f.status(), "Pinned eeeeee");
  EXPECT_EQ(f.last_notice(), "Pinned eeeeee");
  ASSERT_EQ(pin_message(*f.state, hub, channel, low), ActionResult::Accepted);
  EXPECT_EQ(f.published_kinds(),
            (std::vector{events::EventType::MessagePin, events::EventType::MessagePin}));
  const std::size_t before = f.notice_count();
  f.run("/pins");
  EXPECT_EQ(f.notices_since(before), (std::vector<std::string>{"Pinned messages in #general: 2",
                                                               "  * 11111111", "  * eeeeeeee"}));
  ASSERT_EQ(f.run("/unpin ee"), ActionResult::Accepted);
  EXPECT_EQ(f.status(), "Unpinned eeeeee");
}

TEST(MemberMessages, PinNeedsThePinPermission) {
  Cmd owner;
  Cmd member(256, 256, 2);
  const auto hub = owner.make_hub("Team");
  join_as_member(owner, member, hub);
  const auto channel = member.selected_channel_id();
  const MessageId id = filled(0x42);
  // The message is in the member's own cache, so the lookup succeeds and the refusal has to come
  // from the hub rules.
  member.state->insert_cached_message(hub, channel, {message(id, 1, owner.local())}, false);
  member.clear_commands();
  EXPECT_EQ(member.run("/pin 42"), ActionResult::Refused);
  EXPECT_TRUE(member.status().starts_with("Pin failed: state error: permission denied: "))
      << member.status();
  EXPECT_TRUE(member.commands().empty());
  EXPECT_TRUE(member.node->pinned_messages(hub, channel).empty());
}

TEST(MemberMessages, UpdatesThatCouldNotTakeEffectAreRefusedBeforeAnythingChanges) {
  Cmd owner;
  Cmd member(256, 256, 2);
  const auto hub = owner.make_hub("Team");
  join_as_member(owner, member, hub);
  const auto channel = member.selected_channel_id();
  const MessageId own = filled(0x01), others = filled(0x02), unknown = filled(0x03),
                  deleted = filled(0x04);
  // The deleted message has the member as its sender, so refusing to edit it cannot be put down to
  // ownership. The unknown one has no sender at all, and the check must treat it as someone
  // else's.
  auto fill = [&](Cmd& who) {
    auto gone = message(deleted, 4, member.local(), "[deleted]");
    gone.deleted = true;
    who.state->insert_cached_message(
        hub, channel,
        {message(own, 1, member.local()), message(others, 2, owner.local()),
         message(unknown, 3, std::nullopt), gone},
        true);
  };
  fill(member);
  fill(owner);
  owner.select_hub(hub);

  enum Who { Member, Owner };
  struct Case {
    Who who;
    MessageId id;
    MessageAction action;
    std::string_view refusal;  // empty: goes on
  };
  // The owner's rights reach further for deletes than for edits: the owner may delete the member's
  // message or one without a sender, but not edit the member's. Reactions need no ownership, only
  // a message that is not deleted.
  const Case cases[] = {
      {Member, own, MessageAction::Edit, ""},
      {Member, others, MessageAction::Edit, kEditOthersRefusal},
      {Member, unknown, MessageAction::Edit, kEditOthersRefusal},
      {Member, deleted, MessageAction::Edit, kEditDeletedRefusal},
      {Member, own, MessageAction::Delete, ""},
      {Member, others, MessageAction::Delete, kDeleteOthersRefusal},
      {Member, unknown, MessageAction::Delete, kDeleteOthersRefusal},
      {Owner, own, MessageAction::Delete, ""},  // the owner holds manage_messages
      {Owner, unknown, MessageAction::Delete, ""},
      {Owner, own, MessageAction::Edit, kEditOthersRefusal},
      {Member, others, MessageAction::React, ""},
      {Member, deleted, MessageAction::React, kReactDeletedRefusal},
      {Member, deleted, MessageAction::Unreact, kReactDeletedRefusal},
  };
  for (const auto& c : cases) {
    Cmd& who = c.who == Member ? member : owner;
    // Filled again for each case, before the snapshot is taken, so the comparison below covers
    // just this one action.
    fill(who);
    who.clear_commands();
    who.state->status_text = "Ready";
    // A copy, not the pointer: an action that changed the cache in place would change both sides
    // of the comparison.
    const CachedMessage before = *who.state->find_cached_message(hub, channel, c.id);
    ActionResult result{};
    switch (c.action) {
      case MessageAction::Edit:
        result = edit_message(*who.state, hub, channel, c.id, "changed");
        break;
      case MessageAction::Delete:
        result = delete_message(*who.state, hub, channel, c.id);
        break;
      case MessageAction::React:
        result = react_to_message(*who.state, hub, channel, c.id, "+1");
        break;
      case MessageAction::Unreact:
        result = remove_reaction(*who.state, hub, channel, c.id, "+1");
        break;
    }
    const CachedMessage after = *who.state->find_cached_message(hub, channel, c.id);
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    if (c.refusal.empty()) {
      EXPECT_EQ(result, ActionResult::Accepted);
      EXPECT_EQ(who.commands().size(), 1u);
    } else {
      EXPECT_EQ(result, ActionResult::Refused);
      EXPECT_EQ(who.status(), c.refusal);
      // The check has to run before the cache is written, since a refusal must leave the message
      // as it was.
      EXPECT_EQ(after, before);
      EXPECT_TRUE(who.commands().empty());
    }
  }
  // The typed forms run the same check.
  fill(member);
  member.clear_commands();
  EXPECT_EQ(member.run("/edit 02 changed"), ActionResult::Refused);
  EXPECT_EQ(member.status(), kEditOthersRefusal);
  EXPECT_EQ(member.run("/delete 03"), ActionResult::Refused);
  EXPECT_EQ(member.status(), kDeleteOthersRefusal);
  EXPECT_TRUE(member.commands().empty());
}

}  // namespace
}  // namespace vovere::gui::testing
