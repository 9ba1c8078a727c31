/*
 * Searches the widgets and areas recorded in one UI frame and turns a frame into a JSON object. In
 * test builds it also closes each frame: what was recorded becomes the last frame, and a changed
 * one goes to a file by way of a temporary name. Lookups hand out pointers into the frame's own
 * vectors, so they hold only while that frame is neither altered nor destroyed.
 */
#include "gui/ui/probe.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace vovere::gui::ui {

// The whole list is tried by text before any id is looked at, so a later widget with matching text
// wins over an earlier one whose id matches.
const ProbeWidget* ProbeFrame::find(std::string_view text, std::string_view kind) const {
  for (const auto& w : widgets) {
    if ((kind.empty() || w.kind == kind) && w.text == text) return &w;
  }
  for (const auto& w : widgets) {
    if ((kind.empty() || w.kind == kind) && w.id == text) return &w;
  }
  return nullptr;
}

const ProbeWidget* ProbeFrame::find_id(std::string_view id) const {
  for (const auto& w : widgets) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

const ProbeArea* ProbeFrame::area(std::string_view id) const {
  for (const auto& a : areas) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::vector<const ProbeWidget*> ProbeFrame::all(std::string_view kind) const {
  std::vector<const ProbeWidget*> out;
  for (const auto& w : widgets) {
    if (w.kind == kind) out.push_back(&w);
  }
  return out;
}

namespace {
nlohmann::json rect_json(const ProbeRect& r) {
  return nlohmann::json::array({r.x0, r.y0, r.x1, r.y1});
}
}  // namespace

std::string probe_json(const ProbeFrame& frame) {
  nlohmann::json j;
  j["phase"] = frame.phase;
  j["status_line"] = frame.status_line;
  j["notice"] = frame.notice;
  j["delay_ms"] = frame.delay_ms;
  j["shown_frames"] = frame.shown_frames;
  auto& areas = j["areas"] = nlohmann::json::array();
  for (const auto& a : frame.areas) {
    areas.push_back(
        {{"kind", a.kind}, {"id", a.id}, {"rect", rect_json(a.rect)}, {"fill", a.fill}});
  }
  auto& widgets = j["widgets"] = nlohmann::json::array();
  for (const auto& w : frame.widgets) {
    widgets.push_back({{"kind", w.kind},
                       {"text", w.text},
                       {"id", w.id},
                       {"rect", rect_json(w.rect)},
                       {"enabled", w.enabled},
                       {"selected", w.selected},
                       {"focused", w.focused},
                       {"active", w.active},
                       {"colour", w.colour}});
  }
  // Peer texts may be any bytes: replaced, never refused.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

#ifdef VOVERE_TESTS
Probe& Probe::get() {
  static Probe probe;
  return probe;
}

void Probe::begin_frame() {
  current_ = ProbeFrame{};
}

void Probe::end_frame(std::chrono::steady_clock::time_point now) {
  if (!enabled_) return;
  last_ = std::move(current_);
  current_ = ProbeFrame{};
  if (!path_) return;
  // Once set, pending_ stays set until a rename succeeds. A change held back by the 100 ms limit
  // or a failed write is thus retried by a later call, which writes the newest frame, not the one
  // that raised the flag.
  if (!(last_ == written_)) pending_ = true;
  if (!pending_ || now - written_at_ < std::chrono::milliseconds(100)) return;
  const std::filesystem::path tmp = path_->string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << probe_json(last_);
    if (!out) return;
  }
  // The inner scope has closed the stream by now, so its buffered text is flushed before the file
  // takes its final name.
  std::error_code ec;
  std::filesystem::rename(tmp, *path_, ec);
  if (ec) return;
  written_ = last_;
  written_at_ = now;
  pending_ = false;
}
#endif

}  // namespace vovere::gui::ui
