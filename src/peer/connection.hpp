#pragma once
// The peer connection handler: one task per live link, from the Hello/HelloAck handshake to
// the teardown, with the link's writer task, admission by kind and the dispatch of every
// message kind. The program installs make_connection_handler() into the supervisor's
// handler seam.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "core/bytes.hpp"
#include "net/wire/peer_message.hpp"
#include "peer/admission.hpp"
#include "supervisor/seams.hpp"

namespace vovere::peer {

using core::PeerId;

struct HandlerSettings {
  // A link with no complete frame for this long is closed.
  std::chrono::milliseconds idle{40'000};
  // A link whose peer is not identified this long after set-up is closed.
  std::chrono::milliseconds handshake_deadline{40'000};
  // Frames before identification are at most this long.
  std::size_t unidentified_frame_limit = 262'144;
  // Frontier replies to one peer and hub at most this often.
  std::chrono::milliseconds frontier_throttle{3'000};
  std::size_t outbound_queue = 64;
  // How long to wait before handling an identified peer's message (none when unset): lets a
  // test hold a reply back so that later traffic overtakes it.
  std::function<std::chrono::milliseconds(const net::PeerMessage&)> delay_inbound;
};

// "A peer running {an older|a newer} VOVERE tried to connect. ..."
std::string version_mismatch_text(std::uint16_t received);

// The first 4 bytes of the id as 8 lowercase hexadecimal digits.
std::string short_hex(const core::Id32& id);

// The addresses a Hello or HelloAck offers that are kept for the peer: the first
// kMaxPeerAddresses dialable candidates, then the advertised address when it is dialable and
// not among them. Loopback addresses count only on a loopback link.
std::vector<core::SocketAddr> offered_addresses(const net::HelloPayload& hello,
                                                bool link_on_loopback);

// Runs one link to its end. The error is the failed write of the Hello or of a direct reply.
asio::awaitable<std::expected<void, std::string>> handle_connection(
    supervisor::ConnectionContext context, HandlerSettings settings = {});

supervisor::ConnectionHandler make_connection_handler(HandlerSettings settings = {});

}  // namespace vovere::peer
