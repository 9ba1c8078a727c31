/*
 * Builds plain models from the state, draws them, and hands the pressed buttons back as requests,
 * so drawing itself never changes the state. Rows and stream entries are made from a const state;
 * the drawing functions see only those models. show_state_peer_panel ties the two together, with
 * the peer rows kept in a per-thread cache and the stream entries built anew on each call. The
 * caller then passes the returned requests to run_peer_panel_requests, which is the step that acts
 * on the state.
 */
#include "gui/screens/peer_panel.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/screens/common.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/screens/model_cache.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

using namespace ui;

namespace {

// Without a media object the list is empty, which later hides the whole section.
std::vector<StreamEntryModel> stream_entries(const GuiState& state, MediaKind kind, Instant now) {
  std::vector<RemoteStreamInfo> streams =
      state.media ? state.media->remote_streams(kind) : std::vector<RemoteStreamInfo>{};
  // Stable, so streams with equal labels keep the order remote_streams gave them. The stored
  // labels are compared, not the display_line form that is shown.
  std::stable_sort(
      streams.begin(), streams.end(),
      [](const RemoteStreamInfo& a, const RemoteStreamInfo& b) { return a.label < b.label; });
  std::vector<StreamEntryModel> out;
  for (const auto& s : streams) {
    // Liveness is fixed at the moment of building, against the given time; an entry kept longer
    // would go on showing the old mark.
    out.push_back({display_line(s.label), stream_is_live(s, now),
                   fmt::format("  Seq: {} | {} bytes", s.frame_number, s.frame_bytes)});
  }
  return out;
}

}  // namespace

// One row per entry of peer_list, in that list's order; nothing is sorted or skipped.
std::vector<PeerRowModel> peer_panel_rows(const GuiState& state) {
  std::vector<PeerRowModel> rows;
  rows.reserve(state.peer_list.size());
  for (const auto& entry : state.peer_list) {
    PeerRowModel row;
    row.peer = entry.peer_id;
    row.name = display_one_line(name_cut_12(entry.display_name));
    // A peer without a presence record counts as online.
    const auto found = state.presence.find(entry.peer_id);
    // Points into the map, which stays unchanged while the rows are built.
    const PresenceEntry* presence = found == state.presence.end() ? nullptr : &found->second;
    const PresenceLook look =
        presence_look(presence ? presence->status : net::PresenceStatus::Online);
    // The dot follows the status even when a status text takes the place of the word below.
    row.dot = look.colour;
    // At most a line of a status text, of any length.
    row.presence = presence && presence->text ? display_line(*presence->text) : look.word;
    const std::string hex = full_hex(entry.peer_id);
    // The ids use the full peer id because two names can be equal once cut; "##" keeps the id out
    // of the visible text.
    row.message_id = "##msg_" + hex;
    row.call_id = "##call_" + hex;
    rows.push_back(std::move(row));
  }
  return rows;
}

PeerPanelModel peer_panel_model(const GuiState& state, Instant now) {
  PeerPanelModel m;
  m.rows = peer_panel_rows(state);
  m.videos = stream_entries(state, MediaKind::Camera, now);
  m.screens = stream_entries(state, MediaKind::Screen, now);
  return m;
}

namespace {

// An empty list draws nothing at all, neither heading nor separator.
void stream_section(const char* heading, const std::vector<StreamEntryModel>& entries, Rgb colour) {
  if (entries.empty()) return;
  space(8);
  separator(6);
  space(4);
  label(heading, small_strong(colour::kMuted));
  for (const auto& e : entries) {
    ImGui::BeginGroup();
    const TextStyle live = small(Rgb{255, 100, 100});
    // Room held back for the live mark, so that a long label is shortened before it. With 200
    // points available, a mark of 6 and a spacing of 8, the label gets 186; an entry that is not
    // live gets all 200.
    const float mark =
        e.live ? text_size("\xE2\x80\xA2", live).x + ImGui::GetStyle().ItemSpacing.x : 0;
    fitted_label(e.label, small(colour), ImGui::GetContentRegionAvail().x - mark);
    if (e.live) {
      ImGui::SameLine();
      label("\xE2\x80\xA2", live);
    }
    fitted_label(e.figures, small(colour::kMuted));
    ImGui::EndGroup();
  }
}

}  // namespace

PeerPanelRequests show_peer_panel(const PeerPanelModel& m) {
  return show_peer_panel(m.rows, m.videos, m.screens);
}

PeerPanelRequests show_peer_panel(const std::vector<PeerRowModel>& rows,
                                  const std::vector<StreamEntryModel>& videos,
                                  const std::vector<StreamEntryModel>& screens) {
  PeerPanelRequests requests;
  space(4);
  label("ONLINE", small_strong(colour::kMuted));
  space(4);
  if (rows.empty()) label("No peers", body_italic(colour::kMuted));
  // One line per peer: the buttons always show; the name gives way to them, keeping room for
  // at least the "..." of the presence, which takes the rest.
  const ImGuiStyle& style = ImGui::GetStyle();
  // Everything on the line but the two texts: the dot, both button captions, left and right
  // padding for two buttons (4), and the gaps between five items (4).
  const float fixed = text_size("\xE2\x80\xA2", body()).x + text_size("Msg").x +
                      text_size("Call").x + style.FramePadding.x * 4 + style.ItemSpacing.x * 4;
  const float dots = text_size("...", small_italic()).x;
  // With 300 points available, 120 fixed and 10 for the dots, the name may take 170. In a panel of
  // 100 points the sum would be negative, so the name still keeps the 10 of its own "...".
  const float name_room = std::max(dots, ImGui::GetContentRegionAvail().x - fixed - dots);
  // Only the lines in view are laid out.
  ImGuiListClipper clipper;
  // The clipper works out positions from one row height, so each row must stay a single line of
  // the same height as the others.
  clipper.Begin(static_cast<int>(rows.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const PeerRowModel& row = rows[static_cast<std::size_t>(i)];
      // The buttons' ids carry the peer; the labels need none.
      label("\xE2\x80\xA2", body(row.dot));
      ImGui::SameLine();
      fitted_label(row.name, body(colour::kRowText), name_room);
      ImGui::SameLine();
      ButtonOptions msg;
      msg.id = row.message_id;
      // The request holds its own copy of the peer id and stays valid when the rows are rebuilt.
      if (small_button("Msg", msg)) requests.message = row.peer;
      ImGui::SameLine();
      ButtonOptions call;
      call.id = row.call_id;
      if (small_button("Call", call)) requests.call = row.peer;
      ImGui::SameLine();
      // The rest of the line; a longer text ends in "..." and shows whole on hover.
      fitted_label(row.presence, small_italic(colour::kMuted));
    }
  }
  stream_section("VIDEO PEERS", videos, colour::kGreen);
  stream_section("SCREEN SHARING", screens, Rgb{100, 200, 255});
  return requests;
}

namespace {

// What the peer rows read.
struct PeerRowsKey {
  StateKey state;
  ListKey peers;
  // Only the number of entries counts here; a status changed in place reaches the rows only
  // through a new stamp in the state key.
  std::size_t presence = 0;
  bool operator==(const PeerRowsKey&) const = default;
};

}  // namespace

PeerPanelRequests show_state_peer_panel(const GuiState& state, Instant now) {
  thread_local ModelCache<PeerRowsKey, std::vector<PeerRowModel>> cache;
  // The reference points into the cache and holds until a call with another key rebuilds the rows.
  // The streams stay outside it because their live mark depends on the time.
  const auto& rows =
      cache.get(PeerRowsKey{state_key(state), list_key(state.peer_list), state.presence.size()},
                [&] { return peer_panel_rows(state); });
  return show_peer_panel(rows, stream_entries(state, MediaKind::Camera, now),
                         stream_entries(state, MediaKind::Screen, now));
}

void run_peer_panel_requests(GuiState& state, const PeerPanelRequests& requests) {
  if (requests.message) state.clear_unread_direct(*requests.message);
  if (requests.call) state.dial_peer(*requests.call);
}

}  // namespace vovere::gui::screens
