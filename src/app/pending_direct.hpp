#pragma once
// Direct messages held per peer until delivered: encryption with the peer's session on its
// current link, holding at send time, and resending when a new link comes up. Callers hold
// the supervisor's shared-state lock around every call and send the results after it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
  // Links whose peer announced that its sealed texts begin with their message id.
  std::set<std::uint64_t> id_links;
  storage::PendingDirectMessages pending;
};

// The sealed text of a direct message on a link whose peer reads ids: a format byte, the
// author's 32-byte message id, then the UTF-8 text. Both ends then name the message alike,
// on every link and after restarts, and a resent copy is known for what it is.
inline constexpr std::uint8_t kDirectTextWithId = 1;
core::Bytes direct_text_with_id(const core::Id32& message_id, std::string_view text);

// An opened direct message: its id and its text (invalid UTF-8 replaced).
struct OpenedDirectText {
  core::Id32 message_id{};
  std::string text;
};
// `plain` as opened from `message`. With `carries_id` and a plaintext of that form, the id
// is the author's; otherwise (a peer that sends bare text) the id is a digest of the message
// as sealed, the same at both ends and distinct for every sealed message.
OpenedDirectText open_direct_text(const net::PeerMessage::DirectMessage& message,
                                  const crypto::SessionId& session_id, core::ByteView plain,
                                  bool carries_id);

// Seals the text with the peer's session on its current link, with the message id in front
// when the link reads ids; none when the peer has no link or no session (not logged) or
// sealing fails (logged "DM encryption failed").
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
