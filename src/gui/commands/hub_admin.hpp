#pragma once
// Hub creation and the administration of the selected hub: roles, members, bans, the
// retention policy and channel permission overwrites. The node's hub rules decide; their
// refusal stands inside the action's failure text.
#include <optional>
#include <string>
#include <string_view>

#include "gui/commands/action_result.hpp"

namespace vovere::gui {

class GuiState;

ActionResult create_hub(GuiState& state, std::string_view name);
ActionResult create_role(GuiState& state, std::string_view name, std::string_view spec);
ActionResult update_role(GuiState& state, std::string_view role, std::string_view spec);
ActionResult delete_role(GuiState& state, std::string_view role);
ActionResult grant_role(GuiState& state, std::string_view member, std::string_view role);
ActionResult revoke_role(GuiState& state, std::string_view member, std::string_view role);
ActionResult kick_member(GuiState& state, std::string_view member);
ActionResult ban_member(GuiState& state, std::string_view member,
                        std::optional<std::string> reason);
ActionResult unban_member(GuiState& state, std::string_view peer);
ActionResult set_retention(GuiState& state, std::string_view spec);
ActionResult set_permission_overwrite(GuiState& state, std::string_view role,
                                      std::string_view allow, std::string_view deny);

}  // namespace vovere::gui
