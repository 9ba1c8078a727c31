#pragma once
// Hub replication and joins through a relay circuit: event notices, requests and batches,
// frontier exchanges, sync requests and responses, hub join requests and answers from the
// virtual peer. Every answer goes back to it through send_to_peer.
#include <asio.hpp>

#include "net/wire/peer_message.hpp"
#include "relays/deps.hpp"

namespace vovere::peer {

using namespace supervisor;
using namespace relays;

// Tags 13, 14, 15, 18, 19, 20, 26 and 27.
[[nodiscard]] bool is_relayed_hub_kind(const net::PeerMessage& message);

// Handles one of those kinds as coming from `virtual_peer`. Blocking work (ingest and the
// journal writes after it) runs on the file executor; no lock is held across a send.
asio::awaitable<void> handle_relayed_hub_message(const RelayDeps& deps, const PeerId& virtual_peer,
                                                 net::PeerMessage message);

}  // namespace vovere::peer
