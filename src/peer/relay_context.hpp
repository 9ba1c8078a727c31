#pragma once
// The relay context of a running node's link: its seams bound to the relay steps and to the
// relayed-payload handler.
#include <functional>

#include <asio.hpp>

#include "net/wire/peer_message.hpp"
#include "relays/link.hpp"
#include "supervisor/seams.hpp"

namespace vovere::peer {

// The relay context of an identified link of a running node: the node's envelope keys and
// seams bound to the supervisor's relay steps. `reply` writes one message on the link;
// `file_executor` runs the relayed handlers' blocking file work.
relays::RelayLinkContext relay_link_context(
    const supervisor::LinkHandles& handles, const core::PeerId& peer,
    std::function<asio::awaitable<bool>(net::PeerMessage)> reply,
    asio::any_io_executor file_executor);

// Opens the relayed payloads that waited for their sender's identity key, each through the
// context of the relay link that carried it (the supervisor's identity_keys_arrived seam).
asio::awaitable<void> release_awaiting_key(supervisor::Supervisor& supervisor);

}  // namespace vovere::peer
