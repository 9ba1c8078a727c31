#pragma once
// Edits, deletes and reactions of archived channel messages, from a linked peer or through a
// relay circuit: who may change which archived row, and the one handling both paths share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "app/node.hpp"
#include "net/wire/peer_message.hpp"
#include "storage/archive.hpp"
#include "relays/deps.hpp"

namespace vovere::peer {

using namespace supervisor;
using namespace relays;

enum class MessageUpdateKind : std::uint8_t { Edit, Delete, ReactionAdd, ReactionRemove };

// One update as both paths handle it. `text` is the new content of an edit (invalid UTF-8
// replaced) or the emoji of a reaction; empty for a delete.
struct MessageUpdate {
  MessageUpdateKind kind = MessageUpdateKind::Edit;
  core::Id32 update_id{};
  HubId hub_id{};
  ChannelId channel_id{};
  MessageId message_id{};
  std::string text;
};

// The update a message carries (tags 40 to 43), or none for any other kind.
[[nodiscard]] std::optional<MessageUpdate> message_update_of(const net::PeerMessage& message);
// The message that passes the update on.
[[nodiscard]] net::PeerMessage message_update_message(const MessageUpdate& update);
// "message edit", "message delete", "reaction add" or "reaction remove".
[[nodiscard]] std::string_view message_update_name(MessageUpdateKind kind);

// Whether `peer` holds manage_messages in the channel of the hub.
[[nodiscard]] bool holds_manage_messages(app::Node& node, const HubId& hub,
                                         const ChannelId& channel, const PeerId& peer);

// Whether `from` may apply the update to the archived row of its message id. With no row the
// update goes through (an update may arrive before its message). A row of another hub or
// channel refuses every kind; an edit must come from the row's author, a delete from the
// author or from a holder of manage_messages in that channel; reactions from any member.
[[nodiscard]] bool message_update_allowed(app::Node& node,
                                          const std::optional<storage::StoredChannelMessage>& row,
                                          const MessageUpdate& update, const PeerId& from);

enum class UpdatePath : std::uint8_t { Direct, Relayed };

inline constexpr std::string_view kForeignUpdateText =
    "dropping message update for another author or hub";

// Handles one update that `from` sent: the membership test, the archived row's check, the
// seen mark, the archive change, the event and the pass-on to the hub's other peers. A
// direct one rewards the peer and logs duplicates; a relayed one has its own texts. The
// database work runs on the deps' kept connection behind the writes queued before it (else
// on the file executor); the shared lock is never held across it.
asio::awaitable<void> handle_message_update(const RelayDeps& deps, const PeerId& from,
                                            MessageUpdate update, UpdatePath path);

}  // namespace vovere::peer
