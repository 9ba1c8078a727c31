#pragma once
// Profile metadata, connecting to a typed address, the local archive search and sending a
// file into the open channel.
#include <string_view>

#include "gui/commands/action_result.hpp"
#include "gui/commands/profile_text.hpp"

namespace vovere::gui {

class GuiState;

inline constexpr std::string_view kNotAFile = "Path is not a file";
inline constexpr std::string_view kFileTooLarge = "File is larger than the 104857600-byte limit";

ActionResult set_profile_metadata(GuiState& state, std::string_view text);
ActionResult connect_to_address(GuiState& state, std::string_view text);
ActionResult search_archive(GuiState& state);
ActionResult send_file(GuiState& state, std::string_view path);
// The same to a given channel, which must still be listed ("Select a hub and channel first").
ActionResult send_file_to(GuiState& state, const core::HubId& hub, const core::Id32& channel,
                          std::string_view path);

}  // namespace vovere::gui
