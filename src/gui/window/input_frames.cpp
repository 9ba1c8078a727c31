/*
 * Decides event by event what the toolkit may see in the current frame, and queues the first
 * refused event with those that follow it.
 */
#include "gui/window/input_frames.hpp"

#include <algorithm>

namespace vovere::gui {

bool InputFrames::admit(const InputEvent& e) {
  if (e.kind == InputEvent::Kind::Char) return !acting_pressed_ && !hold_characters_;
  if (e.action == InputEvent::kRelease)
    return std::find(pressed_.begin(), pressed_.end(), e.key) == pressed_.end();
  if (e.action == InputEvent::kPress) {
    pressed_.push_back(e.key);
    const bool modifier = e.key >= InputEvent::kFirstModifier && e.key <= InputEvent::kLastModifier;
    const bool makes_no_character = e.key >= InputEvent::kFirstKeyWithoutCharacter && !modifier;
    if (makes_no_character || (e.mods & InputEvent::kShortcutMods) != 0) acting_pressed_ = true;
  }
  return true;
}

bool InputFrames::arrive(const InputEvent& event) {
  // Events queued behind others skip admit() here, so their presses are recorded only on leaving
  // the queue.
  if (!waiting_.empty() || !admit(event)) {
    waiting_.push_back(event);
    return false;
  }
  return true;
}

std::vector<InputEvent> InputFrames::next_frame() {
  // Cleared first, because released events count towards the new frame: a queued press holds back
  // its own release once more.
  pressed_.clear();
  acting_pressed_ = false;
  std::vector<InputEvent> out;
  while (!waiting_.empty() && admit(waiting_.front())) {
    out.push_back(waiting_.front());
    waiting_.pop_front();
  }
  return out;
}

}  // namespace vovere::gui
