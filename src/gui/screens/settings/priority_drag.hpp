#pragma once
// The drag value of an endpoint's priority, 0 to 1000. A drag past the threshold moves it by
// 0.25 per point right or up (0.025 with Shift), the fraction kept for the drag; a press and
// release without a drag opens a text entry, where Up and Down step by 0.25, the fraction kept
// until the entry ends. The stored value is the whole part; a stored value above 1000 is shown
// and written back as 1000.
#include <cstdint>
#include <string_view>

namespace vovere::gui::screens {

inline constexpr std::uint16_t kPriorityMax = 1000;
inline constexpr float kPriorityStep = 0.25f;
inline constexpr float kPriorityFineStep = 0.025f;

struct DragResult {
  bool changed = false;      // the value changed this frame
  bool active = false;       // dragged or typed in
  bool edit_ended = false;   // it stopped being active after a change
};

// The widget `id` on `value`, `width` points wide.
DragResult priority_drag(std::string_view id, std::uint16_t& value, float width = 80);

// The value after moving `points` (right or up positive) from `from`, clamped.
float dragged_priority(float from, float points, bool fine);

}  // namespace vovere::gui::screens
