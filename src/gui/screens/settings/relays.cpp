// The Relays tab.
#include "gui/screens/settings/relays.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/commands/action_support.hpp"
#include "gui/commands/text_rules.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/screens/settings/priority_drag.hpp"
#include "gui/screens/settings/settings_ui.hpp"
#include "gui/screens/settings/settings_window.hpp"
#include "gui/services/relay_test.hpp"
#include "gui/ui/probe.hpp"

namespace vovere::gui::screens {

using namespace ui;
using namespace settings_ui;
using storage::RelayEndpoint;
using storage::RelayEndpointKind;

namespace {

struct Prefix {
  std::string_view text;
  RelayEndpointKind kind;
};
// No entry is the beginning of another, so their order does not matter. The match is
// case-sensitive.
constexpr std::array<Prefix, 7> kPrefixes{{
    {"https://", RelayEndpointKind::DirectoryHttps},
    {"http://", RelayEndpointKind::DirectoryHttps},
    {"wss://", RelayEndpointKind::RelayTcp},
    {"ws://", RelayEndpointKind::RelayTcp},
    {"relay://", RelayEndpointKind::RelayTcp},
    {"tcp://", RelayEndpointKind::RelayTcp},
    {"quic://", RelayEndpointKind::RelayQuic},
}};

// C0 and C1 controls and DEL, as bytes of UTF-8 text.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass as
    // less than 0x20.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C1 controls are two bytes in UTF-8: C2 85 is refused, while C2 A9 is a printable sign and
    // passes. A C2 at the very end has no second byte to look at.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The widget id of an endpoint's control: its URL and its place among equal URLs.
std::string endpoint_id(std::string_view kind, const std::string& url, std::size_t twin) {
  return fmt::format("{}:{}#{}", kind, url, twin);
}

}  // namespace

// Serves as the validity check too: nullopt means that the URL is refused.
std::optional<RelayEndpointKind> relay_url_kind(std::string_view url) {
  for (const auto& prefix : kPrefixes) {
    if (!url.starts_with(prefix.text)) continue;
    const std::string_view rest = url.substr(prefix.text.size());
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty()) return std::nullopt;
    // Removing white space shortens the text exactly when there was some, so a different size
    // means a refusal.
    if (has_control(url) || remove_white_space(url).size() != url.size()) return std::nullopt;
    return prefix.kind;
  }
  return std::nullopt;
}

// The returned text is a refusal; nullopt means the list now holds the endpoint.
std::optional<std::string_view> add_or_update_relay(std::vector<RelayEndpoint>& list,
                                                    std::string_view typed_url,
                                                    std::string_view typed_label) {
  // Trimmed before the check, so spaces around a pasted URL do no harm, and the trimmed form is
  // what gets compared and stored.
  const std::string url(trim_unicode(typed_url));
  const auto kind = relay_url_kind(url);
  if (!kind) return kRelayUrlRefusal;
  std::string label(trim_unicode(typed_label));
  if (label.empty()) label = "Custom relay";
  RelayEndpoint endpoint{url, *kind, std::move(label), true, kAddedRelayPriority};
  for (auto& existing : list) {
    if (existing.url == url) {
      // The endpoint keeps its place in the list, but everything else is replaced: an update also
      // switches it on and sets its priority back to kAddedRelayPriority.
      existing = std::move(endpoint);
      return std::nullopt;
    }
  }
  list.push_back(std::move(endpoint));
  return std::nullopt;
}

// Sends the settings as they stand now, so edits still waiting go along with any save. On failure
// it leaves the reason in status_text and returns false; callers write their own success text only
// on true.
bool save_preferences(GuiState& state) {
  const PostOutcome outcome = send_settings_snapshot(state);
  // Cleared even when sending failed, so the tab does not try again in every frame.
  state.settings_screens.relay_save_waiting = false;
  if (auto text = detail::not_sent_text(state, outcome, "Settings")) {
    state.status_text = std::move(*text);
    return false;
  }
  return true;
}

// Sends edits whose wait is not over yet; does nothing when none are waiting.
void flush_waiting_relay_save(GuiState& state) {
  if (state.settings_screens.relay_save_waiting) save_preferences(state);
}

// Takes the results that workers have sent and frees their URLs for another test. If several
// arrive together, relay_status shows the last one.
void poll_relay_endpoint_test(GuiState& state) {
  for (auto& [url, text] : state.take_relay_test_results()) {
    state.relay_status = fmt::format("{}: {}", url, text);
    state.settings_screens.relay_tests_running.erase(url);
  }
}

// At most one test runs per URL, and a URL that is not in the list is ignored.
void start_relay_endpoint_test(GuiState& state, const std::string& url) {
  auto& own = state.settings_screens;
  if (own.relay_tests_running.contains(url)) return;
  bool listed = false;
  for (const auto& endpoint : state.app_preferences.relay_endpoints) listed |= endpoint.url == url;
  if (!listed) return;
  state.relay_status = fmt::format("Testing {}...", url);
  state.relay_test_results[url] = "Testing...";
  RelayTestSender sender(state.relay_test_rx);
  try {
    // The thread is detached, so it holds only copies of the URL and the sender, never the state;
    // its result comes back through poll_relay_endpoint_test.
    own.start_thread([url, sender] { test_relay_endpoint(url, sender); }).detach();
    // Marked only after the start succeeded. A thread that fails to start throws past this line,
    // and the URL can be tested again.
    own.relay_tests_running.insert(url);
  } catch (const std::system_error& e) {
    const std::string text = fmt::format("Test failed: {}", e.what());
    state.relay_status = fmt::format("{}: {}", url, text);
    state.relay_test_results[url] = text;
  }
}

void add_relay_endpoint(GuiState& state) {
  if (auto refusal = add_or_update_relay(state.app_preferences.relay_endpoints,
                                         state.new_relay_url, state.new_relay_label)) {
    state.relay_status = std::string(*refusal);
    return;
  }
  // The fields are emptied only once the endpoint is accepted; after a refusal the typed text
  // stays for correction.
  state.new_relay_url.clear();
  state.new_relay_label.clear();
  if (save_preferences(state)) state.status_text = "Saved relay endpoint";
}

// Edits the endpoints in place but never adds or removes one, so the references and indices hold
// for the whole loop. Test and Remove are returned as requests for the caller to carry out.
RelayRequests draw_relay_endpoints(std::vector<RelayEndpoint>& list,
                                   const std::map<std::string, std::string>& results) {
  RelayRequests r;
  const float box_width = ImGui::GetContentRegionAvail().x;
  for (std::size_t i = 0; i < list.size(); ++i) {
    RelayEndpoint& endpoint = list[i];
    // Counts the earlier endpoints with the same URL: of three equal ones the last gets 2. This
    // keeps the widget ids apart.
    std::size_t twin = 0;
    for (std::size_t k = 0; k < i; ++k) twin += list[k].url == endpoint.url;
    const std::string url = endpoint.url;  // an edit below must not move the ids
    ImGui::PushID(url.data(), url.data() + url.size());
    ImGui::PushID(static_cast<int>(twin));
    {
      FramedBox box(ImVec2(6, 6), ImVec2(6, 6), std::nullopt, WINDOW_THEME.inactive.radius,
                    WINDOW_THEME.noninteractive.outline, box_width);
      {
        // The URL takes what the switch, the kind and the buttons leave of the line.
        const std::string kind(storage::relay_endpoint_kind_text(endpoint.kind));
        // The checkbox is as wide as a frame is high; the four spacings lie between the five items
        // of the line.
        const float rest = ImGui::GetFrameHeight() + text_size(kind, small()).x +
                           settings_ui::button_width("Test", true) +
                           settings_ui::button_width("Remove", true) +
                           ImGui::GetStyle().ItemSpacing.x * 4 + 6;
        const float url_room = ImGui::GetContentRegionAvail().x - rest;
        WrapRow header;
        header.place(ImGui::GetFrameHeight());
        // A switch is a finished edit and asks for a save at once; the label and the priority
        // below report an edit in progress.
        if (ImGui::Checkbox("##enabled", &endpoint.enabled)) r.changed_now = true;
        probe_widget("checkbox", endpoint.enabled ? "on" : "off", endpoint_id("enabled", url, twin),
                     ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true, endpoint.enabled);
        header.fitted(display_line(url), body(colour::kBright), url_room);
        header.text(kind, small(colour::kMuted));
        const std::string test_id = endpoint_id("test", url, twin);
        const std::string remove_id = endpoint_id("remove", url, twin);
        if (header.button("Test", settings_ui::with_id(test_id, true)))
          r.test_request = url;
        if (header.button("Remove", settings_ui::with_id(remove_id, true)))
          r.remove_request = url;
      }
      {
        Row fields;
        fields.text("Label");
        const std::string label_id = endpoint_id("label", url, twin);
        const FieldResult f = fields.field(endpoint.label, label_id);
        if (f.changed) r.changed_editing = true;
        // Asks about the last item drawn, so it has to come right after the field.
        if (ImGui::IsItemDeactivatedAfterEdit()) r.edit_ended = true;
        fields.text("Priority");
        ImGui::SameLine();
        const DragResult d = priority_drag(endpoint_id("priority", url, twin), endpoint.priority);
        if (d.changed) r.changed_editing = true;
        if (d.edit_ended) r.edit_ended = true;
      }
      if (auto found = results.find(url); found != results.end()) note_text(found->second);
    }
    ImGui::PopID();
    ImGui::PopID();
    space(6);
  }
  return r;
}

// Results are polled before drawing, so they show in this frame. Requests are carried out after
// the list is drawn, and saving comes last, when all changes of the frame are known.
void show_relays_tab(GuiState& state) {
  poll_relay_endpoint_test(state);
  section_heading("Rendezvous & Relays");
  const std::map<std::string, std::string> results = state.relay_test_results;
  auto& list = state.app_preferences.relay_endpoints;
  const RelayRequests r = draw_relay_endpoints(list, results);
  if (r.test_request) start_relay_endpoint_test(state, *r.test_request);
  bool save_now = r.changed_now;
  if (r.remove_request) {
    // Matches by URL, so all endpoints with the same URL go together.
    std::erase_if(list, [&](const RelayEndpoint& e) { return e.url == *r.remove_request; });
    if (save_preferences(state)) state.status_text = "Removed relay endpoint";
    // The save above already carried a switch changed in this frame.
    save_now = false;
  }
  separator(6);
  section_heading("Add Endpoint");
  {
    Row row;
    row.text("URL");
    row.field(state.new_relay_url, "new-relay-url");
  }
  {
    Row row;
    row.text("Label");
    row.field(state.new_relay_label, "new-relay-label");
    if (row.button("Add")) {
      add_relay_endpoint(state);
      save_now = false;
    }
  }
  if (!state.relay_status.empty()) note_text(state.relay_status);

  // Saving: at once for the switches; for edits in progress when they end, or after 500 ms.
  auto& own = state.settings_screens;
  const SteadyInstant now = state.clocks->monotonic();
  // Later changes do not move the start: with edits at 0, 200 and 400 ms, the save comes in the
  // first frame at or after 500 ms, even if typing goes on.
  if (r.changed_editing && !own.relay_save_waiting) {
    own.relay_save_waiting = true;
    own.relay_saved_at = now;  // the wait starts with the first change
  }
  // An immediate save also ends a wait begun just above. Otherwise an edit that ends after its
  // changes were sent finds no wait and causes no second save.
  if (save_now) {
    save_preferences(state);
  } else if (own.relay_save_waiting &&
             (r.edit_ended || now - *own.relay_saved_at >= kRelaySaveInterval)) {
    save_preferences(state);
  }
}

}  // namespace vovere::gui::screens
