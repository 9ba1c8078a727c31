/*
 * Turns a channel's cached messages into row models, draws the rows near the visible part of the
 * scroll area, and records what the user asked for. Nothing is carried out here: buttons and menu
 * entries fill MessageListRequests, which the caller reads after the list. Row heights are
 * remembered per channel, so rows out of view only advance the position by a known or estimated
 * height. Drawing a row replaces its estimate with the measured height. The typing line follows
 * the rows, and the scroll to the end is settled last, once the content is complete.
 */
#include "gui/screens/message_list.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/commands/text_rules.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/services/text_format.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

using namespace ui;

std::string emoji_display(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size();) {
    // Near the end substr returns fewer than three bytes, which cannot match, so no length check
    // is needed. The six bytes E2 9D A4 EF B8 8F come out as E2 9D A4.
    if (stored.substr(i, 3) == "\xEF\xB8\x8F") {
      i += 3;
      continue;
    }
    out.push_back(stored[i++]);
  }
  return out;
}

std::string message_link(const HubId& hub, const ChannelId& channel, const MessageId& id) {
  return fmt::format("vovere://message/{}/{}/{}", core::to_hex(hub), core::to_hex(channel),
                     core::to_hex(id));
}

MessageRowModel message_row_model(const CachedMessage& message, const MessageListContext& context,
                                  const GuiState& state) {
  MessageRowModel m;
  const std::string time = format_message_time(message.time, *state.clocks);
  // A system message fills only the notice fields; id, author, reactions and the rest keep their
  // defaults.
  if (message.is_system) {
    m.notice = true;
    m.notice_text = fmt::format("  [{}] -- {} --", time, display_line(message.text));
    return m;
  }
  m.time = time;
  m.id = message.message_id;
  if (message.message_id) {
    m.id_prefix = fmt::format("#{}", message_label(*message.message_id));
    // binary_search is why context.pinned has to be in ascending order.
    m.pinned =
        std::binary_search(context.pinned.begin(), context.pinned.end(), *message.message_id);
    // These comparisons are between optionals and stay inside the id check: outside it, a message
    // without an id would equal an unset editing or highlight and be marked.
    m.editing = context.editing == message.message_id;
    m.highlighted = context.highlight == message.message_id;
    m.unsent = state.unsent_channel_messages.contains(*message.message_id);
  }
  m.author = display_line(message.author);
  if (message.deleted) {
    // A deleted message shows its stored text without the "(edited)" mark and without reactions,
    // but its readers are still listed below.
    m.text = message.text;
    m.text_muted = true;
  } else {
    m.text = message.edited ? message.text + " (edited)" : message.text;
    // Stored emoji are kept in byte order by the map.
    std::string reactions;
    for (const auto& [emoji, count] : message.reactions) {
      if (!reactions.empty()) reactions += "  ";
      reactions += fmt::format("{} {}", emoji_display(emoji), count);
    }
    m.reactions = display_line(reactions);
  }
  if (!message.receipts.empty()) {
    std::string readers;
    for (const auto& reader : message.receipts) {
      if (!readers.empty()) readers += ", ";
      readers += reader;
    }
    m.seen_by = display_line("seen by " + readers);
  }
  return m;
}

// The marks are only read; stale peers are reported so that the caller can remove them. No marks,
// or only stale ones, give an empty line.
std::string typing_line(const core::KeyedMap<PeerId, TypingMark>* marks, Instant now,
                        std::vector<PeerId>& stale) {
  if (marks == nullptr) return {};
  std::vector<std::string> labels;
  for (const auto& [peer, mark] : *marks) {
    // The cast drops fractions, so a mark 7.9 s old counts as 7 and is still shown, while one of
    // 8.0 s is stale. A mark later than now counts as fresh.
    if (now >= mark.at &&
        std::chrono::duration_cast<std::chrono::seconds>(now - mark.at).count() >= 8) {
      stale.push_back(peer);
    } else {
      labels.push_back(mark.label);
    }
  }
  if (labels.empty()) return {};
  // Sorting keeps the names from following the map's peer order.
  std::sort(labels.begin(), labels.end());
  std::string joined;
  for (const auto& l : labels) {
    if (!joined.empty()) joined += ", ";
    joined += l;
  }
  return display_line(joined + " typing...");
}

// The part for removing reactions, with its separator, appears only when the message has some. Pin
// and Unpin share one place, chosen by the pinned flag.
std::vector<MenuEntry> message_menu_entries(const CachedMessage& message, bool pinned) {
  using Kind = MenuEntry::Kind;
  using Action = MenuEntry::Action;
  std::vector<MenuEntry> out;
  out.push_back({Kind::Button, Action::Edit, "Edit", {}});
  out.push_back({Kind::Button, Action::Delete, "Delete", {}});
  out.push_back({Kind::Separator, Action::None, {}, {}});
  out.push_back({Kind::Label, Action::None, "React", {}});
  out.push_back({Kind::EmojiRow, Action::React, {}, {}});
  if (!message.reactions.empty()) {
    out.push_back({Kind::Separator, Action::None, {}, {}});
    for (const auto& [emoji, count] : message.reactions) {
      // The text shows the emoji without U+FE0F, while value keeps the stored bytes, which the
      // removal request needs to name the same reaction.
      out.push_back(
          {Kind::Button, Action::RemoveReaction, "Remove " + emoji_display(emoji), emoji});
    }
  }
  out.push_back({Kind::Separator, Action::None, {}, {}});
  out.push_back(pinned ? MenuEntry{Kind::Button, Action::Unpin, "Unpin", {}}
                       : MenuEntry{Kind::Button, Action::Pin, "Pin", {}});
  out.push_back({Kind::Button, Action::CopyId, "Copy ID", {}});
  out.push_back({Kind::Button, Action::CopyLink, "Copy Link", {}});
  return out;
}

namespace {

// Each entry records its request, then closes the menu.
void show_message_menu(const CachedMessage& message, const MessageId& id,
                       const MessageListContext& ctx, bool pinned, MessageListRequests& r) {
  using Kind = MenuEntry::Kind;
  using Action = MenuEntry::Action;
  // The index keeps the ImGui ids of entries apart. It is raised before the entry is drawn, so the
  // first entry sits under id 0 and its button is named "##menu_1".
  int index = 0;
  for (const MenuEntry& e : message_menu_entries(message, pinned)) {
    ImGui::PushID(index++);
    switch (e.kind) {
      case Kind::Separator:
        separator(6);
        break;
      case Kind::Label:
        label(e.text, small(colour::kMuted));
        break;
      case Kind::EmojiRow: {
        // Vertical padding is zero for the emoji buttons only; the PopStyleVar after the loop must
        // stay paired with this push.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(ImGui::GetStyle().FramePadding.x, 0));
        for (std::size_t i = 0; i < REACTION_EMOJI.size(); ++i) {
          if (i > 0) ImGui::SameLine();
          const std::string button_id = fmt::format("##react_{}", i);
          ButtonOptions o;
          o.id = button_id;
          o.small = true;
          if (button(emoji_display(REACTION_EMOJI[i]), o)) {
            // The request carries the emoji in its stored form, not the shortened one on the
            // button.
            r.react = std::make_pair(id, std::string(REACTION_EMOJI[i]));
            ImGui::CloseCurrentPopup();
          }
        }
        ImGui::PopStyleVar();
        break;
      }
      case Kind::Button: {
        ButtonOptions o;
        const std::string button_id = "##menu_" + std::to_string(index);
        o.id = button_id;
        if (button(e.text, o)) {
          switch (e.action) {
            case Action::Edit:
              // Editing starts from the message's own text, not the row model's, which may end in
              // " (edited)".
              r.begin_edit = std::make_pair(id, message.text);
              break;
            case Action::Delete:
              r.delete_message = id;
              break;
            case Action::RemoveReaction:
              r.remove_reaction = std::make_pair(id, e.value);
              break;
            case Action::Pin:
              r.pin = std::make_pair(id, true);
              break;
            case Action::Unpin:
              r.pin = std::make_pair(id, false);
              break;
            case Action::CopyId:
              r.copy_text = core::to_hex(id);
              break;
            case Action::CopyLink:
              r.copy_text = message_link(ctx.hub, ctx.channel, id);
              break;
            case Action::React:
            case Action::None:
              break;
          }
          ImGui::CloseCurrentPopup();
        }
        break;
      }
    }
    ImGui::PopID();
  }
}

// Gives FlowRow the width of a button before it is drawn. Both button sizes use the same
// horizontal padding, so the flag has no effect: a 30 wide text with padding 8 gives 46.
float button_width(std::string_view text, bool small_button) {
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  (void)small_button;
  return text_size(text).x + pad.x * 2;
}

constexpr Rgb kHighlightFill{43, 45, 49};

// The row in its box, which is the last item afterwards.
void draw_message_row(const CachedMessage& message, const MessageRowModel& m,
                      const MessageListContext& ctx, GuiState& state, MessageListRequests& r) {
  const float width = ImGui::GetContentRegionAvail().x;
  FramedBox box(ImVec2(6, 4), ImVec2(6, 4),
                m.highlighted ? std::optional<Rgb>(kHighlightFill) : std::nullopt, 6, std::nullopt,
                width);
  // The 12 is the box's horizontal padding of 6, taken once for each side.
  ImGui::PushItemWidth(width - 12);
  {
    // The inner scope ends the flow before the item width is popped and the box closes.
    FlowRow flow;
    flow.text(m.time, small(colour::kMuted));
    if (!m.id_prefix.empty()) flow.text(m.id_prefix, small(colour::kMuted));
    if (m.pinned) flow.text("PINNED", small(colour::kAccent));
    flow.line(m.author, body_strong(colour::kAccent));
    if (m.editing) {
      flow.next_item(320);
      FieldOptions field;
      field.id = "##edit";
      field.width = 320;
      const FieldResult edited = text_field(state.edit_text, field);
      flow.next_item(button_width("Save", true));
      // m.id can be dereferenced because message_row_model sets editing only for a message with an
      // id. The same holds for unsent and Retry below.
      if (small_button("Save") || edited.enter) r.save_edit = *m.id;
      flow.next_item(button_width("Cancel", true));
      if (small_button("Cancel")) r.cancel_edit = true;
    } else {
      flow.text(m.text, body(m.text_muted ? colour::kMuted : colour::kRowText));
    }
    if (!m.reactions.empty()) flow.line(m.reactions, small(colour::kMuted));
    if (!m.seen_by.empty()) flow.line(m.seen_by, small_italic(colour::kMuted));
    if (m.unsent) {
      flow.text("not sent", small(colour::kRed));
      flow.next_item(button_width("Retry", true));
      if (small_button("Retry")) r.retry = *m.id;
    }
    if (m.id) {
      flow.next_item(button_width("\xC2\xB7\xC2\xB7\xC2\xB7", true));
      // The menu's contents and end_menu belong to the open case only, when menu_button returns
      // true.
      if (menu_button("\xC2\xB7\xC2\xB7\xC2\xB7", "##menu_button", "message_menu")) {
        show_message_menu(message, *m.id, ctx, m.pinned, r);
        end_menu();
      }
    }
  }
  ImGui::PopItemWidth();
}

void show_message_row(const CachedMessage& message, const MessageRowModel& m,
                      const MessageListContext& ctx, GuiState& state, MessageListRequests& r) {
  // Must come before the probe, which reads the rectangle of the last item, here the row's box.
  draw_message_row(message, m, ctx, state, r);
  if (m.highlighted && m.id)
    probe_area("highlight", core::to_hex(*m.id), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
               rgb_code(kHighlightFill));
}

// Heights of drawn rows, so rows out of view need not be laid out again.
struct RowHeights {
  // The heights hold for this width only, since text wraps differently at another.
  float width = 0;
  // Keyed by id, so a measured height stays with its message when older ones are loaded above it.
  core::KeyedMap<MessageId, float> by_id;
  // The same heights by place, while the list and the state are those they were read from.
  std::vector<float> by_place;
  // Used only for comparison, never dereferenced, so it may outlive the messages it pointed to.
  const CachedMessage* data = nullptr;
  std::size_t size = 0;
  std::uint64_t serial = 0;
  std::uint64_t stamp = 0;
};

// One entry per channel shown, kept until the program ends, so returning to a channel finds its
// heights again.
core::KeyedMap<ChannelKey, RowHeights>& row_heights() {
  static core::KeyedMap<ChannelKey, RowHeights> heights;
  return heights;
}

// Stands in for the id of a message that has none. The index goes into the first eight bytes,
// lowest first, so 258 gives 2, 1 and then zeros; the last two bytes are fixed marks. The key
// follows the place, not the message.
MessageId notice_key(std::size_t index) {
  MessageId key{};
  for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(index >> (8 * i));
  key[31] = 0xFF;
  key[30] = 0xFE;
  return key;
}

}  // namespace

// messages may be null, which is treated like an empty channel. The typing line and the scroll
// handling run in both cases.
void show_message_list(const ChannelMessages* messages, const MessageListContext& ctx,
                       GuiState& state, MessageListRequests& r) {
  // Created before the first item and finished after the last one, around the whole content.
  StickyEnd sticky;
  if (ctx.has_older) {
    if (button("Load older messages")) r.load_older = true;
    space(8);
  }
  const bool empty = messages == nullptr || messages->empty();
  if (empty) {
    space(20);
    label_wrapped(
        fmt::format("This is the start of #{}.  Say something!", display_line(ctx.channel_name)),
        body_italic(colour::kMuted));
  } else {
    RowHeights& heights = row_heights()[ChannelKey{ctx.hub, ctx.channel}];
    const float width = ImGui::GetContentRegionAvail().x;
    if (heights.width != width) {
      heights.by_id.clear();
      heights.width = width;
    }
    // Height assumed for a row not drawn yet: one line of text, the box's vertical padding of 4
    // above and below, and the spacing after it.
    const float estimate =
        ImGui::GetTextLineHeightWithSpacing() + 8 + ImGui::GetStyle().ItemSpacing.y;
    const std::size_t n = messages->size();
    const CachedMessage* data = messages->messages().data();
    // Looking up each id again is needed only when the list, the state or the count has changed.
    // The last test also covers a new entry, whose by_place is still empty.
    if (heights.data != data || heights.size != n || heights.serial != state.serial() ||
        heights.stamp != state.change_stamp() || heights.by_place.size() != n) {
      heights.by_place.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto known = heights.by_id.find((*messages)[i].message_id.value_or(notice_key(i)));
        heights.by_place[i] = known == heights.by_id.end() ? estimate : known->second;
      }
      heights.data = data;
      heights.size = n;
      heights.serial = state.serial();
      heights.stamp = state.change_stamp();
    }
    // Rows are drawn up to one window height beyond the view on both sides. Scrolled to 1000 in a
    // window 600 high, rows touching 400 to 2200 are drawn.
    const float view_top = ImGui::GetScrollY();
    const float view_bottom = view_top + ImGui::GetWindowHeight();
    const float margin = ImGui::GetWindowHeight();
    float y = ImGui::GetCursorPosY();
    for (std::size_t i = 0; i < n; ++i) {
      const float h = heights.by_place[i];
      // While scrolling to the end, the last two rows are drawn even out of view, so their real
      // heights count. Writing i + 2 >= n avoids n - 2, which would wrap around for a single
      // message.
      const bool near_end = state.scroll_messages_to_bottom && i + 2 >= n;
      const bool in_view = y + h >= view_top - margin && y <= view_bottom + margin;
      const CachedMessage& message = (*messages)[i];
      const bool target = state.jump_to_message && message.message_id == state.jump_to_message;
      // Without vertex room even the jump target is skipped; jump_reached then stays false. A
      // skipped row still takes up its height, so the rows after it keep their places.
      if ((!in_view && !target && !near_end) || !vertex_room()) {
        y += h;
        continue;
      }
      const MessageId key = message.message_id.value_or(notice_key(i));
      // Skipped rows leave the ImGui cursor where it was, so each drawn row has to be placed
      // explicitly.
      ImGui::SetCursorPosY(y);
      ImGui::PushID(static_cast<int>(i));
      const MessageRowModel m = message_row_model(message, ctx, state);
      if (m.notice) {
        label_wrapped(m.notice_text, body_italic(colour::kMuted));
      } else {
        // ImGui hashes the string during the call, so the temporary hex text need not live longer.
        if (message.message_id) ImGui::PushID(core::to_hex(*message.message_id).c_str());
        show_message_row(message, m, ctx, state, r);
        if (message.message_id) ImGui::PopID();
      }
      ImGui::PopID();
      // Measured from cursor to cursor, so the spacing after the row is included, as in the
      // estimate. Both stores are updated because by_place is not read again from by_id until
      // something changes.
      const float drawn = ImGui::GetCursorPosY() - y;
      heights.by_id[key] = drawn;
      heights.by_place[i] = drawn;
      y += drawn;
      if (target) {
        // Centre the position just after the row, once.
        ImGui::SetScrollHereY(0.5f);
        r.jump_reached = true;
      }
    }
    // Skipped rows at the end submit nothing, so the cursor is moved past them and an empty item
    // makes ImGui count their height in the scroll range.
    ImGui::SetCursorPosY(y);
    ImGui::Dummy(ImVec2(0, 0));
  }
  const auto marks = state.typing_peers.find(ChannelKey{ctx.hub, ctx.channel});
  const std::string typing =
      typing_line(marks == state.typing_peers.end() ? nullptr : &marks->second,
                  state.clocks->monotonic(), r.stale_typing);
  if (!typing.empty()) {
    space(6);
    fitted_label(typing, small_italic(colour::kMuted));
  }
  // Comes after the typing line, so that the end of the content includes it.
  sticky.finish(state.scroll_messages_to_bottom);
  if (state.scroll_messages_to_bottom) r.scrolled_to_end = true;
}

}  // namespace vovere::gui::screens
