#pragma once
// Message updates (tags 40 to 43) and media (tags 28 to 39) that arrived through a relay
// circuit, handled as coming from its far end (the virtual peer).
#include <asio.hpp>

#include "net/wire/peer_message.hpp"
#include "peer/message_updates.hpp"
#include "relays/deps.hpp"

namespace vovere::peer {

using namespace supervisor;
using namespace relays;

// An edit, delete or reaction: the same checks as on a direct link, silent where that one
// warns, with the relayed texts, and no reward.
asio::awaitable<void> handle_relayed_message_update(const RelayDeps& deps,
                                                    const PeerId& virtual_peer,
                                                    MessageUpdate update);

// A voice, camera or screen-share message, opened under the pair's relay static media root;
// the peer is rewarded only once its packet opened.
asio::awaitable<void> handle_relayed_media(const RelayDeps& deps, const PeerId& virtual_peer,
                                           net::PeerMessage message);

}  // namespace vovere::peer
