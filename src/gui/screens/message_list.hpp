#pragma once
// The channel message list and its message menu: a pure model per row and per menu, the
// drawing, and the requests the chat view carries out after the list.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

// The quick reactions, as stored and sent.
inline constexpr std::array<std::string_view, 6> REACTION_EMOJI = {
    "\xF0\x9F\x91\x8D",          // U+1F44D
    "\xE2\x9D\xA4\xEF\xB8\x8F",  // U+2764 U+FE0F
    "\xF0\x9F\x98\x82",          // U+1F602
    "\xF0\x9F\x8E\x89",          // U+1F389
    "\xF0\x9F\x94\xA5",          // U+1F525
    "\xF0\x9F\x91\x80",          // U+1F440
};

// An emoji as shown: every U+FE0F removed.
std::string emoji_display(std::string_view stored);

// One frame's requests of the list and its menu; a later one of a kind replaces an earlier.
struct MessageListRequests {
  bool load_older = false;
  bool jump_reached = false;
  std::optional<std::string> copy_text;
  std::optional<std::pair<MessageId, std::string>> begin_edit;
  std::optional<MessageId> save_edit;
  bool cancel_edit = false;
  std::optional<MessageId> delete_message;
  std::optional<std::pair<MessageId, std::string>> react;
  std::optional<std::pair<MessageId, std::string>> remove_reaction;
  std::optional<std::pair<MessageId, bool>> pin;
  std::optional<MessageId> retry;
  // Typing marks 8 s old or older, to be removed.
  std::vector<PeerId> stale_typing;
  bool scrolled_to_end = false;  // scroll_to_bottom was consumed
};

struct MessageRowModel {
  bool notice = false;
  std::string notice_text;  // "  [{}] -- {} --"
  std::string time;
  std::optional<MessageId> id;
  std::string id_prefix;  // "#" and 6 hex digits
  bool pinned = false;
  std::string author;
  std::string text;
  bool text_muted = false;  // deleted
  std::string reactions;    // empty: none
  std::string seen_by;      // empty: none
  bool editing = false;
  bool highlighted = false;
  bool unsent = false;
};

struct MessageListContext {
  HubId hub{};
  ChannelId channel{};
  std::string channel_name;
  bool has_older = false;
  std::vector<MessageId> pinned;  // ascending
  std::optional<MessageId> editing;
  std::optional<MessageId> highlight;
};

MessageRowModel message_row_model(const CachedMessage& message, const MessageListContext& context,
                                  const GuiState& state);
// "{} typing..." with the labels of marks younger than 8 s, sorted by their bytes; the stale
// ones go into `stale`.
std::string typing_line(const core::KeyedMap<PeerId, TypingMark>* marks, Instant now,
                        std::vector<PeerId>& stale);

struct MenuEntry {
  enum class Kind : std::uint8_t { Button, Separator, Label, EmojiRow };
  enum class Action : std::uint8_t {
    None,
    Edit,
    Delete,
    React,
    RemoveReaction,
    Pin,
    Unpin,
    CopyId,
    CopyLink
  };
  Kind kind = Kind::Button;
  Action action = Action::None;
  std::string text;
  std::string value;  // RemoveReaction: the stored emoji
};

std::vector<MenuEntry> message_menu_entries(const CachedMessage& message, bool pinned);
std::string message_link(const HubId& hub, const ChannelId& channel, const MessageId& id);

// Draws the list into the current scroll area from a const view of the channel's messages.
void show_message_list(const ChannelMessages* messages, const MessageListContext& context,
                       GuiState& state, MessageListRequests& requests);

}  // namespace vovere::gui::screens
