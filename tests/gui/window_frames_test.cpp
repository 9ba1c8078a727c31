// The conversation in headless frames with the production fonts: the message menu's popup and
// its copied texts, focus after a send, Enter in the editor, the typing indicator's cadence on
// the fake clock, and a 1 MB message without vertex offsets.
#include <gtest/gtest.h>

#include "gui/screens/window_screens.hpp"
#include "gui/ui/layout.hpp"
#include "state_support.hpp"
#include "window_harness.hpp"

namespace vovere::gui {
namespace {

using hub_rules::ChannelType;
using testing::filled;
using testing::StateFixture;
using vovere::testing::WindowHarness;

struct ConversationFrames {
  StateFixture f;
  WindowHarness harness;
  std::unique_ptr<Screens> screens = screens::make_window_screens();
  HubId hub{};
  ChannelId channel{};

  explicit ConversationFrames(WindowHarness::Options options = {}) : harness(options) {
    ui::panel_widths().clear();
    auto made_hub = f.node->create_hub("Team");
    hub = *made_hub;
    channel = f.node->create_channel(hub, "general", ChannelType::Text)->first;
    f.state->refresh_hub_lists();
    f.state->select_channel(hub, channel, false);
    f.clear_commands();
    harness.set_draw([this] { screens->panels(*f.state); });
    harness.frames(2);
  }
  void add(std::uint8_t id, std::string text, std::optional<PeerId> sender = std::nullopt) {
    CachedMessage m;
    m.author = "Ann";
    m.text = std::move(text);
    m.time = f.clocks->system_ms();
    m.message_id = filled(id);
    m.sender = sender;
    f.state->insert_cached_message(hub, channel, {m}, false);
  }
};

TEST(ConversationFrames, TheMenuOpensBelowItsButtonAndCopiesTheId) {
  ConversationFrames c;
  c.add(0x40, "hello");
  c.harness.frames(2);
  ASSERT_TRUE(c.harness.click("##menu_button"));
  const auto& open = c.harness.frame();
  const auto* popup = open.area("message_menu");
  ASSERT_NE(popup, nullptr);
  const auto* button = open.find_id("##menu_button");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(popup->rect.x0, button->rect.x0);
  EXPECT_EQ(popup->rect.y0, button->rect.y1);
  for (const char* entry : {"Edit", "Delete", "React", "Pin", "Copy ID", "Copy Link"}) {
    EXPECT_NE(open.find(entry), nullptr) << entry;
  }
  ASSERT_TRUE(c.harness.click("Copy ID"));
  EXPECT_EQ(c.harness.clipboard.text, core::to_hex(filled(0x40)));
  EXPECT_EQ(c.f.state->status_text, "Copied message reference");
  EXPECT_EQ(c.harness.frame().area("message_menu"), nullptr);  // closed after the entry
}

TEST(ConversationFrames, EditorTakesEnterAndTheComposerTakesTheFocusBack) {
  ConversationFrames c;
  c.add(0x41, "old", c.f.local());
  c.harness.frames(2);
  ASSERT_TRUE(c.harness.click("##menu_button"));
  ASSERT_TRUE(c.harness.click("Edit"));
  ASSERT_EQ(c.f.state->editing_message, filled(0x41));
  c.harness.frame();  // the editor shows from the frame after the request
  ASSERT_TRUE(c.harness.click("##edit", "field"));
  c.harness.press_ctrl(ImGuiKey_A);
  c.harness.type("new");
  c.harness.press(ImGuiKey_Enter);
  EXPECT_EQ(c.f.state->editing_message, std::nullopt);
  EXPECT_EQ(c.f.state->find_cached_message(c.hub, c.channel, filled(0x41))->text, "new");
  EXPECT_EQ(c.f.commands_of<SupervisorCommand::EditMessage>().size(), 1u);

  // A send with Enter, then the field has the focus again.
  ASSERT_TRUE(c.harness.click("##composer", "field"));
  c.harness.type("hi there");
  c.harness.press(ImGuiKey_Enter);
  EXPECT_EQ(c.f.commands_of<SupervisorCommand::SendChannelMessage>().size(), 1u);
  c.harness.frames(2);
  const auto* field = c.harness.last().find_id("##composer");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->active);
}

TEST(ConversationFrames, TypingOnGoesOutAtTheStartAndEvery3SecondsThenOffOnce) {
  ConversationFrames c;
  ASSERT_TRUE(c.harness.click("##composer", "field"));
  auto typing = [&] {
    std::vector<bool> out;
    for (const auto& t : c.f.commands_of<SupervisorCommand::SendTyping>()) out.push_back(t.typing);
    return out;
  };
  c.harness.type("a");
  c.harness.frame();
  EXPECT_EQ(typing(), (std::vector<bool>{true}));
  c.f.clocks->advance(std::chrono::milliseconds(2900));
  c.harness.type("b");
  c.harness.frame();
  EXPECT_EQ(typing(), (std::vector<bool>{true}));  // within 3 s
  c.f.clocks->advance(std::chrono::milliseconds(200));
  c.harness.frame();  // no typing, text still there, 3 s passed
  EXPECT_EQ(typing(), (std::vector<bool>{true, true}));
  c.harness.press(ImGuiKey_Backspace);
  c.harness.press(ImGuiKey_Backspace);
  EXPECT_EQ(typing(), (std::vector<bool>{true, true, false}));
}

TEST(ConversationFrames, AMegabyteMessageWithoutVertexOffsetsIsCutNotAborted) {
  WindowHarness::Options options;
  options.vertex_offsets = false;
  ConversationFrames c(options);
  std::string big;
  while (big.size() < 1'000'000) big += "word ## %n%s ###x ";
  c.add(0x42, big);
  c.add(0x43, "after");
  c.harness.frames(3);  // an abort here fails the whole binary
  EXPECT_NE(c.harness.last().find("Ann", "label"), nullptr);
  // The text is drawn as data: "##" and "%n%s" show literally.
  bool literal = false;
  for (const auto& w : c.harness.last().widgets)
    literal = literal || w.text.starts_with("word ## %n%s ###x");
  EXPECT_TRUE(literal);
}

}  // namespace
}  // namespace vovere::gui
