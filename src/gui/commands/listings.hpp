/*
 * Declares listings that write their answer into GuiState and lookups that return an empty
 * optional when nothing fits.
 */
#pragma once
// The listing commands' texts and the lookups by hex id prefix (and role name).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.hpp"
#include "gui/commands/action_result.hpp"
#include "gui/commands/retention_text.hpp"

namespace vovere::gui {

class GuiState;

ActionResult list_bans(GuiState& state);
ActionResult list_identities(GuiState& state);
ActionResult list_roles(GuiState& state);
ActionResult list_invites(GuiState& state);
ActionResult list_members(GuiState& state);
ActionResult list_pins(GuiState& state);
ActionResult show_retention(GuiState& state);

// Owns its name, so the result stays usable after the role list it was taken from is gone.
struct FoundRole {
  core::Id32 id{};
  std::string name;
};

std::optional<core::PeerId> find_member_by_prefix(GuiState& state, std::string_view prefix);
// Takes the state as const: it reads the cache and leaves any refusal text to the caller.
std::optional<core::Id32> find_message_by_prefix(const GuiState& state, std::string_view prefix);
std::optional<FoundRole> find_role(GuiState& state, std::string_view text);

}  // namespace vovere::gui
