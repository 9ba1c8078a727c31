#pragma once
// The UI probe (builds with VOVERE_TESTS only): what every own widget drew in a frame, with
// its kind, text, id, rectangle and state, plus the panels, windows and the frame's values.
// The window tests read it from the headless harness, or from the file named by
// VOVERE_UI_PROBE (one JSON object per changed frame, at most every 100 ms, through a rename).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace vovere::gui::ui {

struct ProbeRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float cx() const { return (x0 + x1) / 2; }
  float cy() const { return (y0 + y1) / 2; }
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  bool operator==(const ProbeRect&) const = default;
};

struct ProbeWidget {
  std::string kind;  // "button", "label", "field", "selectable", "menu_button", "section", ...
  std::string text;  // the real text; "secret" for secret fields
  std::string id;
  ProbeRect rect;
  bool enabled = true;
  bool selected = false;
  bool focused = false;
  bool active = false;
  std::uint32_t colour = 0;  // text colour, RGB
  bool operator==(const ProbeWidget&) const = default;
};

struct ProbeArea {
  std::string kind;  // "panel", "window", "popup"
  std::string id;
  ProbeRect rect;
  std::uint32_t fill = 0;
  bool operator==(const ProbeArea&) const = default;
};

struct ProbeFrame {
  std::string phase;  // "locked" or "running"
  std::string status_line;
  std::string notice;
  std::uint32_t delay_ms = 0;
  // Frames submitted to the screen so far; an unchanged frame is not submitted again.
  std::uint64_t shown_frames = 0;
  std::vector<ProbeArea> areas;
  std::vector<ProbeWidget> widgets;
  bool operator==(const ProbeFrame&) const = default;

  // The first widget whose text (or, failing that, id) is `text`; kind "" matches any.
  const ProbeWidget* find(std::string_view text, std::string_view kind = {}) const;
  const ProbeWidget* find_id(std::string_view id) const;
  const ProbeArea* area(std::string_view id) const;
  std::vector<const ProbeWidget*> all(std::string_view kind) const;
};

std::string probe_json(const ProbeFrame& frame);

#ifdef VOVERE_TESTS
class Probe {
 public:
  static Probe& get();
  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }
  // Writes changed frames to `path` (VOVERE_UI_PROBE) from now on.
  void write_to(std::filesystem::path path) { path_ = std::move(path); }

  void begin_frame();
  void end_frame(std::chrono::steady_clock::time_point now);
  ProbeFrame& current() { return current_; }
  const ProbeFrame& last() const { return last_; }

  void widget(ProbeWidget w) {
    if (enabled_) current_.widgets.push_back(std::move(w));
  }
  void area(ProbeArea a) {
    if (enabled_) current_.areas.push_back(std::move(a));
  }

 private:
  bool enabled_ = false;
  std::optional<std::filesystem::path> path_;
  ProbeFrame current_;
  ProbeFrame last_;
  ProbeFrame written_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point written_at_{};
};
#endif

inline ProbeRect probe_rect(ImVec2 min, ImVec2 max) {
  return {min.x, min.y, max.x, max.y};
}

// Reports a widget when the probe is built in and on (nothing otherwise).
inline void probe_widget([[maybe_unused]] std::string_view kind,
                         [[maybe_unused]] std::string_view text,
                         [[maybe_unused]] std::string_view id, [[maybe_unused]] ImVec2 min,
                         [[maybe_unused]] ImVec2 max, [[maybe_unused]] bool enabled = true,
                         [[maybe_unused]] bool selected = false,
                         [[maybe_unused]] bool focused = false,
                         [[maybe_unused]] bool active = false,
                         [[maybe_unused]] std::uint32_t colour = 0) {
#ifdef VOVERE_TESTS
  Probe& p = Probe::get();
  if (!p.enabled()) return;
  p.widget(ProbeWidget{std::string(kind), std::string(text), std::string(id), probe_rect(min, max),
                       enabled, selected, focused, active, colour});
#endif
}

inline void probe_area([[maybe_unused]] std::string_view kind, [[maybe_unused]] std::string_view id,
                       [[maybe_unused]] ImVec2 min, [[maybe_unused]] ImVec2 max,
                       [[maybe_unused]] std::uint32_t fill) {
#ifdef VOVERE_TESTS
  Probe& p = Probe::get();
  if (!p.enabled()) return;
  p.area(ProbeArea{std::string(kind), std::string(id), probe_rect(min, max), fill});
#endif
}

// The frame values: phase, status line, notice, the delay asked for.
inline void probe_values([[maybe_unused]] std::string_view phase,
                         [[maybe_unused]] std::string_view status,
                         [[maybe_unused]] std::string_view notice) {
#ifdef VOVERE_TESTS
  Probe& p = Probe::get();
  if (!p.enabled()) return;
  p.current().phase = phase;
  p.current().status_line = status;
  p.current().notice = notice;
#endif
}

inline void probe_delay([[maybe_unused]] std::uint32_t ms) {
#ifdef VOVERE_TESTS
  Probe& p = Probe::get();
  if (p.enabled()) p.current().delay_ms = ms;
#endif
}

inline void probe_shown_frames([[maybe_unused]] std::uint64_t n) {
#ifdef VOVERE_TESTS
  Probe& p = Probe::get();
  if (p.enabled()) p.current().shown_frames = n;
#endif
}

}  // namespace vovere::gui::ui
