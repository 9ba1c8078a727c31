#include "gui/screens/dialogs/dialogs.hpp"

#include <cfloat>

#include <imgui_internal.h>

#include "gui/commands/action_support.hpp"
#include "gui/commands/channel_admin.hpp"
#include "gui/commands/hub_admin.hpp"
#include "gui/commands/identity_actions.hpp"
#include "gui/commands/invites.hpp"
#include "gui/screens/dialogs/settings_bodies.hpp"
#include "gui/screens/settings/relays.hpp"
#include "gui/screens/task_windows/task_windows.hpp"
#include "gui/ui/fonts.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

namespace {

using namespace ui;

constexpr ImGuiWindowFlags kTaskFlags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_AlwaysAutoResize;
constexpr ImGuiWindowFlags kSearchFlags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;

// One window's frame: the title in the heading font, Begin with or without a close control.
class Window {
 public:
  Window(const char* title, bool* keep_open, ImGuiWindowFlags flags) {
    ImFont* font = font_of(heading());
    // Read without GetCurrentWindow, which marks the window as written: between the panels
    // the current window is the toolkit's fallback, which would then be drawn as "Debug".
    ImGuiWindow* parent = GImGui->CurrentWindow;
    if (font) ImGui::PushFont(font);
    // The panels' fill is the toolkit's window colour; these windows have their own, which
    // Begin draws.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_u32(WINDOW_THEME.window_background));
    shown_ = ImGui::Begin(title, keep_open, flags);
    ImGui::PopStyleColor();
    if (font) {
      // PopFont would pop the texture from this window's list, which holds only the one its
      // Begin pushed, while PushFont pushed onto the parent's: undo the push where it was made.
      ImGuiContext& g = *GImGui;
      parent->DrawList->PopTextureID();
      g.FontStack.pop_back();
      ImGui::SetCurrentFont(g.FontStack.empty() ? ImGui::GetDefaultFont() : g.FontStack.back());
    }
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const ImVec2 max(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
    // The window's shadow, on its own list so that it falls on what lies below.
    draw_shadow_outside(w->DrawList, w->Pos, max, WINDOW_THEME.window_radius,
                        WINDOW_THEME.window_shadow);
    probe_area("window", title, w->Pos, max, rgb_code(WINDOW_THEME.window_background));
  }
  ~Window() { ImGui::End(); }
  // On the frame the window opens: the keyboard goes to its first field.
  void focus_first_field() {
    if (shown_ && ImGui::IsWindowAppearing()) ui::focus_next_field();
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  bool shown() const { return shown_; }

 private:
  bool shown_ = false;
};

void centre_next_window(ImVec2 centre) {
  ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
}

// Copies the field's text for the action; empties the field and closes the window only when
// the action took it. An empty field does nothing.
template <typename Action>
void take_out(std::string& field, bool& open, Action&& action) {
  if (field.empty()) return;
  const std::string text = field;
  if (accepted(action(text))) {
    field.clear();
    open = false;
  }
}

// The hit rows, built once per result set (and again when the minute changes, for the
// "Yesterday" forms of the times).
const std::vector<HitRow>& cached_hit_rows(const GuiState& state) {
  struct Cache {
    std::vector<std::pair<MessageId, std::size_t>> key;  // each hit's id and text size
    std::uint64_t minute = 0;
    std::vector<HitRow> rows;
  };
  static Cache cache;
  std::vector<std::pair<MessageId, std::size_t>> key;
  key.reserve(state.search_results.size());
  for (const auto& hit : state.search_results) key.emplace_back(hit.message_id, hit.text.size());
  const std::uint64_t minute = state.clocks->system_ms() / 60'000;
  if (key != cache.key || minute != cache.minute || cache.rows.size() != key.size()) {
    cache.rows = hit_rows(state.search_results, *state.clocks);
    cache.key = std::move(key);
    cache.minute = minute;
  }
  return cache.rows;
}

void open_hit(GuiState& state, const storage::ArchiveSearchResult& hit) {
  // The context is asked for first: a channel opened without it would show whatever is cached.
  const PostOutcome outcome = state.post(SupervisorCommand(
      SupervisorCommand::LoadMessageContext{hit.hub_id, hit.channel_id, hit.message_id, 25, 25}));
  if (auto text = detail::not_sent_text(state, outcome, "Message context")) {
    state.search_summary = std::move(*text);
    return;
  }
  state.select_channel(hit.hub_id, hit.channel_id, false);
  state.jump_to_message = hit.message_id;
  state.show_search_window = false;
}

}  // namespace

void after_create_hub(GuiState& state, bool keep_open, const CreateHubRequests& r) {
  if (!keep_open) state.show_create_hub = false;
  if (r.create)
    take_out(state.dialog_text_input, state.show_create_hub,
             [&](const std::string& t) { return create_hub(state, t); });
}

void after_create_channel(GuiState& state, bool keep_open, const CreateChannelRequests& r) {
  if (!keep_open) state.show_create_channel = false;
  if (!r.text && !r.voice) return;
  const bool voice = r.voice;  // voice wins over Enter in the same frame
  take_out(state.dialog_text_input, state.show_create_channel,
           [&](const std::string& t) { return create_channel(state, t, voice); });
}

void after_connect(GuiState& state, bool keep_open, const ConnectRequests& r) {
  if (!keep_open) state.show_connect_peer = false;
  if (r.connect)
    take_out(state.dialog_text_input, state.show_connect_peer,
             [&](const std::string& t) { return connect_to_address(state, t); });
}

void after_invite(GuiState& state, bool keep_open) {
  if (keep_open) return;
  state.invite_legacy_text.reset();
  state.invite_link.reset();
  state.invite_code.reset();
}

void after_join(GuiState& state, const JoinRequests& r) {
  if (r.join)
    take_out(state.join_code_input, state.show_join_with_code,
             [&](const std::string& t) { return join_with_code_or_link(state, t); });
}

void after_search(GuiState& state, bool keep_open, const SearchRequests& r) {
  if (!keep_open) state.show_search_window = false;
  if (r.search) search_archive(state);
  if (r.opened) open_hit(state, *r.opened);
}

void show_dialogs(GuiState& state, ImVec2 centre) {
  std::optional<std::string> clipboard;

  // 1. Create Hub
  if (state.show_create_hub) {
    bool keep_open = true;
    CreateHubRequests r;
    centre_next_window(centre);
    {
      Window w("Create Hub", &keep_open, kTaskFlags);
      w.focus_first_field();
      if (w.shown()) r = draw_create_hub_body(state.dialog_text_input);
    }
    after_create_hub(state, keep_open, r);
  }

  // 2. Create Channel
  if (state.show_create_channel) {
    bool keep_open = true;
    CreateChannelRequests r;
    centre_next_window(centre);
    {
      Window w("Create Channel", &keep_open, kTaskFlags);
      w.focus_first_field();
      if (w.shown()) r = draw_create_channel_body(state.dialog_text_input);
    }
    after_create_channel(state, keep_open, r);
  }

  // 3. Connect to Peer
  if (state.show_connect_peer) {
    bool keep_open = true;
    ConnectRequests r;
    centre_next_window(centre);
    {
      Window w("Connect to Peer", &keep_open, kTaskFlags);
      w.focus_first_field();
      if (w.shown())
        r = draw_connect_body(state.dialog_text_input, state.advertised_addr.to_string());
    }
    after_connect(state, keep_open, r);
  }

  // 4. Invite
  if (state.invite_legacy_text) {
    bool keep_open = true;
    InviteRequests r;
    centre_next_window(centre);
    ImGui::SetNextWindowSizeConstraints(ImVec2(300, 0), ImVec2(FLT_MAX, FLT_MAX));
    {
      Window w("Invite", &keep_open, kTaskFlags);
      if (w.shown()) r = draw_invite_body(state.invite_code, state.invite_link);
    }
    if (r.copy) clipboard = std::move(r.copy);
    after_invite(state, keep_open);
  }

  // 5. Join with a Code (no close control: the body's Cancel closes it)
  if (state.show_join_with_code) {
    JoinRequests r;
    centre_next_window(centre);
    {
      Window w("Join with a Code", nullptr, kTaskFlags);
      w.focus_first_field();
      if (w.shown()) r = draw_join_body(state.join_code_input, state.show_join_with_code);
    }
    after_join(state, r);
  }

  // 6. Search Local Archive
  if (state.show_search_window) {
    bool keep_open = true;
    SearchRequests r;
    centre_next_window(centre);
    ImGui::SetNextWindowSize(ImVec2(640, 420), ImGuiCond_FirstUseEver);
    {
      Window w("Search Local Archive", &keep_open, kSearchFlags);
      if (w.shown())
        r = draw_search_body(state.search_query, state.search_scope, state.search_summary,
                             state.search_results, cached_hit_rows(state));
    }
    after_search(state, keep_open, r);
  }

  // 7. Settings
  if (state.show_settings) {
    bool keep_open = true;
    ImGui::SetNextWindowSize(ImVec2(760, 620), ImGuiCond_FirstUseEver);
    {
      Window w("Settings", &keep_open, 0);
      if (w.shown()) show_settings_window_body(state);
    }
    if (!keep_open) state.show_settings = false;
  }
  if (!state.show_settings) flush_waiting_relay_save(state);

  // 8. Hub Settings, only while its hub is selected
  if (state.show_hub_settings) {
    if (state.selected_hub_entry() == nullptr) {
      state.show_hub_settings = false;
    } else {
      bool keep_open = true;
      ImGui::SetNextWindowSize(ImVec2(760, 560), ImGuiCond_FirstUseEver);
      {
        Window w("Hub Settings", &keep_open, 0);
        if (w.shown()) show_hub_settings_window_body(state);
      }
      if (!keep_open) state.show_hub_settings = false;
    }
  }

  // 9. Channel Settings, only while its hub and channel are selected
  if (state.show_channel_settings) {
    if (state.selected_channel_entry() == nullptr) {
      state.show_channel_settings = false;
    } else {
      bool keep_open = true;
      ImGui::SetNextWindowSize(ImVec2(720, 520), ImGuiCond_FirstUseEver);
      {
        Window w("Channel Settings", &keep_open, 0);
        if (w.shown()) show_channel_settings_window_body(state);
      }
      if (!keep_open) state.show_channel_settings = false;
    }
  }

  if (clipboard) {
    if (ui::ui().clipboard != nullptr) {
      ui::ui().clipboard->set(*clipboard);
    } else {
      ImGui::SetClipboardText(clipboard->c_str());
    }
  }
}

}  // namespace vovere::gui::screens
