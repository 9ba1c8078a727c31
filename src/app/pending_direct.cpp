/*
 * Seals direct texts for a peer's current link, reads opened ones back, and keeps each text
 * pending so that it can be sealed again for a later link. Sending goes through
 * hold_direct_message, which tries to encrypt and records the entry whether or not that worked.
 * When a new link comes up, resend_pending_direct_messages ages out old entries and runs the rest
 * through the same encryption. All of them work on the caller's DirectMessageState, and the
 * pending version is raised when the held entries are handled.
 */
#include "app/pending_direct.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "crypto/sha256.hpp"
#include "storage/history_sealing.hpp"

namespace vovere::app {

core::Bytes direct_text_with_id(const core::Id32& message_id, std::string_view text) {
  core::Bytes out;
  out.reserve(1 + message_id.size() + text.size());
  out.push_back(kDirectTextWithId);
  out.insert(out.end(), message_id.begin(), message_id.end());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

OpenedDirectText open_direct_text(const net::PeerMessage::DirectMessage& message,
                                  const crypto::SessionId& session_id, core::ByteView plain,
                                  bool carries_id) {
  OpenedDirectText out;
  constexpr std::size_t kHead = 1 + sizeof(core::Id32);
  // The head is 33 bytes, so a 38-byte plaintext carries 5 bytes of text and one of exactly 33
  // carries an empty text. A shorter plaintext or another first byte falls through to the digest
  // below.
  if (carries_id && plain.size() >= kHead && plain[0] == kDirectTextWithId) {
    std::copy(plain.begin() + 1, plain.begin() + kHead, out.message_id.begin());
    out.text = storage::utf8_lossy(plain.subspan(kHead));
    return out;
  }
  // Counters restart with every link, so the id covers the sealed bytes: they differ
  // between links and between messages.
  crypto::Sha256 hash;
  // Both ends must feed the same label and fields in the same order; changing any of them gives
  // the two sides different ids for one message.
  hash.update(std::string_view("vovere-direct-message-id"));
  hash.update(core::ByteView(message.sender.data(), message.sender.size()));
  hash.update(core::ByteView(message.recipient.data(), message.recipient.size()));
  hash.update(core::ByteView(session_id.data(), session_id.size()));
  std::uint8_t numbers[16];
  for (int i = 0; i < 8; ++i) {
    // Both numbers are written highest byte first, whatever the machine's own byte order. A
    // session_value of 258 ends in the bytes 1 and 2.
    numbers[i] = static_cast<std::uint8_t>(message.session_value >> (56 - 8 * i));
    numbers[8 + i] = static_cast<std::uint8_t>(message.counter >> (56 - 8 * i));
  }
  hash.update(core::ByteView(numbers, sizeof numbers));
  hash.update(core::ByteView(message.nonce.data(), message.nonce.size()));
  hash.update(core::ByteView(message.ciphertext.data(), message.ciphertext.size()));
  out.message_id = hash.finish();
  out.text = storage::utf8_lossy(plain);
  return out;
}

std::optional<net::PeerMessage::DirectMessage> encrypt_direct_message(DirectMessageState& state,
                                                                      const events::PeerId& peer,
                                                                      const core::Id32& message_id,
                                                                      const std::string& text) {
  // The session is found in two steps, peer to link id and link id to sessions, so a session left
  // on an older link is not used.
  auto link = state.peer_links.find(peer);
  if (link == state.peer_links.end()) return std::nullopt;
  auto sessions = state.link_sessions.find(link->second);
  if (sessions == state.link_sessions.end()) return std::nullopt;
  crypto::PeerSession* session = sessions->second.find(peer);
  if (session == nullptr) return std::nullopt;

  // The form must match what the link announced: a peer that did not announce ids would take the
  // 33 leading bytes for text.
  auto sealed = state.id_links.contains(link->second)
                    ? session->seal(direct_text_with_id(message_id, text))
                    : session->seal(core::as_bytes(text));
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
  // sent_at stays empty when nothing could be encrypted, which marks the entry as never sent and
  // exempts it from the resend window.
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
  // The list is taken out of the map and put back only if entries remain, so a peer with nothing
  // pending leaves no empty list behind.
  auto entries = std::move(it->second);
  state.pending.by_peer.erase(it);

  std::erase_if(entries, [&](const storage::PendingDirectMessage& e) {
    if (!e.sent_at) return false;
    // If the clock went backwards the age counts as 0, since the unsigned subtraction would wrap
    // to a huge value and drop the entry. An entry sent at 100000 is kept at 160000 and dropped at
    // 160001.
    const std::uint64_t age = now_ms > *e.sent_at ? now_ms - *e.sent_at : 0;
    return age > kResendWindowMs;
  });
  for (auto& entry : entries) {
    // An entry that cannot be encrypted now stays pending with its old sent_at and is tried again
    // on the next call.
    if (auto message = encrypt_direct_message(state, peer, entry.message_id, entry.text)) {
      out.push_back(std::move(*message));
      // A successful resend starts the window anew.
      entry.sent_at = now_ms;
    }
  }
  if (!entries.empty()) state.pending.by_peer[peer] = std::move(entries);
  state.pending.version += 1;
  return out;
}

}  // namespace vovere::app
