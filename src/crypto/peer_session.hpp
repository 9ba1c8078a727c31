#pragma once
// End-to-end direct-message sessions: per peer, two hash chains (one per direction) keyed
// from the link's rekey key; each message is sealed with ChaCha20-Poly1305 under the next
// message key of the sender's chain.

#include <cstdint>
#include <map>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/primitives.hpp"
#include "crypto/secret.hpp"

namespace vovere::crypto {

inline constexpr std::size_t kPeerSessionAadBytes = 125;
inline constexpr std::uint16_t kPeerProtocolVersion = 11;
// How far ahead of the expected counter a message may be, and how many keys of skipped
// counters a session keeps for messages that arrive late.
inline constexpr std::uint64_t kMaxSkippedMessageKeys = 1024;

using SessionId = core::ByteArray<16>;

struct SealedDirectMessage {
  core::Bytes ciphertext;  // with the 16-byte tag
  std::uint64_t generation = 0;
  std::uint64_t counter = 0;
  ChaChaNonce nonce{};
};

struct ChainStep {
  SecretKey next_chain_key;
  SecretKey message_key;
};

ChainStep peer_session_chain_step(KeyView chain_key);

class PeerSession;

core::ByteArray<kPeerSessionAadBytes> peer_session_aad(const PeerSession& session,
                                                       std::uint64_t generation,
                                                       std::uint64_t counter,
                                                       const core::PeerId& sender,
                                                       const core::PeerId& recipient);

class PeerSession {
 public:
  SecretKey root_key;
  SecretKey send_chain_key;
  SecretKey recv_chain_key;
  std::uint64_t send_counter = 0;
  std::uint64_t recv_counter = 0;
  std::uint64_t generation = 0;
  std::uint64_t created_at = 0;
  core::PeerId local_id{};
  core::PeerId peer_id{};
  SessionId session_id{};
  std::uint8_t version = 0;
  bool local_is_higher = false;
  // Message keys of counters below recv_counter that were skipped and not yet used.
  std::map<std::uint64_t, SecretKey> skipped_keys;

  // The 12-byte nonce of a counter: session id bytes 0..4, then the counter big-endian.
  ChaChaNonce nonce_for(std::uint64_t counter) const;

  // Advances the send chain on success only; DecryptionFailed for an over-long plaintext.
  CryptoResult<SealedDirectMessage> seal(core::ByteView plaintext);

  // Opens a message of the peer. Accepts the expected counter, a counter up to
  // kMaxSkippedMessageKeys ahead (keeping the keys of the counters skipped), or a skipped
  // counter whose key is still kept (used once). Anything else, and any failure to open,
  // is DecryptionFailed and leaves the session as it was.
  CryptoResult<core::Bytes> open(std::uint64_t generation, std::uint64_t counter,
                                 const ChaChaNonce& nonce, core::ByteView ciphertext);
};

// The sessions of one link, by peer id.
class PeerSessions {
 public:
  explicit PeerSessions(const core::PeerId& local_id) : local_id_(local_id) {}

  // The peer's session, made from the shared secret (the link's rekey key) when there is
  // none yet; an existing session is returned unchanged.
  CryptoResult<PeerSession*> ensure(const core::PeerId& peer_id, KeyView shared_secret,
                                    std::uint64_t now_ms);

  PeerSession* find(const core::PeerId& peer_id);
  const PeerSession* find(const core::PeerId& peer_id) const;
  const core::PeerId& local_id() const { return local_id_; }
  std::size_t size() const { return sessions_.size(); }

 private:
  core::KeyedMap<core::PeerId, PeerSession> sessions_;
  core::PeerId local_id_;
};

}  // namespace vovere::crypto
