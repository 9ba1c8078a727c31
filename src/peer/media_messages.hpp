#pragma once
// A link's voice, camera and screen-share messages (tags 28 to 39), opened under the link's
// handshake media root, else the pair's relay static root.
#include <asio.hpp>

#include "net/wire/peer_message.hpp"
#include "peer/chat_updates.hpp"

namespace vovere::peer {

// Handles one media message from the link's identified peer. A refused video or
// screen-share codec is reported once per stream on the link.
asio::awaitable<void> handle_media(LinkChat& chat, const PeerId& peer, net::PeerMessage message);

}  // namespace vovere::peer
