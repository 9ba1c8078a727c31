/*
 * Draws the insides of six small task windows with Dear ImGui and returns what the user asked for
 * in that frame. The text being typed lives in strings owned by the caller, so it survives between
 * frames, while each request struct starts empty on each call and holds true only for the frame of
 * the click or Enter. Nothing here creates, connects, joins or searches: the caller acts on the
 * returned struct. For the search window, hit_rows first turns the hits into display rows, and
 * draw_search_body then takes both lists, matched by index.
 */
#include "gui/screens/task_windows/task_windows.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "gui/screens/dialogs/one_line.hpp"
#include "gui/services/text_format.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

using namespace ui;

namespace {

constexpr Rgb kAddress{88, 200, 100};
constexpr std::size_t kHitPreview = 120;
// The width of a field the windows leave at the toolkit's default.
constexpr float kDefaultFieldWidth = 280;

FieldOptions field(std::string_view id, float width, std::string_view hint = {}) {
  FieldOptions o;
  o.id = id;
  o.width = width;
  o.hint = hint;
  return o;
}

// Names are used only when both are known; with just one of them, the hub and the channel both
// fall back to short hex ids, so a line never mixes the two forms.
std::string location(const storage::ArchiveSearchResult& hit) {
  if (hit.hub_name && hit.channel_name)
    return fmt::format("{} / #{}", display_one_line(*hit.hub_name),
                       display_one_line(*hit.channel_name));
  return fmt::format("{} / {}", short_hex(hit.hub_id), short_hex(hit.channel_id));
}

}  // namespace

CreateHubRequests draw_create_hub_body(std::string& name) {
  CreateHubRequests r;
  label("Hub name:");
  if (text_field(name, field("create-hub-name", kDefaultFieldWidth)).enter) r.create = true;
  space(4);
  if (button("Create")) r.create = true;
  return r;
}

CreateChannelRequests draw_create_channel_body(std::string& name) {
  CreateChannelRequests r;
  label("Channel name:");
  // Enter stands for the text channel, and a voice channel is made only through its own button.
  if (text_field(name, field("create-channel-name", kDefaultFieldWidth)).enter) r.text = true;
  space(4);
  if (button("Text Channel")) r.text = true;
  ImGui::SameLine();
  if (button("Voice Channel")) r.voice = true;
  return r;
}

ConnectRequests draw_connect_body(std::string& address, std::string_view shareable) {
  ConnectRequests r;
  label("Enter the address shown in the friend's Settings panel:");
  label("Address (host:port):", small(colour::kMuted));
  if (text_field(address, field("connect-address", kDefaultFieldWidth)).enter) r.connect = true;
  space(4);
  if (button("Connect")) r.connect = true;
  space(4);
  separator(6);
  label("Your shareable address:", small(colour::kMuted));
  label(shareable, {TextSize::Mono14, Weight::Regular, kAddress});
  return r;
}

InviteRequests draw_invite_body(const std::optional<std::string>& code,
                                const std::optional<std::string>& link) {
  InviteRequests r;
  if (code) {
    label("On the other device, open VOVERE, press Join and type this code:");
    space(8);
    label(*code, {TextSize::Mono34, Weight::Regular, colour::kBright});
    space(8);
    if (button("Copy Code")) r.copy = *code;
    space(8);
    label("Keep VOVERE open here until they have joined. The code works for 24 hours.",
          body(colour::kMuted));
  }
  if (link) {
    separator(6);
    label("Or send the full link:", body(colour::kMuted));
    // Both buttons write the same field, and a request left empty means nothing is to be copied.
    // Code and link are tested separately, so either part can appear without the other.
    if (button("Copy Link")) r.copy = *link;
  }
  return r;
}

JoinRequests draw_join_body(std::string& text, bool& open) {
  JoinRequests r;
  label("Type the code, or paste the link you were sent:");
  space(4);
  if (text_field(text, field("join-code", 260, "XXXX-XXXX")).enter) r.join = true;
  space(4);
  if (button("Join")) r.join = true;
  ImGui::SameLine();
  if (button("Cancel")) open = false;
  return r;
}

// The result keeps the order and length of the hits, because draw_search_body uses a row's index
// to find its hit. Filtering or sorting here would make a click open the wrong message.
std::vector<HitRow> hit_rows(const std::vector<storage::ArchiveSearchResult>& hits,
                             const Clocks& clocks) {
  std::vector<HitRow> rows;
  rows.reserve(hits.size());
  for (const auto& hit : hits) {
    HitRow row;
    // The id comes from the message, so two hits with identical visible text remain separate
    // widgets.
    row.id = "hit-" + core::to_hex(hit.message_id);
    row.text = fmt::format("{}  {}  {}\n{}", format_message_time(hit.timestamp, clocks),
                           display_one_line(hit.sender_label), location(hit),
                           display_one_line(one_line_preview(hit.text, kHitPreview)));
    rows.push_back(std::move(row));
  }
  return rows;
}

SearchRequests draw_search_body(std::string& query, std::uint8_t& scope, std::string_view status,
                                const std::vector<storage::ArchiveSearchResult>& hits,
                                const std::vector<HitRow>& rows) {
  SearchRequests r;
  static constexpr const char* kScopes[] = {"Current Channel", "Current Hub", "All Local"};
  const ImGuiStyle& style = ImGui::GetStyle();
  for (std::uint8_t i = 0; i < 3; ++i) {
    if (i != 0) ImGui::SameLine();
    ButtonOptions o;
    // The selected state is read before this button's click is handled, so a newly chosen scope is
    // highlighted from the next frame on.
    o.selected = scope == i;
    o.width = text_size(kScopes[i]).x + style.FramePadding.x * 2;
    if (selectable(kScopes[i], o)) scope = i;
  }
  space(6);
  const float button_width = text_size("Search").x + style.FramePadding.x * 2;
  // The field takes what the button and one gap leave: with 500 available, a 60-wide button and a
  // gap of 8 it gets 432. In a very narrow window it stops shrinking at 40.
  const float field_width =
      std::max(ImGui::GetContentRegionAvail().x - button_width - style.ItemSpacing.x, 40.0f);
  // The keyboard goes to the query when the window opens (past the scope buttons).
  if (ImGui::IsWindowAppearing()) focus_next_field();
  if (text_field(query, field("search-query", field_width, "Search your encrypted local archive"))
          .enter)
    r.search = true;
  ImGui::SameLine();
  if (button("Search")) r.search = true;
  if (!status.empty()) {
    space(6);
    label(status, small(colour::kMuted));
  }
  separator(6);
  ImGui::BeginChild("search-hits", ImVec2(0, 0), false);
  // The clipper draws only the rows in view and takes them all to be equally high. Each row's
  // format has exactly one line break, so a change that gives some rows more lines would upset the
  // scrolling.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const HitRow& row = rows[static_cast<std::size_t>(i)];
      ButtonOptions o;
      o.id = row.id;
      o.text = body(colour::kRowText);
      // Rows and hits arrive as separate lists, so the index is checked against hits as well. The
      // hit is copied into the request, which therefore stays valid if the caller replaces its
      // results.
      if (selectable(row.text, o) && static_cast<std::size_t>(i) < hits.size())
        r.opened = hits[static_cast<std::size_t>(i)];
    }
  }
  // ImGui needs EndChild after each BeginChild, whatever BeginChild returned.
  ImGui::EndChild();
  return r;
}

}  // namespace vovere::gui::screens
