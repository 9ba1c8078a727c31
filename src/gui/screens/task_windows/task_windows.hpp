#pragma once
// The bodies of the six task windows: Create Hub, Create Channel, Connect to Peer, Invite,
// Join with a Code and Search Local Archive. Each body edits only the fields handed to it and
// reports its requests; the dialogs carry them out after the body.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

struct CreateHubRequests {
  bool create = false;
};
CreateHubRequests draw_create_hub_body(std::string& name);

struct CreateChannelRequests {
  bool text = false;
  bool voice = false;
};
CreateChannelRequests draw_create_channel_body(std::string& name);

struct ConnectRequests {
  bool connect = false;
};
// `shareable` is this node's advertised address in its text form.
ConnectRequests draw_connect_body(std::string& address, std::string_view shareable);

// What the Invite buttons put on the clipboard in this frame (the last copy wins).
struct InviteRequests {
  std::optional<std::string> copy;
};
InviteRequests draw_invite_body(const std::optional<std::string>& code,
                                const std::optional<std::string>& link);

struct JoinRequests {
  bool join = false;
};
// "Cancel" clears `open` at once.
JoinRequests draw_join_body(std::string& text, bool& open);

// ---- Search Local Archive ----

struct HitRow {
  std::string id;
  std::string text;  // "{}  {}  {}\n{}"
};
// One row per hit: time, sender, location, and a one-line preview of at most 120 characters.
std::vector<HitRow> hit_rows(const std::vector<storage::ArchiveSearchResult>& hits,
                             const Clocks& clocks);

struct SearchRequests {
  bool search = false;
  std::optional<storage::ArchiveSearchResult> opened;
};
SearchRequests draw_search_body(std::string& query, std::uint8_t& scope, std::string_view status,
                                const std::vector<storage::ArchiveSearchResult>& hits,
                                const std::vector<HitRow>& rows);

}  // namespace vovere::gui::screens
