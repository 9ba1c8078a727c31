// The priority drag value on the toolkit's internals: ButtonBehavior for the press, the drag
// and the click, TempInputScalar for the text entry.
#include "gui/screens/settings/priority_drag.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/ui/probe.hpp"
#include "gui/ui/theme.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

namespace {

// Flags kept in the window's state storage under the widget's id.
enum : int { kDragging = 1, kEntryOpen = 2, kEdited = 4 };

ImGuiID key(ImGuiID id, int slot) {
  return ImHashData(&slot, sizeof slot, id);
}

std::uint16_t whole(float value) {
  return static_cast<std::uint16_t>(std::floor(std::clamp(value, 0.0f, float{kPriorityMax})));
}

}  // namespace

float dragged_priority(float from, float points, bool fine) {
  return std::clamp(from + points * (fine ? kPriorityFineStep : kPriorityStep), 0.0f,
                    float{kPriorityMax});
}

DragResult priority_drag(std::string_view id_text, std::uint16_t& value, float width) {
  DragResult result;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return result;
  ImGuiContext& g = *GImGui;
  const ImGuiIO& io = ImGui::GetIO();
  // The text entry takes its id from its label: both are the hidden label.
  const std::string label = "##" + std::string(id_text);
  const ImGuiID id = window->GetID(label.c_str());
  ImGuiStorage* storage = window->DC.StateStorage;
  int flags = storage->GetInt(key(id, 0), 0);
  float fraction_value = storage->GetFloat(key(id, 1), static_cast<float>(value));

  // A stored value out of range is shown and written back clamped.
  if (value > kPriorityMax) {
    value = kPriorityMax;
    result.changed = true;
  }

  const ImGuiStyle& style = ImGui::GetStyle();
  const float height = ImGui::GetFrameHeight();
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + width, pos.y + height));
  ImGui::ItemSize(bb, style.FramePadding.y);
  if (!ImGui::ItemAdd(bb, id, nullptr, ImGuiItemFlags_Inputable)) return result;

  const bool was_active = g.ActiveId == id;
  if (ImGui::TempInputIsActive(id) || (flags & kEntryOpen) != 0) {
    // The text entry. Up and Down step the kept value; the entry then shows the new value.
    bool restart = false;
    if ((flags & kEntryOpen) == 0) {
      flags |= kEntryOpen;
      fraction_value = static_cast<float>(value);
    } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow)) ||
               ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow))) {
      const bool up = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow));
      fraction_value =
          std::clamp(fraction_value + (up ? kPriorityStep : -kPriorityStep), 0.0f, float{kPriorityMax});
      const std::uint16_t stepped = whole(fraction_value);
      if (stepped != value) {
        value = stepped;
        result.changed = true;
      }
      restart = true;
    }
    if (restart || !ImGui::TempInputIsActive(id)) {
      // Opens (or reopens with the new text) the entry in this frame.
      if (restart) g.TempInputId = 0;
      g.NavActivateInputId = id;
    }
    const std::uint16_t low = 0;
    const std::uint16_t high = kPriorityMax;
    if (ImGui::TempInputScalar(bb, id, label.c_str(), ImGuiDataType_U16, &value, "%u", &low,
                               &high)) {
      fraction_value = static_cast<float>(value);
      result.changed = true;
    }
    if (!ImGui::TempInputIsActive(id)) flags &= ~kEntryOpen;
  } else {
    bool hovered = false;
    bool held = false;
    const bool released_here = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    if (held) {
      if ((flags & kDragging) == 0 && ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left)) {
        // The whole movement since the press counts once the drag is recognised.
        flags |= kDragging;
        fraction_value = static_cast<float>(value);
        const ImVec2 moved(io.MousePos.x - io.MouseClickedPos[0].x,
                           io.MousePos.y - io.MouseClickedPos[0].y);
        fraction_value = dragged_priority(fraction_value, moved.x - moved.y, io.KeyShift);
      } else if ((flags & kDragging) != 0) {
        fraction_value =
            dragged_priority(fraction_value, io.MouseDelta.x - io.MouseDelta.y, io.KeyShift);
      }
      if ((flags & kDragging) != 0) {
        const std::uint16_t dragged = whole(fraction_value);
        if (dragged != value) {
          value = dragged;
          result.changed = true;
        }
      }
    } else {
      if (released_here && (flags & kDragging) == 0) flags |= kEntryOpen;  // a click: type
      flags &= ~kDragging;
    }
    const ImU32 fill = ImGui::GetColorU32(held      ? ImGuiCol_FrameBgActive
                                          : hovered ? ImGuiCol_FrameBgHovered
                                                    : ImGuiCol_FrameBg);
    ImGui::RenderFrame(bb.Min, bb.Max, fill, true, style.FrameRounding);
    const std::string text = std::to_string(value);
    ImGui::RenderTextClipped(bb.Min, bb.Max, text.data(), text.data() + text.size(), nullptr,
                             ImVec2(0.5f, 0.5f));
    if (hovered && !held) {
      ImGui::BeginTooltip();
      ImGui::TextUnformatted("Drag to change, click to type");
      ImGui::EndTooltip();
    }
  }

  const bool active = g.ActiveId == id || (flags & kEntryOpen) != 0;
  if (result.changed) flags |= kEdited;
  if (!active && (flags & kEdited) != 0 && (was_active || result.changed)) {
    result.edit_ended = true;
    flags &= ~kEdited;
  }
  if (!active) fraction_value = static_cast<float>(value);
  result.active = active;
  storage->SetInt(key(id, 0), flags);
  storage->SetFloat(key(id, 1), fraction_value);
  ui::probe_widget("drag", std::to_string(value), id_text, bb.Min, bb.Max, true, false,
                   g.ActiveId == id, active);
  return result;
}

}  // namespace vovere::gui::screens
