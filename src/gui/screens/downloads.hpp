#pragma once
// The Downloads view: the chosen transfer's details above the whole history, newest first.
#include <optional>
#include <string>
#include <vector>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

// "{:.1} KB" of bytes / 1024 up to 1,048,576 bytes, else "{:.1} MB" of bytes / 1,048,576.
std::string transfer_size_text(std::uint64_t bytes);

// The record shown: the selected one, else the newest (the last of the newest time).
const storage::FileTransferEvent* chosen_transfer(const GuiState& state);

struct DownloadsModel {
  std::string count;  // "{} files"
  std::string file_name;
  std::string origin;   // "{} {} in {}"
  std::string figures;  // "Saved: {} | Size: {} | Blob: {}"
  std::string saved_path;
  struct Row {
    Id32 transfer_id{};
    std::string text;
    bool selected = false;
  };
  std::vector<Row> history;  // newest first, stable
};

DownloadsModel downloads_model(const GuiState& state);
// The state's model, kept between frames while what it reads is unchanged.
const DownloadsModel& state_downloads_model(const GuiState& state);
std::string downloads_folder_text(const GuiState& state);

struct DownloadsRequests {
  bool copy_path = false;
  std::optional<Id32> select;
};

void show_downloads_empty(const GuiState& state);
DownloadsRequests show_downloads(const DownloadsModel& model);
void run_downloads_requests(GuiState& state, const DownloadsModel& model,
                            const DownloadsRequests& requests);

}  // namespace vovere::gui::screens
