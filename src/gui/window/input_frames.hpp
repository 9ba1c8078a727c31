#pragma once
// Keys and typed characters of one batch of window events, split into frames. The toolkit
// reads keys as held or not once per frame, and a text field takes a frame's characters
// before its keys: so a press and its release in one frame would never be seen, and a
// character typed after Enter, Backspace or a shortcut in the same frame would land before
// it (in the message being sent, or before the deleted character). Such an event, and every
// event after it (so Ctrl is still held when its V is seen), waits for the next frame.
#include <cstdint>
#include <deque>
#include <vector>

namespace vovere::gui {

struct InputEvent {
  enum class Kind : std::uint8_t { Key, Char };
  // The window system's key values: release 0, press 1, repeat 2; keys from 256 up make no
  // character, among them the modifiers 340 to 347 (which act on nothing alone); Control 0x2,
  // Alt 0x4, Super 0x8 in `mods`.
  static constexpr int kRelease = 0, kPress = 1;
  static constexpr int kFirstKeyWithoutCharacter = 256;
  static constexpr int kFirstModifier = 340, kLastModifier = 347;
  static constexpr int kShortcutMods = 0x2 | 0x4 | 0x8;

  Kind kind = Kind::Key;
  int key = 0, scancode = 0, action = 0, mods = 0;
  char32_t character = 0;

  static InputEvent key_event(int key, int action, int mods = 0, int scancode = 0) {
    return {Kind::Key, key, scancode, action, mods, 0};
  }
  static InputEvent char_event(char32_t c) { return {Kind::Char, 0, 0, 0, 0, c}; }
};

class InputFrames {
 public:
  // An event as it comes: true when it goes to the toolkit now, false when it waits.
  bool arrive(const InputEvent& event);
  // After a frame: the waiting events that go in before the next one, in order.
  std::vector<InputEvent> next_frame();
  bool waiting() const { return !waiting_.empty(); }
  // Characters (and what comes after them) wait while this holds: no field takes them yet.
  void hold_characters(bool hold) { hold_characters_ = hold; }

 private:
  bool admit(const InputEvent& event);
  std::vector<int> pressed_;     // keys pressed in this frame
  bool acting_pressed_ = false;  // a key that acts on text was pressed in this frame
  bool hold_characters_ = false;
  std::deque<InputEvent> waiting_;
};

}  // namespace vovere::gui
