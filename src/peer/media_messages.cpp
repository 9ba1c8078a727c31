/*
 * Wraps a direct link's media message in a source that names its peer and link, then hands it to
 * the handler relayed media also uses.
 */
#include "peer/media_messages.hpp"

#include <utility>

namespace vovere::peer {

asio::awaitable<void> handle_media(LinkChat& chat, const PeerId& peer, net::PeerMessage message) {
  peer::MediaSource source{.peer = peer,
                           .path = peer::MediaPath::Direct,
                           .link_id = chat.link_id,
                           .reported = &chat.reported,
                           .banned = &chat.banned};
  co_await peer::handle_media_message(chat.deps, source, std::move(message));
}

}  // namespace vovere::peer
