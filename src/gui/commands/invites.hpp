#pragma once
// Inviting into the selected hub, revoking an invite, and joining from whatever the user
// gives: a short code, an invite or punch link, or the legacy text.
#include <string_view>

#include "gui/commands/action_result.hpp"
#include "gui/commands/invite_text.hpp"

namespace vovere::gui {

class GuiState;

inline constexpr std::uint64_t kInviteLifetimeMs = 86'400'000;
inline constexpr std::uint32_t kInviteMaxUses = 100;
inline constexpr std::string_view kForeignHubKeyRefusal =
    "Invite refused: its hub key differs from the key of a hub you already belong to";

ActionResult create_invite(GuiState& state);
ActionResult revoke_invite(GuiState& state, std::string_view prefix);
ActionResult join_with_code_or_link(GuiState& state, std::string_view text);
ActionResult join_from_invite_link(GuiState& state, const net::discovery::InviteLink& link);
ActionResult join_with_legacy_invite(GuiState& state, std::string_view text);

}  // namespace vovere::gui
