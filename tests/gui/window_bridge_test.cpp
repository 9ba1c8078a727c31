// The astral mapping: the toolkit keeps 16-bit characters, so emoji and other code points
// above U+FFFF must pass through it without being turned into U+FFFD, in labels, typed and
// pasted text, and in-place edits.
#include <string>

#include <gtest/gtest.h>

#include "gui/ui/astral.hpp"
#include "gui/ui/widgets.hpp"
#include "window_harness.hpp"

namespace vovere::gui::ui {
namespace {

using testing::WindowHarness;

TEST(AstralMapping, FieldTextComesBackExactly) {
  const std::string cases[] = {
      "plain ascii",
      "\xF0\x9F\x91\x8D\xE2\x9D\xA4\xEF\xB8\x8F\xF0\x9F\x94\xA5",  // 👍❤️🔥
      "\xF0\x9F\x91\x8D ok",
      "\xEE\x84\xA3 private use \xEE\x80\x80",  // U+E123, U+E000: the block's own code points
      "mixed \xC3\xA9 \xE2\x82\xAC \xF0\x90\x8D\x88 \xF4\x8F\xBF\xBF",
  };
  AstralTable table;
  for (const auto& real : cases) {
    bool complete = false;
    const std::string mapped = map_field(table, real, &complete);
    EXPECT_TRUE(complete) << real;
    for (char32_t cp : decode_utf8(mapped)) EXPECT_LE(cp, 0xFFFFu) << real;
    EXPECT_EQ(unmap(table, mapped), real);
  }
}

TEST(AstralMapping, LabelsDropTheVariationSelectorAndShowBadBytesAsReplacement) {
  AstralTable table;
  struct Case {
    std::string real;
    std::string shown_real;  // what the label shows, unmapped again
  } cases[] = {
      {"\xE2\x9D\xA4\xEF\xB8\x8F 2", "\xE2\x9D\xA4 2"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong NUL
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const auto& c : cases)
    EXPECT_EQ(unmap(table, map_label(table, c.real)), c.shown_real) << c.real;
}

TEST(AstralMapping, AFullTableGivesBoxesAndMarksTheFieldIncomplete) {
  AstralTable table;
  std::string real;
  for (char32_t cp = 0x20000; cp < 0x20000 + kSlotCount + 1; ++cp) append_utf8(real, cp);
  bool complete = true;
  const std::string mapped = map_field(table, real, &complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(table.used(), kSlotCount);
  const auto shown = decode_utf8(mapped);
  ASSERT_EQ(shown.size(), kSlotCount + 1);
  EXPECT_EQ(shown.back(), kBoxCodePoint);
  // Secret buffers use the allocation-free forms, with the same result.
  std::string buffer(8, 'x');
  EXPECT_EQ(map_field_into(table, "\xF0\x9F\x91\x8D", buffer.data(), buffer.size()), 3u);
}

TEST(AstralMapping, FixedBuffersCutAtACharacterBoundary) {
  AstralTable table;
  char out[6];
  // "é" is two bytes: "aaaé" needs 6 bytes plus the terminator; the cut keeps "aaa".
  EXPECT_EQ(unmap_into(table, "aaa\xC3\xA9", out, sizeof out), 5u);
  EXPECT_EQ(unmap_into(table, "aaaa\xC3\xA9", out, sizeof out), 4u);
  EXPECT_STREQ(out, "aaaa");
}

// A field bound to a real text in headless frames.
struct FieldFixture {
  WindowHarness harness;
  std::string real;
  FieldFixture() {
    harness.set_draw([this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 400));
      ImGui::Begin("test");
      FieldOptions options;
      options.id = "field";
      text_field(real, options);
      label(real);
      ImGui::End();
    });
    harness.frame();
  }
  void focus() { ASSERT_TRUE(harness.click("field", "field")); }
};

TEST(AstralBridge, TypedAndPastedEmojiKeepTheirBytes) {
  const std::string emoji = "\xF0\x9F\x91\x8D\xE2\x9D\xA4\xEF\xB8\x8F\xF0\x9F\x94\xA5";
  {
    FieldFixture f;
    f.focus();
    f.harness.type(emoji);
    f.harness.frame();
    EXPECT_EQ(f.real, emoji);
  }
  {
    FieldFixture f;
    f.harness.clipboard.text = emoji;
    f.focus();
    f.harness.press_ctrl(ImGuiKey_V);
    EXPECT_EQ(f.real, emoji);
    // Copying it back out gives the real bytes too.
    f.harness.press_ctrl(ImGuiKey_A);
    f.harness.clipboard.text.clear();
    f.harness.press_ctrl(ImGuiKey_C);
    EXPECT_EQ(f.harness.clipboard.text, emoji);
  }
}

TEST(AstralBridge, AnInPlaceEditKeepsTheEmojiAlreadyThere) {
  FieldFixture f;
  f.real = "\xF0\x9F\x91\x8D ok";
  f.harness.frame();
  f.focus();
  f.harness.press(ImGuiKey_End);
  f.harness.type("!");
  f.harness.frame();
  EXPECT_EQ(f.real, "\xF0\x9F\x91\x8D ok!");
  // The label draws the mapped text but reports the real one.
  EXPECT_NE(f.harness.last().find(f.real, "label"), nullptr);
}

TEST(AstralBridge, MoreCodePointsThanSlotsShowBoxesAndLeaveTheDataAlone) {
  FieldFixture f;
  std::string real;
  for (char32_t cp = 0x30000; cp < 0x30000 + kSlotCount + 1; ++cp) append_utf8(real, cp);
  f.real = real;
  f.harness.frames(2);
  const ProbeWidget* field = f.harness.last().find_id("field");
  ASSERT_NE(field, nullptr);
  EXPECT_FALSE(field->enabled);  // read-only: an edit would lose the last code point
  f.focus();
  f.harness.type("x");
  f.harness.frame();
  EXPECT_EQ(f.real, real);
}

}  // namespace
}  // namespace vovere::gui::ui
