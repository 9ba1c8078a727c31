#pragma once
// The central panel: the chosen view, and the hub channel conversation with its header, the
// message list in its scroll area, the list's requests carried out after it, and the composer.
#include <optional>
#include <string>

#include "gui/gui_state.hpp"
#include "gui/screens/message_list.hpp"

namespace vovere::gui::screens {

enum class CentralView : std::uint8_t {
  Channel,
  Welcome,
  Direct,
  DirectPlaceholder,
  Calls,
  CallsPlaceholder,
  Downloads,
  DownloadsEmpty,
};

// The view for the tab and the selection; a stale selection counts as none.
CentralView choose_central_view(const GuiState& state);

void show_central_view(GuiState& state);
void show_chat_view(GuiState& state);

// Why an update of `message` may not go ahead, or nullopt: the refusals checked before the
// cache or the archive changes.
enum class UpdateKind : std::uint8_t { Edit, Delete, Reaction };
std::optional<std::string> refuse_message_update(GuiState& state, const HubId& hub,
                                                 const ChannelId& channel,
                                                 const CachedMessage& message, UpdateKind kind);

// Carries out the list's requests in their fixed order.
void run_message_list_requests(GuiState& state, const HubId& hub, const ChannelId& channel,
                               MessageListRequests& requests);

// The highlight of a jump lasts this long, or until another selection.
inline constexpr std::chrono::seconds kJumpHighlight{2};

}  // namespace vovere::gui::screens
