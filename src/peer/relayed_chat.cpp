/*
 * Hands updates and media from a relay circuit to the handlers direct links use, with the far end
 * as the peer.
 */
#include "peer/relayed_chat.hpp"

#include <utility>

#include "peer/call_media.hpp"

namespace vovere::peer {

asio::awaitable<void> handle_relayed_message_update(const RelayDeps& deps,
                                                    const PeerId& virtual_peer,
                                                    MessageUpdate update) {
  co_await handle_message_update(deps, virtual_peer, std::move(update), UpdatePath::Relayed);
}

asio::awaitable<void> handle_relayed_media(const RelayDeps& deps, const PeerId& virtual_peer,
                                           net::PeerMessage message) {
  // The link id, reported and banned fields keep their defaults, as they come from a link's chat.
  MediaSource source;
  source.peer = virtual_peer;
  source.path = MediaPath::Relayed;
  co_await handle_media_message(deps, source, std::move(message));
}

}  // namespace vovere::peer
