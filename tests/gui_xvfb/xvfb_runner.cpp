/*
 * Runs one copy of the program in a folder of its own and drives it from outside as a user would,
 * through xdotool, xclip and screenshots. The program is told through VOVERE_UI_PROBE where to
 * write its probe, a JSON description of its frame. Waits poll that file, and clicks take their
 * coordinates from the widget rectangles in it. start() has to run before a probe can be read.
 * Input is sent without feedback, so the higher-level actions repeat it until the probe shows the
 * wanted result or their attempts run out.
 */
#include "xvfb_runner.hpp"

#include <glob.h>
#include <stb_image.h>

namespace vovere::testing {

namespace {

// A file that cannot be opened gives an empty string, which parse_probe() then turns into "no
// frame".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Anything but an array of four gives a default rectangle instead of an error.
gui::ui::ProbeRect rect_of(const nlohmann::json& j) {
  if (!j.is_array() || j.size() != 4) return {};
  return {j[0].get<float>(), j[1].get<float>(), j[2].get<float>(), j[3].get<float>()};
}

// Text that is not a complete JSON object, such as an empty or half-written file, gives nullopt.
// The parser is called with exceptions off, so a polling caller simply reads again.
std::optional<gui::ui::ProbeFrame> parse_probe(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  gui::ui::ProbeFrame f;
  f.phase = j.value("phase", "");
  f.status_line = j.value("status_line", "");
  f.notice = j.value("notice", "");
  f.delay_ms = j.value("delay_ms", 0u);
  f.shown_frames = j.value("shown_frames", std::uint64_t{0});
  for (const auto& a : j.value("areas", nlohmann::json::array())) {
    f.areas.push_back(
        {a.value("kind", ""), a.value("id", ""), rect_of(a["rect"]), a.value("fill", 0u)});
  }
  for (const auto& w : j.value("widgets", nlohmann::json::array())) {
    gui::ui::ProbeWidget pw;
    pw.kind = w.value("kind", "");
    pw.text = w.value("text", "");
    pw.id = w.value("id", "");
    pw.rect = rect_of(w["rect"]);
    // A widget without this key counts as enabled, while the other flags default to false.
    pw.enabled = w.value("enabled", true);
    pw.selected = w.value("selected", false);
    pw.focused = w.value("focused", false);
    pw.active = w.value("active", false);
    pw.colour = w.value("colour", 0u);
    f.widgets.push_back(std::move(pw));
  }
  return f;
}

// Gives one "NAME=value" entry, or none if the variable is unset. A variable that is set but empty
// is still passed on, as "NAME=".
std::vector<std::string> inherited(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  return {std::string(name) + "=" + value};
}

}  // namespace

std::optional<Screenshot> Screenshot::take(const std::string& display, const fs::path& file) {
  run_tool({"import", "-window", "root", file.string()}, display, 30s);
  int w = 0;
  int h = 0;
  int n = 0;
  // The last argument forces three channels whatever the file holds (n only receives the file's
  // own count), so the buffer is exactly w * h * 3 bytes.
  unsigned char* data = stbi_load(file.c_str(), &w, &h, &n, 3);
  if (data == nullptr) return std::nullopt;
  Screenshot s;
  s.width_ = w;
  s.height_ = h;
  s.rgb_.assign(data, data + static_cast<std::size_t>(w) * h * 3);
  stbi_image_free(data);
  return s;
}

// Outside the picture each channel is -1, a value no loaded pixel has, so a comparison with a real
// colour fails there instead of reading past the buffer.
Pixel Screenshot::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1, -1, -1};
  const unsigned char* p = &rgb_[(static_cast<std::size_t>(y) * width_ + x) * 3];
  return {p[0], p[1], p[2]};
}

// Looks for one clearly coloured pixel, with x1 and y1 exclusive and the area clipped to the
// picture. The spread between the strongest and weakest channel decides: (100, 200, 100) has 100
// and counts, the grey (56, 58, 64) has 8 and does not.
bool Screenshot::has_colour(int x0, int y0, int x1, int y1) const {
  for (int y = std::max(0, y0); y < std::min(height_, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(width_, x1); ++x) {
      const Pixel p = at(x, y);
      const int hi = std::max({p.r, p.g, p.b});
      const int lo = std::min({p.r, p.g, p.b});
      if (hi - lo > 80) return true;
    }
  }
  return false;
}

ProgramCopy::ProgramCopy(const fs::path& root, std::string display)
    : dir_(root), display_(std::move(display)) {
  home_ = dir_ / "home";
  fs::create_directories(home_ / ".local/share");
  fs::create_directories(home_ / ".config");
  fs::create_directories(home_ / ".cache");
  // Becomes XDG_RUNTIME_DIR in start(). That directory must be accessible to its owner only, hence
  // the mode set next.
  fs::create_directories(home_ / "run");
  ::chmod((home_ / "run").c_str(), 0700);
  fs::create_directories(bin_dir());
  exe_ = dir_ / "vovere";
  probe_file_ = dir_ / "probe.json";
  std::error_code ec;
  // A hard link where the build tree shares the file system; the program replaces its file
  // by a rename when it seals, so the build's copy never changes.
  fs::create_hard_link(PROGRAM_PATH, exe_, ec);
  if (ec) fs::copy_file(PROGRAM_PATH, exe_, fs::copy_options::overwrite_existing);
}

ProgramCopy::~ProgramCopy() {
  if (process_) process_->stop();
}

// May be called again after close() to restart in the same home, which keeps what the program
// stored there.
void ProgramCopy::start(std::vector<std::string> env, std::vector<std::string> args) {
  std::vector<std::string> full = {
      "HOME=" + home_.string(),
      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
      "PATH=" + bin_dir().string() + ":/usr/bin:/bin",
      "VOVERE_LISTEN=127.0.0.1:0",
      "VOVERE_UI_PROBE=" + probe_file_.string(),
  };
  if (!display_.empty()) full.push_back("DISPLAY=" + display_);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "VOVERE_LOG"}) {
    for (auto& e : inherited(name)) full.push_back(e);
  }
  // A variable given here replaces the default of the same name.
  for (auto& e : env) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(full, [&](const std::string& have) { return have.starts_with(name); });
    full.push_back(std::move(e));
  }
  std::vector<std::string> argv;
  // With a namespace set, "ip netns exec" becomes the command and the program its argument. The
  // tool's place differs between systems, so both are considered.
  if (!netns_.empty()) {
    argv = {::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip", "netns", "exec",
            netns_};
  }
  argv.push_back(exe_.string());
  for (auto& a : args) argv.push_back(std::move(a));
  std::error_code ec;
  // A probe left by an earlier run could satisfy a wait before the new process has drawn anything.
  fs::remove(probe_file_, ec);
  process_.emplace(std::move(argv), std::move(full), dir_ / "output.log", dir_);
}

// Returns the exit status, or nullopt if nothing was started or the process outlasts both waits.
// SIGTERM follows only when the first wait runs out, so the call can take about twice the timeout.
std::optional<int> ProgramCopy::close(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  // The window closes the way a window manager asks it to.
  if (!display_.empty()) run_tool({CLOSE_WINDOW_PATH}, display_);
  if (auto status = process_->wait(timeout)) return status;
  process_->signal(SIGTERM);
  return process_->wait(timeout);
}

std::optional<gui::ui::ProbeFrame> ProgramCopy::probe() const {
  return parse_probe(read_file(probe_file_));
}

// Returns the very frame that met the condition, so callers can take rectangles from it without
// reading a later, different one. The condition runs on every readable poll and should have no
// side effects.
std::optional<gui::ui::ProbeFrame> ProgramCopy::wait_probe(
    const std::function<bool(const gui::ui::ProbeFrame&)>& condition,
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto f = probe(); f && condition(*f)) return f;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// True means only that the widget was found and a click sent, not that the program reacted;
// click_until() checks that. If the probe never settles within the limit, the last text read is
// used.
bool ProgramCopy::click(const std::string& label, const std::string& kind) {
  // A frame that just changed its layout may move the widget again: click where it has
  // stayed for a moment (bounded).
  std::string text = read_file(probe_file_);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    std::string again = read_file(probe_file_);
    if (again == text) break;
    text = std::move(again);
  }
  auto f = parse_probe(text);
  if (!f) return false;
  const auto* w = f->find(label, kind);
  if (w == nullptr) return false;
  click_at(w->rect.cx(), w->rect.cy());
  return true;
}

// Coordinates are cut to whole pixels, 99.7 to 99. The pointer move is synchronous, so the button
// is not pressed at the old place.
void ProgramCopy::click_at(float x, float y) {
  run_tool({"xdotool", "mousemove", "--sync", std::to_string(static_cast<int>(x)),
            std::to_string(static_cast<int>(y))},
           display_);
  run_tool({"xdotool", "click", "1"}, display_);
}

void ProgramCopy::drag(float x0, float y0, float x1, float y1) {
  // Frames come slowly under load, and the toolkit reads the button once per frame: each
  // step waits until a frame has drawn it (the probe changes), bounded.
  const auto next_frame = [&](const std::string& before, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_file(probe_file_) == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
  };
  run_tool({"xdotool", "mousemove", "--sync", std::to_string(static_cast<int>(x0)),
            std::to_string(static_cast<int>(y0))},
           display_);
  std::string before = read_file(probe_file_);
  run_tool({"xdotool", "mousedown", "1"}, display_);
  next_frame(before, 1s);
  // Five equal steps, the last exactly on the target: from 100 to 200 the pointer stops at 120,
  // 140, 160, 180 and 200.
  for (int i = 1; i <= 5; ++i) {
    const float x = x0 + (x1 - x0) * static_cast<float>(i) / 5.0f;
    const float y = y0 + (y1 - y0) * static_cast<float>(i) / 5.0f;
    before = read_file(probe_file_);
    run_tool({"xdotool", "mousemove", "--sync", std::to_string(static_cast<int>(x)),
              std::to_string(static_cast<int>(y))},
             display_);
    next_frame(before, 3s);
  }
  run_tool({"xdotool", "mouseup", "1"}, display_);
}

// The keys go to whatever has the focus, so the field must be clicked first.
void ProgramCopy::type(const std::string& text) {
  run_tool({"xdotool", "type", "--delay", "30", text}, display_, 60s);
}

// Looks the widget up afresh for each of up to three clicks and gives up at once if it is not
// there. As a slow reaction leads to another click, use it where a repeated click does no harm.
bool ProgramCopy::click_until(const std::string& label,
                              const std::function<bool(const gui::ui::ProbeFrame&)>& condition,
                              std::chrono::milliseconds each) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!click(label)) return false;
    if (wait_probe(condition, each)) return true;
  }
  return false;
}

// The field must already have the focus: the id serves only to check the result, not to direct the
// keys.
bool ProgramCopy::clear_field(const std::string& id) {
  // Select all and delete, until the probe shows the field empty: keys that reach the window
  // between two frames can be taken in one frame, out of order.
  for (int attempt = 0; attempt < 10; ++attempt) {
    key("ctrl+a");
    key("BackSpace");
    if (wait_probe(
            [&](const gui::ui::ProbeFrame& frame) {
              const auto* field = frame.find_id(id);
              return field != nullptr && field->text.empty();
            },
            3s))
      return true;
  }
  return false;
}

bool ProgramCopy::fill(const std::string& id, const std::string& text) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto f = wait_probe([&](const gui::ui::ProbeFrame& frame) { return frame.find_id(id); }, 10s);
    if (!f) return false;
    const auto* w = f->find_id(id);
    click_at(w->rect.cx(), w->rect.cy());
    // Going round again repeats the click, which gives the field another chance to take the focus.
    if (!clear_field(id)) continue;
    type(text);
    if (wait_probe(
            [&](const gui::ui::ProbeFrame& frame) {
              // The match is exact, so a field that alters or shortens its input never counts as
              // filled.
              const auto* field = frame.find_id(id);
              return field != nullptr && field->text == text;
            },
            5s))
      return true;
  }
  return false;
}

// Works like fill(), but the text arrives in one paste instead of key by key. The clipboard is set
// once and serves all attempts.
bool ProgramCopy::paste(const std::string& id, const std::string& text) {
  set_clipboard(text);
  for (int attempt = 0; attempt < 6; ++attempt) {
    auto f = wait_probe([&](const gui::ui::ProbeFrame& frame) { return frame.find_id(id); }, 10s);
    if (!f) return false;
    const auto* w = f->find_id(id);
    click_at(w->rect.cx(), w->rect.cy());
    if (!clear_field(id)) continue;
    // The clipboard tool may not serve the text for the first paste.
    key("ctrl+v");
    if (wait_probe(
            [&](const gui::ui::ProbeFrame& frame) {
              const auto* field = frame.find_id(id);
              return field != nullptr && field->text == text;
            },
            10s))
      return true;
  }
  return false;
}

void ProgramCopy::key(const std::string& name) {
  run_tool({"xdotool", "key", name}, display_);
}

std::string ProgramCopy::clipboard() const {
  return run_tool({"xclip", "-selection", "clipboard", "-o"}, display_);
}

void ProgramCopy::set_clipboard(const std::string& text) {
  const fs::path file = dir_ / "clipboard.txt";
  {
    // The inner block closes the stream, so the text is fully written before xclip reads the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  run_tool({"xclip", "-selection", "clipboard", "-i", file.string()}, display_);
}

// Errors in the copying are ignored and do not affect the returned picture. The target folder is
// shared, so two copies of the program need different names or the later picture replaces the
// earlier.
std::optional<Screenshot> ProgramCopy::screenshot(const std::string& name) const {
  auto shot = Screenshot::take(display_, dir_ / (name + ".png"));
  // Kept for review beside the test binary.
  std::error_code ec;
  fs::create_directories(SCREENSHOT_DIR, ec);
  fs::copy_file(dir_ / (name + ".png"), fs::path(SCREENSHOT_DIR) / (name + ".png"),
                fs::copy_options::overwrite_existing, ec);
  return shot;
}

std::string ProgramCopy::log_text() const {
  std::string text;
  const fs::path profiles = home_ / ".local/share/VOVERE/profiles";
  std::error_code ec;
  // With the error code, a profiles folder that does not exist yet yields no entries, and the
  // result is empty rather than an exception.
  for (const auto& entry : fs::directory_iterator(profiles, ec)) {
    if (entry.path().extension() == ".log") text += read_file(entry.path());
  }
  return text;
}

std::string ProgramCopy::output() const {
  return read_file(dir_ / "output.log");
}

}  // namespace vovere::testing
