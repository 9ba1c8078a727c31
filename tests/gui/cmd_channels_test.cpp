// Channel administration on a real node: names counted in characters, whole metadata on
// update, and a delete that leaves the hub selected and ends the typing mark.
#include <string>

#include <gtest/gtest.h>

#include "cmd_support.hpp"
#include "gui/commands/text_rules.hpp"

namespace vovere::gui::testing {
namespace {

// The piece may be several bytes long, which lets a test make names whose byte and character
// counts differ. A count of zero or less gives an empty string.
std::string repeated(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Channels, NamesAreCheckedInCharactersAndUpdatesKeepTheOtherField) {
  Cmd f;
  const auto hub = f.make_hub("Team");
  const auto channel = f.selected_channel_id();
  // The topic is set before any rename, because a rename sends the whole metadata and could
  // otherwise lose it unnoticed.
  ASSERT_EQ(set_channel_topic(*f.state, "Plans"), ActionResult::Accepted);

  struct Case {
    std::string name;
    std::optional<std::string> refusal;
  };
  // Each of these accented letters takes two bytes in UTF-8. The first name is 128 bytes but 64
  // characters and passes; the second is 65 characters and fails. A limit counted in bytes would
  // refuse both. A name of spaces is empty once trimmed.
  const Case cases[] = {
      {repeated("\xc3\xa9", 64), std::nullopt},
      {repeated("\xc3\xa9", 65),
       "Invalid channel name: invalid display name: display name exceeds 64 characters"},
      {"   ", "Invalid channel name: invalid display name: display name cannot be empty"},
      {"  spaced  ", std::nullopt},
  };
  for (const auto& c : cases) {
    f.clear_commands();
    // The whole summary is kept, so a refused rename is shown to change neither the name nor the
    // topic.
    const auto before = f.node->channel_summary(hub, channel);
    const auto result = rename_channel(*f.state, c.name);
    if (c.refusal) {
      EXPECT_EQ(result, ActionResult::Refused);
      EXPECT_EQ(f.status(), *c.refusal);
      EXPECT_EQ(f.node->channel_summary(hub, channel), before);
      EXPECT_TRUE(f.commands().empty());
    } else {
      EXPECT_EQ(result, ActionResult::Accepted);
      // Status and notice repeat the name as typed, while the node stores it trimmed: "  spaced  "
      // is shown with its spaces and saved as "spaced".
      EXPECT_EQ(f.status(), "Channel renamed to '" + c.name + "'");
      EXPECT_EQ(f.last_notice(), "Renamed current channel to #" + c.name);
      const auto after = f.node->channel_summary(hub, channel);
      EXPECT_EQ(after->name, std::string(trim_unicode(c.name)));
      EXPECT_EQ(after->topic, "Plans");
      EXPECT_EQ(f.published_kinds(), std::vector{events::EventType::ChannelUpdate});
      EXPECT_EQ(f.state->selected_channel_entry()->name, after->name);
    }
  }
  // Unlike a name, a topic may be blank, and that clears it. The name checked next comes from the
  // last accepted case above, so the order of the cases matters.
  ASSERT_EQ(set_channel_topic(*f.state, "   "), ActionResult::Accepted);
  EXPECT_EQ(f.node->channel_summary(hub, channel)->topic, "");
  EXPECT_EQ(f.node->channel_summary(hub, channel)->name, "spaced");
  EXPECT_EQ(f.last_notice(), "Updated topic for current channel: ");
  EXPECT_EQ(f.status(), "Channel topic updated");
}

TEST(Channels, CreateSelectsTheNewChannelAndDeleteEndsTheTypingMark) {
  Cmd f;
  const auto hub = f.make_hub("Team");
  f.clear_commands();
  // Both values are set to something known first: creating must turn the focus on, and must leave
  // the status text alone.
  f.state->focus_composer = false;
  f.state->status_text = "Ready";
  // The whole rest of the line is the name, so its inner space is kept.
  ASSERT_EQ(f.run("/vc Talk Room"), ActionResult::Accepted);
  EXPECT_EQ(f.status(), "Ready");
  ASSERT_TRUE(f.state->selected_channel_entry());
  EXPECT_EQ(f.state->selected_channel_entry()->name, "Talk Room");
  EXPECT_TRUE(f.state->selected_channel_entry()->is_voice());
  EXPECT_TRUE(f.state->focus_composer);
  EXPECT_EQ(f.published_kinds(), std::vector{events::EventType::ChannelCreate});

  const auto channel = f.selected_channel_id();
  // The typing mark has to be on before the delete. Its own command is then cleared, so the one
  // SendTyping found later is the stop sent by the delete.
  f.state->send_typing_state(hub, channel, true);
  f.clear_commands();
  ASSERT_EQ(f.run("/deletechannel"), ActionResult::Accepted);
  EXPECT_EQ(f.status(), "Deleted channel 'Talk Room'");
  EXPECT_EQ(f.last_notice(), "Deleted channel #Talk Room");
  // The order counts too: the delete event is posted first and the end of typing follows.
  EXPECT_EQ(f.new_command_names(), (std::vector<std::string>{"PublishEvent", "SendTyping"}));
  const auto typing = f.commands_of<SupervisorCommand::SendTyping>();
  ASSERT_EQ(typing.size(), 1u);
  EXPECT_FALSE(typing[0].typing);
  EXPECT_EQ(typing[0].channel, channel);
  ASSERT_TRUE(f.state->selected_hub_entry());
  EXPECT_EQ(f.state->selected_hub_entry()->hub_id, hub);
  // No other channel is picked in place of the deleted one, although one channel remains in the
  // hub.
  EXPECT_FALSE(f.state->selected_channel);
  EXPECT_EQ(f.state->selected_hub_entry()->channels.size(), 1u);
  EXPECT_FALSE(f.node->channel_summary(hub, channel));

  // Without a selected channel the channel actions only say so.
  for (const std::string line : {"/deletechannel", "/topic x", "/renamechannel x"}) {
    EXPECT_EQ(f.run(line), ActionResult::Refused);
    EXPECT_EQ(f.status(), "Select a channel first");
  }
  f.state->selected_hub.reset();
  EXPECT_EQ(f.run("/createchannel x"), ActionResult::Refused);
  EXPECT_EQ(f.status(), "Select a hub first");
}

TEST(Channels, AMemberWithoutTheRightIsRefusedByTheRules) {
  Cmd owner;
  Cmd member(256, 256, 2);
  const auto hub = owner.make_hub("Team");
  join_as_member(owner, member, hub);
  member.clear_commands();
  EXPECT_EQ(member.run("/createchannel mine"), ActionResult::Refused);
  EXPECT_TRUE(member.status().starts_with("Failed: state error: permission denied: "))
      << member.status();
  EXPECT_EQ(member.run("/topic new"), ActionResult::Refused);
  EXPECT_TRUE(member.status().starts_with("Topic update failed: ")) << member.status();
  EXPECT_EQ(member.run("/deletechannel"), ActionResult::Refused);
  EXPECT_TRUE(member.status().starts_with("Delete failed: ")) << member.status();
  // One check covers the three refusals, because nothing clears the commands between them.
  EXPECT_TRUE(member.commands().empty());
}

}  // namespace
}  // namespace vovere::gui::testing
