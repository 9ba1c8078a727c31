#pragma once
// Who may change which archived channel message: the one rule for updates from peers and for
// the node's own edits and deletes.
#include <cstdint>
#include <optional>
#include <string>

#include "app/node.hpp"
#include "storage/archive.hpp"

namespace vovere::app {

enum class MessageUpdateKind : std::uint8_t { Edit, Delete, ReactionAdd, ReactionRemove };

// One update of an archived message. `text` is the new content of an edit (invalid UTF-8
// replaced) or the emoji of a reaction; empty for a delete.
struct MessageUpdate {
  MessageUpdateKind kind = MessageUpdateKind::Edit;
  core::Id32 update_id{};
  HubId hub_id{};
  ChannelId channel_id{};
  MessageId message_id{};
  std::string text;
};

// Whether `peer` holds manage_messages in the channel of the hub.
[[nodiscard]] bool holds_manage_messages(Node& node, const HubId& hub, const ChannelId& channel,
                                         const PeerId& peer);

// Whether `from` may apply the update to the archived row of its message id. With no row the
// update goes through (an update may arrive before its message). A row of another hub or
// channel refuses every kind; an edit must come from the row's author, a delete from the
// author or from a holder of manage_messages in that channel; reactions from any member.
[[nodiscard]] bool message_update_allowed(Node& node,
                                          const std::optional<storage::StoredChannelMessage>& row,
                                          const MessageUpdate& update, const PeerId& from);

}  // namespace vovere::app
