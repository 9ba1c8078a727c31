#pragma once
// Edits, deletes and reactions of archived channel messages, from a linked peer or through a
// relay circuit: who may change which archived row, and the one handling both paths share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "app/message_rules.hpp"
#include "app/node.hpp"
#include "net/wire/peer_message.hpp"
#include "relays/deps.hpp"
#include "storage/archive.hpp"

namespace vovere::peer {

using namespace supervisor;
using namespace relays;

using app::MessageUpdate;
using app::MessageUpdateKind;

// The update a message carries (tags 40 to 43), or none for any other kind.
[[nodiscard]] std::optional<MessageUpdate> message_update_of(const net::PeerMessage& message);
// The message that passes the update on.
[[nodiscard]] net::PeerMessage message_update_message(const MessageUpdate& update);
// "message edit", "message delete", "reaction add" or "reaction remove".
[[nodiscard]] std::string_view message_update_name(MessageUpdateKind kind);

// The rule itself lives with the node, for the supervisor's own edits and deletes too.
using app::holds_manage_messages;
using app::message_update_allowed;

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
