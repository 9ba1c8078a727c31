// The Channel Settings window: overwrite lines and pins, the guards of its steps, Jump when the
// node takes the context command and when it does not, and Delete Channel by the owner and by
// a plain member.
#include <gtest/gtest.h>

#include "gui/screens/channel_settings/channel_settings.hpp"
#include "gui/screens/sidebar/sidebar.hpp"
#include "settings_support.hpp"

namespace vovere::gui::testing {
namespace {

// Checks the texts without a window. An overwrite line shows the name, the short role id in
// brackets, and both permission sets in hex without padding; a line feed in a name becomes a
// space, so the entry stays on one line.
TEST(ChannelSettingsTexts, OverwriteLinesAndPins) {
  const core::Id32 role = filled(0x3c);
  struct Case {
    app::OverwriteListing overwrite;
    std::string want;
  };
  const Case cases[] = {
      {{"everyone", role, hub_rules::Permissions(0x3), hub_rules::Permissions(0)},
       "everyone [" + short_hex(role) + "] allow=0x3 deny=0x0"},
      {{hex(role), role, hub_rules::Permissions(0), hub_rules::Permissions(0x100000)},
       hex(role) + " [" + short_hex(role) + "] allow=0x0 deny=0x100000"},
      {{"two\nlines", role, hub_rules::Permissions(0x1f), hub_rules::Permissions(0x20)},
       "two lines [" + short_hex(role) + "] allow=0x1f deny=0x20"},
  };
  for (const auto& c : cases) EXPECT_EQ(screens::overwrite_line(c.overwrite), c.want);

  screens::ChannelSettingsSnapshot s;
  s.channel_name = "general";
  s.retention_text = "off";
  // Each id repeats one byte. The label shows only the first four bytes, "f0f0f0f0" for 0xf0,
  // while the pin's id keeps the full hex that the jump and unpin buttons are addressed by.
  s.pins = {filled(0x01), filled(0xf0)};
  const auto m = screens::channel_settings_model(s);
  EXPECT_EQ(m.title, "Channel: #general");
  EXPECT_EQ(m.current_retention, "Current: off");
  ASSERT_EQ(m.pins.size(), 2u);
  EXPECT_EQ(m.pins[1].label, "f0f0f0f0");
  EXPECT_EQ(m.pins[1].id, hex(filled(0xf0)));
}

// Opens the settings window on the channel that make_hub leaves selected, so the channel id has to
// be read after the hub is made and before the window is filled.
class ChannelWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = s.make_hub("Team");
    channel = s.selected_channel_id();
    screens::prefill_channel_settings(*s.state);
    s.frame();
    s.frame();
    // Drops the commands sent while setting up, so that a test sees only those caused by its own
    // clicks.
    s.clear_commands();
  }
  // Asks the node and not the window, so a test can tell a change that was really made from one
  // that is only displayed.
  std::optional<app::ChannelSummary> summary() { return s.node->channel_summary(hub, channel); }

  Screen s;
  core::HubId hub{};
  ChannelId channel{};
};

TEST_F(ChannelWindow, TheStepsGuardsOverBlankAndFilledFields) {
  EXPECT_EQ(s.field_text("channel-name"), "general");
  EXPECT_NE(s.last().find("Current: off", "label"), nullptr);
  EXPECT_NE(s.last().find("Role, allow spec, deny spec", "label"), nullptr);
  // Rename with a blank name: nothing.
  s.type_into("channel-name", "   ");
  // A marker text: a step that acted or reported an error would overwrite it, so finding "before"
  // afterwards shows that the click did nothing.
  s.state->status_text = "before";
  ASSERT_TRUE(s.click("Rename"));
  EXPECT_EQ(s.status(), "before");
  EXPECT_EQ(summary()->name, "general");
  // Apply with any blank editor field: nothing.
  for (const auto& [role, allow, deny] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"", "view", "none"}, {"everyone", "  ", "none"}, {"everyone", "view", ""}}) {
    // Each row leaves one of the three fields blank and fills the other two, so each guard is
    // tested alone. Spaces count as blank too.
    s.type_into("overwrite-role", role);
    s.type_into("overwrite-allow", allow);
    s.type_into("overwrite-deny", deny);
    ASSERT_TRUE(s.click("Apply"));
    EXPECT_EQ(s.status(), "before") << role << allow << deny;
  }
  EXPECT_TRUE(s.new_command_names().empty());
  // Filled: each step acts.
  s.type_into("overwrite-allow", "0x3");
  // The role field still holds "everyone" from the last row of the loop, so these two entries
  // complete the form. "none" becomes deny=0x0 in the list.
  s.type_into("overwrite-deny", "none");
  ASSERT_TRUE(s.click("Apply"));
  EXPECT_EQ(s.status(), "Overwrite updated for 'everyone'");
  const auto& frame = s.frame();
  const auto everyone = s.node->list_roles(hub).at(0);
  EXPECT_NE(frame.find("everyone [" + short_hex(everyone.id) + "] allow=0x3 deny=0x0", "label"),
            nullptr);
  // A blank topic sets the empty topic.
  s.type_into("channel-topic", "  ");
  ASSERT_TRUE(s.click("Save Topic"));
  EXPECT_EQ(s.status(), "Channel topic updated");
  // Unlike a blank name, a blank topic is accepted. The result is a present but empty string, not
  // a missing topic.
  EXPECT_EQ(summary()->topic, std::optional<std::string>(""));
  s.type_into("channel-name", " lobby ");
  ASSERT_TRUE(s.click("Rename"));
  // The name is trimmed when it is saved, while the input field keeps the text as typed, spaces
  // included.
  EXPECT_EQ(summary()->name, "lobby");
  EXPECT_EQ(s.field_text("channel-name"), " lobby ");
  s.type_into("retention", "messages:500");
  ASSERT_TRUE(s.click("retention-save"));
  EXPECT_EQ(s.status(), "Retention set to messages:500");
  EXPECT_NE(s.frame().find("Current: messages:500", "label"), nullptr);
}

TEST_F(ChannelWindow, JumpOpensThePinOnlyWhenTheNodeTookTheContextCommand) {
  const MessageId pin = filled(0x99);
  ASSERT_TRUE(s.node->pin_message(hub, channel, pin));
  // Starts on another tab, so that the switch to Hubs made by a successful jump can be seen.
  s.state->sidebar_tab = SidebarTab::Calls;
  const auto& frame = s.frame();
  ASSERT_NE(frame.find("99999999", "label"), nullptr);
  ASSERT_TRUE(s.click("jump:" + hex(pin)));
  const auto contexts = s.commands_of<SupervisorCommand::LoadMessageContext>();
  // One jump sends one request, centred on the pin with 25 messages on either side.
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].anchor, pin);
  EXPECT_EQ(contexts[0].older, 25u);
  EXPECT_EQ(contexts[0].newer, 25u);
  EXPECT_EQ(s.state->jump_to_message, pin);
  EXPECT_EQ(s.state->sidebar_tab, SidebarTab::Hubs);
  EXPECT_FALSE(s.state->show_channel_settings);
  // No history page was asked for.
  EXPECT_TRUE(s.commands_of<SupervisorCommand::LoadChannelHistoryPage>().empty());

  // The node has stopped: nothing else changes, and the status line says so.
  screens::prefill_channel_settings(*s.state);
  s.frame();
  // Undoes what the first jump left behind; otherwise the checks below could not tell an untouched
  // state from a second successful jump.
  s.state->jump_to_message.reset();
  s.state->sidebar_tab = SidebarTab::Calls;
  // Dropping the receiving end makes the next send fail, which is how a stopped node looks to the
  // window.
  s.commands_rx.reset();
  ASSERT_TRUE(s.click("jump:" + hex(pin)));
  EXPECT_EQ(s.status(), "Message context not sent: the node has stopped");
  EXPECT_FALSE(s.state->jump_to_message);
  EXPECT_EQ(s.state->sidebar_tab, SidebarTab::Calls);
  EXPECT_TRUE(s.state->show_channel_settings);

  // Unpin takes it off the list.
  ASSERT_TRUE(s.click("unpin:" + hex(pin)));
  // Unpinning still works with the command receiver gone, so it does not depend on that channel as
  // Jump does.
  EXPECT_TRUE(s.node->pinned_messages(hub, channel).empty());
}

// Two screens share one hub. The member tries first, while the channel still exists, so the
// refusal is about rights and not about a missing channel; the owner then deletes the same
// channel.
TEST(ChannelWindowMember, DeleteChannelIsRefusedForAMemberAndDeletesForTheOwner) {
  Screen owner;
  Screen member(2);
  const auto hub = owner.make_hub("Team");
  const ChannelId channel = owner.selected_channel_id();
  add_member(owner, member, hub);
  ASSERT_TRUE(member.state->selected_channel_entry());
  screens::prefill_channel_settings(*member.state);
  member.frame();
  const auto* danger = member.frame().find("Delete Channel", "button");
  ASSERT_NE(danger, nullptr);
  EXPECT_EQ(danger->colour, ui::rgb_code(ui::colour::kRed));
  ASSERT_TRUE(member.click("Delete Channel"));
  // Only the start is compared, since the rest is the reason for the refusal.
  EXPECT_TRUE(member.status().starts_with("Delete failed: ")) << member.status();
  EXPECT_TRUE(member.node->channel_summary(hub, channel));
  // Draws once more before reading the flag, to show that the window also stays open on the frame
  // after a refusal. The owner's half does the same to show that it closes after a deletion.
  member.frame();
  EXPECT_TRUE(member.state->show_channel_settings);

  screens::prefill_channel_settings(*owner.state);
  owner.frame();
  ASSERT_TRUE(owner.click("Delete Channel"));
  EXPECT_EQ(owner.status(), "Deleted channel 'general'");
  EXPECT_FALSE(owner.node->channel_summary(hub, channel));
  owner.frame();
  EXPECT_FALSE(owner.state->show_channel_settings);
}

}  // namespace
}  // namespace vovere::gui::testing
