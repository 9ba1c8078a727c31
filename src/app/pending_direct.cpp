#include "app/pending_direct.hpp"

#include "core/log.hpp"

namespace vovere::app {

std::optional<net::PeerMessage::DirectMessage> encrypt_direct_message(DirectMessageState& state,
                                                         const events::PeerId& peer,
                                                         const core::Id32& /*message_id*/,
                                                         const std::string& text) {
  auto link = state.peer_links.find(peer);
  if (link == state.peer_links.end()) return std::nullopt;
  auto sessions = state.link_sessions.find(link->second);
  if (sessions == state.link_sessions.end()) return std::nullopt;
  crypto::PeerSession* session = sessions->second.find(peer);
  if (session == nullptr) return std::nullopt;

  auto sealed = session->seal(core::as_bytes(text));
  if (!sealed) {
    log::get("vovere::supervisor")
        ->warn("DM encryption failed {} {}", log::kv("peer", core::to_hex(peer)),
               log::kv("error", sealed.error().display()));
    return std::nullopt;
  }
  net::PeerMessage::DirectMessage message;
  message.sender = sessions->second.local_id();
  message.recipient = peer;
  message.session_value = sealed->generation;
  message.counter = sealed->counter;
  message.ciphertext = std::move(sealed->ciphertext);
  message.nonce = sealed->nonce;
  return message;
}

std::optional<net::PeerMessage::DirectMessage> hold_direct_message(DirectMessageState& state,
                                                      const events::PeerId& peer,
                                                      const core::Id32& message_id,
                                                      const std::string& text, std::uint64_t now_ms) {
  auto message = encrypt_direct_message(state, peer, message_id, text);
  storage::PendingDirectMessage entry{message_id, text, now_ms, std::nullopt};
  if (message) entry.sent_at = now_ms;
  state.pending.by_peer[peer].push_back(std::move(entry));
  state.pending.version += 1;
  return message;
}

std::vector<net::PeerMessage::DirectMessage> resend_pending_direct_messages(DirectMessageState& state,
                                                               const events::PeerId& peer,
                                                               std::uint64_t now_ms) {
  std::vector<net::PeerMessage::DirectMessage> out;
  auto it = state.pending.by_peer.find(peer);
  if (it == state.pending.by_peer.end()) return out;
  auto entries = std::move(it->second);
  state.pending.by_peer.erase(it);

  std::erase_if(entries, [&](const storage::PendingDirectMessage& e) {
    if (!e.sent_at) return false;
    const std::uint64_t age = now_ms > *e.sent_at ? now_ms - *e.sent_at : 0;
    return age > kResendWindowMs;
  });
  for (auto& entry : entries) {
    if (auto message = encrypt_direct_message(state, peer, entry.message_id, entry.text)) {
      out.push_back(std::move(*message));
      entry.sent_at = now_ms;
    }
  }
  if (!entries.empty()) state.pending.by_peer[peer] = std::move(entries);
  state.pending.version += 1;
  return out;
}

}  // namespace vovere::app
