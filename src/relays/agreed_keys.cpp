/*
 * Answers a key request from a list in recency order, searched through a map of iterators into it,
 * and computes and stores the key on a miss. One mutex guards both containers, so they hold the
 * same pairs.
 */
#include "relays/agreed_keys.hpp"

#include "crypto/identity.hpp"

namespace vovere::relays {

std::optional<crypto::SecretKey> AgreedKeys::agree(const crypto::SecretKey& own_secret,
                                                   const core::ByteArray<32>& own_public,
                                                   const core::ByteArray<32>& peer_public) {
  const PublicPair publics{own_public, peer_public};
  {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(publics); it != index_.end()) {
      // Splicing relinks the node without copying the key, so the iterator held in the index stays
      // valid.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->key;
    }
  }
  // Outside the lock: two threads may agree the same key at once; the second keeps the first's.
  auto agreed = crypto::x25519_shared_secret(own_secret.view(), crypto::KeyView(peer_public));
  if (!agreed) return std::nullopt;
  std::lock_guard lock(mutex_);
  ++computed_;
  // Another thread may have stored this pair meanwhile; a second push would leave a list entry the
  // index does not point to.
  if (index_.contains(publics)) return std::move(*agreed);
  while (order_.size() >= capacity_) {
    // The index goes first, since its lookup reads the pair inside the entry that pop_back
    // destroys.
    index_.erase(order_.back().publics);
    order_.pop_back();  // the key's destructor wipes it
  }
  order_.push_front(Entry{publics, *agreed});
  index_.emplace(publics, order_.begin());
  return std::move(*agreed);
}

std::size_t AgreedKeys::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::uint64_t AgreedKeys::computed() const {
  std::lock_guard lock(mutex_);
  return computed_;
}

AgreedKeys& agreed_keys() {
  static AgreedKeys keys;
  return keys;
}

std::optional<crypto::SecretKey> agreed_key_with_peer(app::Node& node, const core::PeerId& peer) {
  const auto peer_public = node.peer_encryption_public_key(peer);
  if (!peer_public) return std::nullopt;
  const auto& own = node.identity_keys();
  return agreed_keys().agree(own.encryption_secret, own.encryption_public, *peer_public);
}

}  // namespace vovere::relays
