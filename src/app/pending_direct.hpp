#pragma once
// Direct messages held per peer until delivered: encryption with the peer's session on its
// current link, holding at send time, and resending when a new link comes up. Callers hold
// the supervisor's shared-state lock around every call and send the results after it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "crypto/peer_session.hpp"
#include "net/wire/peer_message.hpp"
#include "storage/store_forward.hpp"

namespace vovere::app {

inline constexpr std::uint64_t kResendWindowMs = 60'000;

// The parts of the supervisor's shared state that direct messages use.
struct DirectMessageState {
  std::map<events::PeerId, std::uint64_t> peer_links;          // peer -> id of its current link
  std::map<std::uint64_t, crypto::PeerSessions> link_sessions;  // link id -> its sessions
  storage::PendingDirectMessages pending;
};

// Seals the text with the peer's session on its current link; none when the peer has no
// link or no session (not logged) or sealing fails (logged "DM encryption failed").
std::optional<net::PeerMessage::DirectMessage> encrypt_direct_message(DirectMessageState& state,
                                                         const events::PeerId& peer,
                                                         const core::Id32& message_id,
                                                         const std::string& text);

// The send step: encrypts when the peer has a live link, appends the pending entry and
// raises the version. Returns the message to send, if any.
std::optional<net::PeerMessage::DirectMessage> hold_direct_message(DirectMessageState& state,
                                                      const events::PeerId& peer,
                                                      const core::Id32& message_id,
                                                      const std::string& text, std::uint64_t now_ms);

// Right after a peer's handshake: drops entries last sent more than 60 s ago, encrypts the
// rest again and returns them for the new link.
std::vector<net::PeerMessage::DirectMessage> resend_pending_direct_messages(DirectMessageState& state,
                                                               const events::PeerId& peer,
                                                               std::uint64_t now_ms);

}  // namespace vovere::app
