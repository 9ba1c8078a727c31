/*
 * Builds a key from the state's serial, change stamp, node, UTC offset and local day, which
 * changes when one of them does.
 */
#include "gui/screens/model_cache.hpp"

namespace vovere::gui::screens {

StateKey state_key(const GuiState& state) {
  StateKey key;
  key.serial = state.serial();
  key.stamp = state.change_stamp();
  key.node = state.node.get();
  const auto now_ms = static_cast<std::int64_t>(state.clocks->system_ms());
  // Rounds down below zero too: -1 ms gives second -1, where plain division would give 0. The day
  // is rounded alike.
  const std::int64_t now_s = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
  key.offset = state.clocks->utc_offset_at(now_s);
  const std::int64_t local_s = now_s + key.offset;
  key.day = local_s >= 0 ? local_s / 86400 : -((-local_s + 86399) / 86400);
  return key;
}

}  // namespace vovere::gui::screens
