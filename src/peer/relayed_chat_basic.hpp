#pragma once
// Channel messages, presence, typing updates and read receipts that arrived through a relay
// circuit, from its far end (the virtual peer). `now_ms` is the payload's receive time.
#include <cstdint>

#include <asio.hpp>

#include "net/wire/peer_message.hpp"
#include "relays/deps.hpp"

namespace vovere::peer {

using namespace supervisor;
using namespace relays;

asio::awaitable<void> handle_relayed_channel_message(const RelayDeps& deps,
                                                     const PeerId& virtual_peer,
                                                     net::PeerMessage::ChannelMessage message,
                                                     std::uint64_t now_ms);

asio::awaitable<void> handle_relayed_presence(const RelayDeps& deps, const PeerId& virtual_peer,
                                              net::PeerMessage::PresenceUpdate update);

asio::awaitable<void> handle_relayed_typing(const RelayDeps& deps, const PeerId& virtual_peer,
                                            net::PeerMessage::TypingUpdate update);

asio::awaitable<void> handle_relayed_receipt(const RelayDeps& deps, const PeerId& virtual_peer,
                                             net::PeerMessage::ReadReceipt receipt);

}  // namespace vovere::peer
