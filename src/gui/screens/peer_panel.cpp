#include "gui/screens/peer_panel.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/screens/common.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

using namespace ui;

namespace {

std::vector<StreamEntryModel> stream_entries(const GuiState& state, MediaKind kind, Instant now) {
  std::vector<RemoteStreamInfo> streams =
      state.media ? state.media->remote_streams(kind) : std::vector<RemoteStreamInfo>{};
  std::stable_sort(
      streams.begin(), streams.end(),
      [](const RemoteStreamInfo& a, const RemoteStreamInfo& b) { return a.label < b.label; });
  std::vector<StreamEntryModel> out;
  for (const auto& s : streams) {
    out.push_back({s.label, stream_is_live(s, now),
                   fmt::format("  Seq: {} | {} bytes", s.frame_number, s.frame_bytes)});
  }
  return out;
}

}  // namespace

PeerPanelModel peer_panel_model(const GuiState& state, Instant now) {
  PeerPanelModel m;
  for (const auto& entry : state.peer_list) {
    PeerRowModel row;
    row.peer = entry.peer_id;
    row.name = name_cut_12(entry.display_name);
    // A peer without a presence record counts as online.
    const auto found = state.presence.find(entry.peer_id);
    const PresenceEntry* presence = found == state.presence.end() ? nullptr : &found->second;
    const PresenceLook look =
        presence_look(presence ? presence->status : net::PresenceStatus::Online);
    row.dot = look.colour;
    row.presence = presence && presence->text ? *presence->text : look.word;
    m.rows.push_back(std::move(row));
  }
  m.videos = stream_entries(state, MediaKind::Camera, now);
  m.screens = stream_entries(state, MediaKind::Screen, now);
  return m;
}

namespace {

void stream_section(const char* heading, const std::vector<StreamEntryModel>& entries, Rgb colour) {
  if (entries.empty()) return;
  space(8);
  separator(6);
  space(4);
  label(heading, small_strong(colour::kMuted));
  for (const auto& e : entries) {
    ImGui::BeginGroup();
    label(e.label, small(colour));
    if (e.live) {
      ImGui::SameLine();
      label("\xE2\x80\xA2", small(Rgb{255, 100, 100}));
    }
    label(e.figures, small(colour::kMuted));
    ImGui::EndGroup();
  }
}

}  // namespace

PeerPanelRequests show_peer_panel(const PeerPanelModel& m) {
  PeerPanelRequests requests;
  space(4);
  label("ONLINE", small_strong(colour::kMuted));
  space(4);
  if (m.rows.empty()) label("No peers", body_italic(colour::kMuted));
  for (const auto& row : m.rows) {
    const std::string hex = full_hex(row.peer);
    ImGui::PushID(hex.c_str());
    label("\xE2\x80\xA2", body(row.dot));
    ImGui::SameLine();
    label(row.name, body(colour::kRowText));
    ImGui::SameLine();
    const std::string msg_id = "##msg_" + hex;
    ButtonOptions msg;
    msg.id = msg_id;
    if (small_button("Msg", msg)) requests.message = row.peer;
    ImGui::SameLine();
    const std::string call_id = "##call_" + hex;
    ButtonOptions call;
    call.id = call_id;
    if (small_button("Call", call)) requests.call = row.peer;
    ImGui::SameLine();
    label(row.presence, small_italic(colour::kMuted));
    ImGui::PopID();
  }
  stream_section("VIDEO PEERS", m.videos, colour::kGreen);
  stream_section("SCREEN SHARING", m.screens, Rgb{100, 200, 255});
  return requests;
}

void run_peer_panel_requests(GuiState& state, const PeerPanelRequests& requests) {
  if (requests.message) state.clear_unread_direct(*requests.message);
  if (requests.call) state.dial_peer(*requests.call);
}

}  // namespace vovere::gui::screens
