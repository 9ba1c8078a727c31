/*
 * Encrypts and decrypts direct messages between two peers, giving each message its own key.
 * PeerSessions::ensure expands a shared secret into one chain per direction; seal steps the send
 * chain, and open steps the receive chain and keeps the keys of messages it passed over. Each
 * message is tied to its session, direction and counter through the nonce and the associated data,
 * which both ends compute for themselves. The chains and counters change only after a message has
 * been sealed or opened successfully, and the two must move together.
 */
#include "crypto/peer_session.hpp"

#include <cstring>

#include "crypto/hkdf.hpp"
#include "crypto/sha256.hpp"

namespace vovere::crypto {

namespace {

// Writes the most significant byte first: 258 becomes six zero bytes, then 1 and 2.
void put_u64_be(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

// Sorting the ids gives both ends the same session id whichever peer is passed first. The id is
// the leading part of the digest and depends on nothing but the two peers.
SessionId make_session_id(const core::PeerId& a, const core::PeerId& b) {
  const core::PeerId& lower = a < b ? a : b;
  const core::PeerId& higher = a < b ? b : a;
  Sha256 h;
  h.update("vovere-peer-session-id-v1");
  h.update(lower);
  h.update(higher);
  const std::uint8_t one = 0x01;
  h.update(core::ByteView(&one, 1));
  auto digest = h.finish();
  SessionId id;
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

}  // namespace

// Derives both keys from one extraction under different labels, so a message key does not reveal
// the next chain key. The step cannot be run backwards: once the old chain key is gone, earlier
// message keys cannot be computed again.
ChainStep peer_session_chain_step(KeyView chain_key) {
  SecretKey prk = hkdf_extract(core::as_bytes("vovere-peer-session-chain-v1"), chain_key);
  return ChainStep{
      .next_chain_key = hkdf_expand32(prk, "vovere-peer-session-next-v1"),
      .message_key = hkdf_expand32(prk, "vovere-peer-session-msg-v1"),
  };
}

core::ByteArray<kPeerSessionAadBytes> peer_session_aad(const PeerSession& session,
                                                       std::uint64_t generation,
                                                       std::uint64_t counter,
                                                       const core::PeerId& sender,
                                                       const core::PeerId& recipient) {
  // The layout is fixed: label at 0, session id at 26, version plus one at 42, generation at 43,
  // protocol version at 51, counter at 53, sender at 61 and recipient at 93, which makes 125
  // bytes. Both ends must build it identically, or the tag does not verify.
  core::ByteArray<kPeerSessionAadBytes> aad;
  std::uint8_t* p = aad.data();
  std::memcpy(p, "vovere-peer-session-aad-v1", 26);
  std::memcpy(p + 26, session.session_id.data(), 16);
  p[42] = static_cast<std::uint8_t>(session.version + 1);
  put_u64_be(p + 43, generation);
  p[51] = static_cast<std::uint8_t>(kPeerProtocolVersion >> 8);
  p[52] = static_cast<std::uint8_t>(kPeerProtocolVersion);
  put_u64_be(p + 53, counter);
  std::memcpy(p + 61, sender.data(), 32);
  std::memcpy(p + 93, recipient.data(), 32);
  return aad;
}

// Joins 4 bytes of the session id and the 8-byte counter into the 12-byte nonce. Both directions
// produce the same nonce at the same counter, which is acceptable because their keys come from
// different chains.
ChaChaNonce PeerSession::nonce_for(std::uint64_t counter) const {
  ChaChaNonce nonce;
  std::memcpy(nonce.data(), session_id.data(), 4);
  put_u64_be(nonce.data() + 4, counter);
  return nonce;
}

CryptoResult<SealedDirectMessage> PeerSession::seal(core::ByteView plaintext) {
  if (plaintext.size() > kAeadMaxPlaintext) return crypto_fail(CryptoError::decryption_failed());
  std::uint64_t counter = send_counter;
  auto aad = peer_session_aad(*this, generation, counter, local_id, peer_id);
  ChainStep step = peer_session_chain_step(send_chain_key);
  SealedDirectMessage out;
  out.generation = generation;
  out.counter = counter;
  out.nonce = nonce_for(counter);
  out.ciphertext.resize(plaintext.size() + kAeadTagBytes);
  if (!chacha20poly1305_encrypt(step.message_key, out.nonce, plaintext, aad,
                                out.ciphertext.data())) {
    return crypto_fail(CryptoError::decryption_failed());
  }
  // Reached only after encryption succeeded, so a failed seal leaves the session at the same
  // counter and key.
  send_chain_key = std::move(step.next_chain_key);
  send_counter = counter + 1;
  return out;
}

CryptoResult<core::Bytes> PeerSession::open(std::uint64_t message_generation, std::uint64_t counter,
                                            const ChaChaNonce& nonce, core::ByteView ciphertext) {
  // The nonce travels with the message but must equal the one computed here. The length check also
  // keeps the subtraction that sizes the plaintext from wrapping.
  if (message_generation != generation || nonce != nonce_for(counter) ||
      ciphertext.size() < kAeadTagBytes) {
    return crypto_fail(CryptoError::decryption_failed());
  }
  // Sender and recipient trade places compared with seal, so a message returned to its own sender
  // does not verify.
  auto aad = peer_session_aad(*this, generation, counter, peer_id, local_id);
  core::Bytes plain(ciphertext.size() - kAeadTagBytes);

  if (counter < recv_counter) {
    // A late message: only a kept key of a skipped counter opens it, once.
    auto kept = skipped_keys.find(counter);
    // A message that fails to verify leaves the kept key in place, so a damaged copy does not
    // prevent the intact one from opening later.
    if (kept == skipped_keys.end() ||
        !chacha20poly1305_decrypt(kept->second, nonce, ciphertext, aad, plain.data())) {
      return crypto_fail(CryptoError::decryption_failed());
    }
    skipped_keys.erase(kept);
    return plain;
  }

  // Limits how many chain steps and kept keys one message can cause. It relies on the late case
  // having returned above, since the unsigned difference would otherwise wrap.
  if (counter - recv_counter > kMaxSkippedMessageKeys) {
    return crypto_fail(CryptoError::decryption_failed());
  }
  // Walk a copy of the chain; the session changes only once the message opened.
  std::map<std::uint64_t, SecretKey> skipped;
  SecretKey chain = recv_chain_key;
  // With recv_counter at 5 and a message numbered 8, this keeps the keys of 5, 6 and 7. The step
  // after the loop gives the key of 8, and the session then expects 9.
  for (std::uint64_t c = recv_counter; c < counter; ++c) {
    ChainStep step = peer_session_chain_step(chain);
    skipped.emplace(c, std::move(step.message_key));
    chain = std::move(step.next_chain_key);
  }
  ChainStep step = peer_session_chain_step(chain);
  if (!chacha20poly1305_decrypt(step.message_key, nonce, ciphertext, aad, plain.data())) {
    return crypto_fail(CryptoError::decryption_failed());
  }
  recv_chain_key = std::move(step.next_chain_key);
  recv_counter = counter + 1;
  // The map is ordered by counter, so trimming from the front drops the lowest counters first. A
  // late message whose key was dropped can no longer be opened.
  skipped_keys.merge(skipped);
  while (skipped_keys.size() > kMaxSkippedMessageKeys) skipped_keys.erase(skipped_keys.begin());
  return plain;
}

CryptoResult<PeerSession*> PeerSessions::ensure(const core::PeerId& peer_id, KeyView shared_secret,
                                                std::uint64_t now_ms) {
  // An existing session is returned as it is, and shared_secret and now_ms are then ignored.
  // Building it again would restart the chains and lose step with the peer.
  if (auto* existing = find(peer_id)) return existing;
  SecretKey prk = hkdf_extract(core::as_bytes("vovere-peer-session-init-v1"), shared_secret);
  PeerSession session;
  session.root_key = hkdf_expand32(prk, "vovere-peer-session-root-v1");
  SecretKey a = hkdf_expand32(prk, "vovere-peer-session-send-v1");
  SecretKey b = hkdf_expand32(prk, "vovere-peer-session-recv-v1");
  // Both ends expand the same two chain keys, so one of them has to swap the roles. The lower id
  // sends on the first and receives on the second, and the higher id does the reverse, which makes
  // one end's send chain the other's receive chain.
  session.local_is_higher = local_id_ > peer_id;
  if (session.local_is_higher) {
    session.send_chain_key = std::move(b);
    session.recv_chain_key = std::move(a);
  } else {
    session.send_chain_key = std::move(a);
    session.recv_chain_key = std::move(b);
  }
  session.created_at = now_ms;
  session.local_id = local_id_;
  session.peer_id = peer_id;
  session.session_id = make_session_id(local_id_, peer_id);
  sessions_.emplace(peer_id, std::move(session));
  PeerSession* inserted = find(peer_id);
  if (inserted == nullptr) {
    return crypto_fail(CryptoError::key_derivation_failed("failed to retrieve ensured session"));
  }
  return inserted;
}

// The pointer leads to the entry inside sessions_, so it must not be used after that entry is
// removed. An unknown peer gives null.
PeerSession* PeerSessions::find(const core::PeerId& peer_id) {
  auto it = sessions_.find(peer_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

const PeerSession* PeerSessions::find(const core::PeerId& peer_id) const {
  auto it = sessions_.find(peer_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

}  // namespace vovere::crypto
