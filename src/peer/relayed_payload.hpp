#pragma once
// Inner messages that arrived through a relay circuit ending here, already opened by
// net::open_relay_payload and handled as coming from the far end (the virtual peer).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio.hpp>

#include "net/wire/peer_message.hpp"
#include "relays/deps.hpp"
#include "relays/hole_punch.hpp"

namespace vovere::peer {

using namespace supervisor;
using namespace relays;

// Dispatches one opened payload by its kind. `relay` is the peer whose link carried it,
// `virtual_peer` the other end of `circuit_id`. Never holds the shared lock across a send or
// a database call.
asio::awaitable<void> handle_relayed_payload(const RelayDeps& deps, std::uint64_t circuit_id,
                                             const PeerId& relay, const PeerId& virtual_peer,
                                             net::PeerMessage message);

// The author's signature over a channel message (the first half of opening it). A relayed or
// direct channel message is marked seen, cached or passed on only when this holds, so that a
// forged copy carrying a real id cannot suppress the genuine message.
[[nodiscard]] bool channel_message_signature_valid(const net::PeerMessage::ChannelMessage& message);

}  // namespace vovere::peer
