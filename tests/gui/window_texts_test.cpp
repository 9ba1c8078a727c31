// Peer texts in the window's one-line places: names, status texts, hub, channel and file names
// with line breaks and control characters stay on their line in every screen; texts of any
// length cost one line; labels in a row end in "..." (whole on hover) and sentences wrap.
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/screens/dialogs/one_line.hpp"
#include "gui/screens/hub_settings/hub_settings.hpp"
#include "gui/screens/peer_panel.hpp"
#include "gui/screens/sidebar/sidebar.hpp"
#include "gui/ui/astral.hpp"
#include "gui/ui/fonts.hpp"
#include "gui/ui/layout.hpp"
#include "settings_support.hpp"

namespace vovere::gui::testing {
namespace {

// A name that would draw a forged message line of its own, and one of control characters.
const std::string kForger = "Eve\n09:00 #abcdef Mallory";
const std::string kControls = "Zed\r\x1b[31m\xE2\x80\xA8\x07\tX";

bool forged(const std::string& text) {
  return text.find("\n09:00") != std::string::npos || text.find('\r') != std::string::npos ||
         text.find('\x07') != std::string::npos || text.find('\x1b') != std::string::npos ||
         text.find("\xE2\x80\xA8") != std::string::npos;
}

class HostileTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = s.node->create_hub(kForger);
    ASSERT_TRUE(made) << made.error();
    hub = *made;
    auto channel_made = s.node->create_channel(hub, kControls, hub_rules::ChannelType::Text);
    ASSERT_TRUE(channel_made);
    channel = channel_made->first;
    s.state->refresh_hub_lists();
    s.state->select_channel(hub, channel, false);
    // Eve announced the forging name and is connected under it, busy with a forging text.
    auto announced = eve.node->announce_identity(kForger, std::nullopt);
    ASSERT_TRUE(announced);
    ASSERT_TRUE(s.node->receive_identity_event(*announced));
    s.state->peer_list = {PeerListEntry{kForger, eve.local()}, peer_entry(kControls, 0x33)};
    s.state->presence[eve.local()] = PresenceEntry{kForger, net::PresenceStatus::DoNotDisturb};
    s.state->presence[filled(0x33)] = PresenceEntry{kControls, net::PresenceStatus::Idle};
    // Her message in the channel, with a reaction, a reader and her typing mark.
    CachedMessage m;
    m.author = kForger;
    m.text = "hello";
    m.time = s.clocks->system_ms();
    m.message_id = filled(0x41);
    m.sender = eve.local();
    m.reactions = {{"\n" + kForger, 1}};
    m.receipts = {kControls};
    s.state->insert_cached_message(hub, channel, {m}, false);
    s.state->push_system_message(kForger + " is online");
    s.state->typing_peers[ChannelKey{hub, channel}][eve.local()] =
        TypingMark{kControls, s.clocks->monotonic()};
    CachedMessage direct = m;
    direct.message_id = filled(0x42);
    s.state->dm_cache[eve.local()] = {direct};
    // A file she shared, a call with her, a search hit of hers.
    storage::FileTransferDetails d{hub,          channel, eve.local(),         kForger + ".txt",
                                   filled(0x43), 2048,    "/tmp/" + kControls, false};
    s.state->file_transfers.push_back(storage::FileTransferEvent{filled(0x44), m.time, d, false});
    s.state->upsert_call_record(eve.local(), VoiceTarget::direct(eve.local(), s.local()), false);
    storage::ArchiveSearchResult hit;
    hit.sender_label = kForger;
    hit.text = "hello";
    hit.hub_name = kForger;
    hit.channel_name = kControls;
    hit.hub_id = hub;
    hit.channel_id = channel;
    hit.message_id = filled(0x41);
    hit.timestamp = m.time;
    s.state->search_results = {hit};
    // She is a member, and another was banned for a reason of several lines.
    ASSERT_TRUE(s.node->create_invite(hub, filled(0x70), std::nullopt, std::nullopt));
    ASSERT_TRUE(s.node->accept_invite(hub, filled(0x70), eve.local()));
    ASSERT_TRUE(s.node->accept_invite(hub, filled(0x70), filled(0x51)));
    ASSERT_TRUE(s.node->ban_member(hub, filled(0x51), kForger));
  }

  Screen s;
  Cmd eve{16, 16, 7};
  core::HubId hub{};
  ChannelId channel{};
};

TEST_F(HostileTexts, EveryScreenDrawsThemOnTheirLine) {
  GuiState& st = *s.state;
  struct Case {
    const char* screen;
    std::function<void()> open;
  };
  const std::size_t hub_index = *st.selected_hub;
  const std::size_t channel_index = *st.selected_channel;
  auto reset = [&] {
    st.sidebar_tab = SidebarTab::Hubs;
    st.selected_hub = hub_index;
    st.selected_channel = channel_index;
    st.show_hub_settings = st.show_channel_settings = st.show_search_window = false;
    st.show_diagnostics = false;
  };
  const Case cases[] = {
      {"channel conversation", [] {}},
      {"direct conversation",
       [&] {
         st.sidebar_tab = SidebarTab::Messages;
         st.selected_direct_peer = eve.local();
       }},
      {"calls",
       [&] {
         st.sidebar_tab = SidebarTab::Calls;
         st.direct_call_peer = eve.local();
       }},
      {"downloads", [&] { st.sidebar_tab = SidebarTab::Downloads; }},
      {"welcome", [&] { st.selected_channel.reset(); }},
      {"hub settings",
       [&] {
         screens::prefill_hub_settings(st);
         st.show_hub_settings = true;
       }},
      {"channel settings",
       [&] {
         screens::prefill_channel_settings(st);
         st.show_channel_settings = true;
       }},
      {"search", [&] { st.show_search_window = true; }},
      {"diagnostics", [&] { st.show_diagnostics = true; }},
  };
  for (const auto& c : cases) {
    reset();
    c.open();
    s.frame();
    const auto& frame = s.frame();
    std::size_t named = 0;
    for (const auto& w : frame.widgets) {
      if (w.kind == "field") continue;  // the texts being edited, as they are
      EXPECT_FALSE(forged(w.text)) << c.screen << ": " << w.kind << " '" << w.text << "'";
      if (w.kind != "label" ||
          (w.text.find("Eve") == std::string::npos && w.text.find("Zed") == std::string::npos))
        continue;
      ++named;
      // One line of a font of at most 20 points.
      EXPECT_LE(w.rect.height(), 21.0f) << c.screen << ": '" << w.text << "'";
    }
    EXPECT_GT(named, 0u) << c.screen;
  }
}

// The peer rows at the panel's default width: each row is one line, its status text ends where
// the panel does, in "...", and shows whole on hover.
TEST_F(HostileTexts, PeerRowsStayOneLineAndTheStatusTextEndsAtThePanel) {
  const auto& frame = s.frame();
  const ui::ProbeArea* panel = frame.area("peers");
  ASSERT_NE(panel, nullptr);
  const auto* msg = frame.find_id("##msg_" + core::to_hex(eve.local()));
  const auto* next_msg = frame.find_id("##msg_" + core::to_hex(filled(0x33)));
  ASSERT_NE(msg, nullptr);
  ASSERT_NE(next_msg, nullptr);
  // The second row starts below the whole first one.
  const float row = next_msg->rect.y0 - msg->rect.y0;
  EXPECT_LT(row, 2 * msg->rect.height());
  const ui::ProbeWidget* status = nullptr;
  for (const auto& w : frame.widgets)
    if (w.kind == "label" && w.rect.y0 >= msg->rect.y0 - 1 && w.rect.y1 <= msg->rect.y1 + 1 &&
        w.rect.x0 > msg->rect.x1)
      status = &w;
  ASSERT_NE(status, nullptr);
  EXPECT_LE(status->rect.x1, panel->rect.x1);
  EXPECT_TRUE(status->text.ends_with("...")) << status->text;
  ImGui::GetIO().MousePos = ImVec2(status->rect.cx(), status->rect.cy());
  s.frame();
  EXPECT_NE(s.frame().find(screens::display_line(kForger), "label"), nullptr);
}

// A status text of 4 MiB becomes one line's worth in the model and on screen.
TEST_F(HostileTexts, AStatusTextOfAnyLengthCostsOneLine) {
  std::string huge(4 << 20, 'a');
  huge[1000] = '\n';
  s.state->presence[eve.local()] = PresenceEntry{huge, net::PresenceStatus::Online};
  const auto rows = screens::peer_panel_rows(*s.state);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].presence, std::string(screens::kLineChars, 'a') + "...");
  const auto& frame = s.frame();
  const auto* msg = frame.find_id("##msg_" + core::to_hex(eve.local()));
  ASSERT_NE(msg, nullptr);
  for (const auto& w : frame.widgets) {
    if (w.text.find("aaaa") == std::string::npos) continue;
    EXPECT_LE(w.text.size(), screens::kLineChars + 3);
    EXPECT_LE(w.rect.height(), msg->rect.height() + 1);
  }
}

// Text fitted to a width: whole when it fits, else whole characters and "..." within it.
TEST(FittedText, CutsOnWholeCharactersWithinTheWidth) {
  vovere::testing::WindowHarness harness;
  harness.set_draw([] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 400));
    ImGui::Begin("fit");
    const ui::TextStyle style = ui::body();
    struct Case {
      std::string text;
      float width;
    };
    const Case cases[] = {{"short", 200},
                          {"a much longer text than the width allows", 90},
                          {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 30},
                          {"\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D", 40},
                          {std::string(1 << 20, 'x'), 120},
                          {"xyz", 1}};
    for (const auto& c : cases) {
      const std::string shown = ui::fit_with_ellipsis(c.text, c.width, style);
      EXPECT_LE(ui::text_size(shown, style).x, c.width + 0.5f) << c.text.substr(0, 40);
      if (ui::text_size(c.text, style).x <= c.width) {
        EXPECT_EQ(shown, c.text);
        continue;
      }
      if (shown.empty()) continue;  // not even the dots fit
      ASSERT_TRUE(shown.ends_with("...")) << shown;
      const std::string kept = shown.substr(0, shown.size() - 3);
      EXPECT_TRUE(c.text.starts_with(kept));
      EXPECT_EQ(ui::decode_utf8(kept).find(ui::kReplacementCodePoint), std::u32string::npos);
    }
    ImGui::End();
  });
  harness.frame();
}

// The Mono face of the diagnostics lines has the dash they use.
TEST(FittedText, EveryFaceHasTheDashesAndTheEllipsis) {
  vovere::testing::WindowHarness harness;
  for (ui::TextSize size : {ui::TextSize::Body, ui::TextSize::Small, ui::TextSize::Heading,
                            ui::TextSize::Size16, ui::TextSize::Mono14, ui::TextSize::Mono34}) {
    for (ui::Weight weight : {ui::Weight::Regular, ui::Weight::Strong}) {
      ImFont* font = ui::ui().fonts.get(size, weight);
      ASSERT_NE(font, nullptr);
      for (ImWchar c : {ImWchar(0x2014), ImWchar(0x2013), ImWchar(0x2026), ImWchar(0x2022)})
        EXPECT_NE(font->FindGlyphNoFallback(c), nullptr)
            << static_cast<int>(size) << "/" << static_cast<int>(weight) << " U+" << std::hex << c;
    }
  }
}

}  // namespace
}  // namespace vovere::gui::testing
