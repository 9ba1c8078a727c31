/*
 * Turns the state's file transfers into one chosen record's details and a sorted history, then
 * draws both. The model is cached under a key of its inputs, and drawing reads the model alone and
 * returns the clicks as requests. run_downloads_requests applies those to the clipboard and the
 * state; a new selection changes the key, so the next lookup builds a model with that record's
 * details.
 */
#include "gui/screens/downloads.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "app/node.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/screens/model_cache.hpp"
#include "gui/services/text_format.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"
#include "startup/layout.hpp"
#include "storage/history_file_transfers.hpp"

namespace vovere::gui::screens {

using namespace ui;

std::string transfer_size_text(std::uint64_t bytes) {
  return storage::file_size_text(bytes);
}

// A selected id that is no longer in the list falls back to the newest record, and an empty list
// gives null. The >= lets the later entry win a tie: times 5, 9, 9 give the third. The pointer
// refers into state.file_transfers, so it must not be kept across a change of that list.
const storage::FileTransferEvent* chosen_transfer(const GuiState& state) {
  const storage::FileTransferEvent* newest = nullptr;
  for (const auto& t : state.file_transfers) {
    if (state.selected_transfer && t.transfer_id == *state.selected_transfer) return &t;
  }
  for (const auto& t : state.file_transfers) {
    if (newest == nullptr || t.timestamp >= newest->timestamp) newest = &t;
  }
  return newest;
}

namespace {

// Gives "hub / channel" by name when both are listed. If either is missing, the shortened ids
// stand in, so a transfer from a hub or channel no longer listed still has a place text.
std::string channel_place(const GuiState& state, const HubId& hub, const ChannelId& channel) {
  for (const auto& h : state.hub_list) {
    if (h.hub_id != hub) continue;
    for (const auto& c : h.channels) {
      if (c.channel_id == channel) return fmt::format("{} / {}", h.name, c.name);
    }
  }
  return fmt::format("{}:{}", short_hex(hub), short_hex(channel));
}

}  // namespace

// Without a node the folder is the relative path "downloads".
std::string downloads_folder_text(const GuiState& state) {
  const std::filesystem::path dir = state.node ? state.node->data_dir() : std::filesystem::path();
  return fmt::format("Folder: {}", startup::path_text(dir / "downloads"));
}

// With no transfers the detail texts stay empty and the history has no rows.
DownloadsModel downloads_model(const GuiState& state) {
  DownloadsModel m;
  m.count = fmt::format("{} files", state.file_transfers.size());
  if (const storage::FileTransferEvent* t = chosen_transfer(state)) {
    const auto& d = t->details;
    m.file_name = display_line(d.file_name);
    // Cleaned after formatting, because the peer label, hub name and channel name can each carry
    // line breaks; the length limit then covers the whole line.
    m.origin = display_line(
        fmt::format("{} {} in {}", d.outgoing ? "Sent by" : "Received from",
                    d.outgoing ? std::string("You") : state.peer_display_label(d.sender),
                    channel_place(state, d.hub_id, d.channel_id)));
    m.figures = fmt::format("Saved: {} | Size: {} | Blob: {}",
                            format_message_time(t->timestamp, *state.clocks),
                            transfer_size_text(d.size), core::to_hex(d.blob_id).substr(0, 12));
    // Kept exactly as stored, since this is the text that Copy Path puts on the clipboard; it is
    // made one line only when drawn.
    m.saved_path = d.path;
  }
  // Pointers are sorted so that the state's own order stays untouched. Equal times keep list
  // order: 5, 9a, 9b becomes 9a, 9b, 5.
  std::vector<const storage::FileTransferEvent*> rows;
  rows.reserve(state.file_transfers.size());
  for (const auto& t : state.file_transfers) rows.push_back(&t);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto* a, const auto* b) { return a->timestamp > b->timestamp; });
  for (const auto* t : rows) {
    // Name and path are each reduced to one line, so the only line break is the one in the format
    // and every row has two lines. A row is marked only for an explicit selection, not when the
    // newest record is shown by default.
    m.history.push_back(
        {t->transfer_id,
         fmt::format("{}  {}  {}\n{}", display_one_line(one_line_preview(t->details.file_name, 48)),
                     format_message_time(t->timestamp, *state.clocks),
                     t->details.outgoing ? "sent" : "received",
                     display_one_line(one_line_preview(t->details.path, 72))),
         state.selected_transfer == t->transfer_id});
  }
  return m;
}

namespace {

// What the Downloads model reads.
struct DownloadsKey {
  // Any further input that downloads_model comes to read must be covered by this key, or the cache
  // would go on returning a model built from the old value.
  StateKey state;
  ListKey transfers;
  ListKey hubs;
  std::optional<Id32> selected;
  bool operator==(const DownloadsKey&) const = default;
};

}  // namespace

// There is one cache per thread. Use the returned reference before the next call, which may
// rebuild the model behind it.
const DownloadsModel& state_downloads_model(const GuiState& state) {
  thread_local ModelCache<DownloadsKey, DownloadsModel> cache;
  return cache.get(DownloadsKey{state_key(state), list_key(state.file_transfers),
                                list_key(state.hub_list), state.selected_transfer},
                   [&] { return downloads_model(state); });
}

void show_downloads_empty(const GuiState& state) {
  space(80);
  centred_label("Downloads", heading(colour::kBright));
  space(12);
  centred_wrapped("Shared files are copied into your portable VOVERE package and listed here.",
                  body(colour::kMuted));
  space(8);
  centred_wrapped(downloads_folder_text(state), small(colour::kMuted));
}

// Changes no state: the caller passes the result to run_downloads_requests together with the same
// model, so the path copied is the path shown.
DownloadsRequests show_downloads(const DownloadsModel& m) {
  DownloadsRequests r;
  label("Downloads", strong_at(TextSize::Size15, colour::kBright));
  ImGui::SameLine();
  label(m.count, small(colour::kMuted));
  separator(6);
  fitted_label(m.file_name, strong_at(TextSize::Size18, colour::kBright));
  space(4);
  fitted_label(m.origin, body(colour::kMuted));
  label(m.figures, small(colour::kMuted));
  space(6);
  r.copy_path = button("Copy Path");
  ImGui::SameLine();
  // A path wraps.
  label_wrapped(display_one_line(m.saved_path), small(colour::kMuted));
  space(12);
  separator(6);
  space(8);
  label("Transfer History", small_strong(colour::kMuted));
  space(4);
  if (ImGui::BeginChild("##transfer_history",
                        ImVec2(0, std::max(64.0f, ImGui::GetContentRegionAvail().y)), false)) {
    // The clipper takes the first row's height for all rows and submits only those in view, so a
    // row of another height would upset the scroll positions.
    ImGuiListClipper clipper;
    // Rows are two lines each, plus the space after them.
    clipper.Begin(static_cast<int>(m.history.size()));
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const auto& row = m.history[static_cast<std::size_t>(i)];
        // Built from the transfer id, so rows with identical text stay separate widgets and keep
        // their identity when newer transfers push them down.
        const std::string id = "##transfer_" + core::to_hex(row.transfer_id);
        ButtonOptions o;
        o.id = id;
        o.selected = row.selected;
        o.text = body(row.selected ? colour::kBright : colour::kRowText);
        if (selectable(row.text, o)) r.select = row.transfer_id;
        space(2);
      }
    }
  }
  // ImGui needs this call even when BeginChild returned false.
  ImGui::EndChild();
  return r;
}

void run_downloads_requests(GuiState& state, const DownloadsModel& m, const DownloadsRequests& r) {
  if (r.copy_path) {
    if (ui::ui().clipboard != nullptr) ui::ui().clipboard->set(m.saved_path);
    state.status_text = "Copied file path";
  }
  if (r.select) state.selected_transfer = *r.select;
}

}  // namespace vovere::gui::screens
