// Keys and characters of one batch of window events, frame by frame, read by a text field as
// the toolkit's does it: a frame's characters first, then the keys pressed in it (Enter sends,
// Backspace deletes, Ctrl+V pastes "<clip>"). What a fast typist's batch leaves must be what
// was typed, and no key's press and release may share a frame (the press would not be seen).
#include "gui/window/input_frames.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vovere::gui {
namespace {

constexpr int kEnter = 257, kBackspace = 259, kShift = 340, kControl = 341, kControlMod = 0x2;

using Batch = std::vector<InputEvent>;

// Puts press and release side by side in the batch, the hardest case for the splitter: the two
// must still end up in different frames.
void key(Batch& b, int k, int mods = 0) {
  b.push_back(InputEvent::key_event(k, InputEvent::kPress, mods));
  b.push_back(InputEvent::key_event(k, InputEvent::kRelease, mods));
}

// Each letter gives press, character, release, and a capital is wrapped in its own Shift press and
// release, so "H" makes five events. Doubled letters, as in "Hello", press the same key twice
// within one batch.
void type(Batch& b, const std::string& text) {
  for (char c : text) {
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    const int k = std::toupper(static_cast<unsigned char>(c));
    if (upper) b.push_back(InputEvent::key_event(kShift, InputEvent::kPress));
    b.push_back(InputEvent::key_event(k, InputEvent::kPress, upper ? 1 : 0));
    b.push_back(InputEvent::char_event(static_cast<char32_t>(c)));
    b.push_back(InputEvent::key_event(k, InputEvent::kRelease, upper ? 1 : 0));
    if (upper) b.push_back(InputEvent::key_event(kShift, InputEvent::kRelease));
  }
}

// No character event is made here; the V press with the control modifier is all the field has to
// recognise a paste by.
void paste(Batch& b) {
  b.push_back(InputEvent::key_event(kControl, InputEvent::kPress));
  key(b, 'V', kControlMod);
  b.push_back(InputEvent::key_event(kControl, InputEvent::kRelease, kControlMod));
}

struct Outcome {
  std::vector<std::string> sent;
  std::string field;
  bool press_and_release_in_one_frame = false;
};

// Events that arrive() accepts form the first frame; the ones it keeps back come out through
// next_frame() until nothing waits. The frames are then replayed in order into one field.
Outcome read_by_field(const Batch& batch) {
  InputFrames frames;
  std::vector<Batch> split(1);
  for (const auto& e : batch)
    if (frames.arrive(e)) split[0].push_back(e);
  while (frames.waiting()) split.push_back(frames.next_frame());
  Outcome out;
  for (const auto& frame : split) {
    std::vector<int> pressed;
    // Characters are taken before any key acts, wherever they stand in the frame. If the "q" of
    // the next line shared a frame with Enter, "quick 05q" would be sent.
    for (const auto& e : frame) {
      if (e.kind == InputEvent::Kind::Char) out.field += static_cast<char>(e.character);
      if (e.kind == InputEvent::Kind::Key && e.action == InputEvent::kPress)
        pressed.push_back(e.key);
      // Only a press earlier in the same frame counts; a release followed by a new press of that
      // key is allowed.
      if (e.kind == InputEvent::Kind::Key && e.action == InputEvent::kRelease &&
          std::find(pressed.begin(), pressed.end(), e.key) != pressed.end())
        out.press_and_release_in_one_frame = true;
    }
    for (const auto& e : frame) {
      if (e.kind != InputEvent::Kind::Key || e.action != InputEvent::kPress) continue;
      if (e.key == kEnter) out.sent.push_back(std::exchange(out.field, {}));
      if (e.key == kBackspace && !out.field.empty()) out.field.pop_back();
      // A typed capital V carries modifier 1, which fails this test, so it is not taken for a
      // paste.
      if (e.key == 'V' && (e.mods & kControlMod) != 0) out.field += "<clip>";
    }
  }
  return out;
}

TEST(InputFrames, AFastTypistsBatchLeavesWhatWasTyped) {
  struct Case {
    const char* name;
    Batch batch;
    std::vector<std::string> sent;
    std::string field;
  };
  std::vector<Case> cases;
  {
    Batch b;
    for (const char* line : {"quick 05", "quick 06", "quick 07"}) {
      type(b, line);
      key(b, kEnter);
    }
    cases.push_back({"three lines, each sent alone", b, {"quick 05", "quick 06", "quick 07"}, ""});
  }
  {
    // "abc" loses its "c" and gains "d". With "d" in Backspace's frame, the field would reach
    // "abcd" first and end as "abc".
    Batch b;
    type(b, "abc");
    key(b, kBackspace);
    type(b, "d");
    cases.push_back({"a correction", b, {}, "abd"});
  }
  {
    // Were "y" to share the frame of the V press, the result would be "xy<clip>".
    Batch b;
    type(b, "x");
    paste(b);
    type(b, "y");
    key(b, kEnter);
    cases.push_back({"a paste between two letters", b, {"x<clip>y"}, ""});
  }
  {
    Batch b;
    type(b, "Hello World");
    cases.push_back({"capitals", b, {}, "Hello World"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = read_by_field(c.batch);
    EXPECT_EQ(out.sent, c.sent);
    EXPECT_EQ(out.field, c.field);
    EXPECT_FALSE(out.press_and_release_in_one_frame);
  }
}

TEST(InputFrames, CharactersWaitWhileNoFieldCanTakeThem) {
  // Enter gave the keyboard up; the composer takes it back a frame or two later.
  InputFrames frames;
  Batch b;
  type(b, "h");
  key(b, kEnter);
  type(b, "i");
  std::vector<InputEvent> taken;
  for (const auto& e : b)
    if (frames.arrive(e)) taken.push_back(e);
  auto characters = [&] {
    std::string out;
    for (const auto& e : taken)
      if (e.kind == InputEvent::Kind::Char) out += static_cast<char>(e.character);
    return out;
  };
  // Counted rather than run until waiting() is false: the held "i" keeps it true, so such a loop
  // would not end.
  for (int frame = 0; frame < 2; ++frame) {
    frames.hold_characters(true);
    for (const auto& e : frames.next_frame()) taken.push_back(e);
  }
  EXPECT_EQ(characters(), "h");
  EXPECT_TRUE(frames.waiting());
  // Once released, the "i" must come out after the "h" already taken, neither lost nor doubled.
  frames.hold_characters(false);
  while (frames.waiting())
    for (const auto& e : frames.next_frame()) taken.push_back(e);
  EXPECT_EQ(characters(), "hi");
}

}  // namespace
}  // namespace vovere::gui
