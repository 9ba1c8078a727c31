#pragma once
// Models kept between frames: a screen builds its model again only when the key of what the
// model reads differs from the last frame's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

// What every kept model reads besides its lists: the state (its serial and change stamp), the
// node, and the local day with its offset (times read "Yesterday" once the day turns).
struct StateKey {
  std::uint64_t serial = 0;
  std::uint64_t stamp = 0;
  const void* node = nullptr;
  std::int64_t day = 0;
  std::int64_t offset = 0;
  bool operator==(const StateKey&) const = default;
};
StateKey state_key(const GuiState& state);

// A list's place and size: a list replaced or resized without a raised stamp still counts as
// changed.
struct ListKey {
  const void* data = nullptr;
  std::size_t size = 0;
  bool operator==(const ListKey&) const = default;
};
template <typename T>
ListKey list_key(const std::vector<T>& list) {
  return {list.data(), list.size()};
}

template <typename Key, typename Model>
class ModelCache {
 public:
  template <typename Build>
  const Model& get(const Key& key, Build&& build) {
    if (!model_ || !(key_ == key)) {
      model_.reset();
      model_.emplace(build());
      key_ = key;
    }
    return *model_;
  }
  void clear() { model_.reset(); }

 private:
  Key key_{};
  std::optional<Model> model_;
};

}  // namespace vovere::gui::screens
