#pragma once
// The X25519 keys this process agreed with peers, kept so that an end opening a peer's sealed
// payload and sealing its own to that peer agrees once. Entries are keyed by both public keys,
// so nodes sharing the process never see each other's keys, and a peer's new key is a new entry.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "app/node.hpp"
#include "core/bytes.hpp"
#include "crypto/secret.hpp"

namespace vovere::relays {

// At most `capacity` keys, the least recently used dropped (and wiped) first. Safe to use from
// several threads.
class AgreedKeys {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  explicit AgreedKeys(std::size_t capacity = kDefaultCapacity)
      : capacity_(capacity == 0 ? 1 : capacity) {}

  // The key agreed between `own_secret` (whose public half is `own_public`) and `peer_public`;
  // nullopt when the agreement is refused (nothing is kept then).
  [[nodiscard]] std::optional<crypto::SecretKey> agree(const crypto::SecretKey& own_secret,
                                                       const core::ByteArray<32>& own_public,
                                                       const core::ByteArray<32>& peer_public);

  [[nodiscard]] std::size_t size() const;
  // How many agreements were computed (look-ups the kept keys did not answer).
  [[nodiscard]] std::uint64_t computed() const;

 private:
  using PublicPair = std::pair<core::ByteArray<32>, core::ByteArray<32>>;
  struct Entry {
    PublicPair publics;
    crypto::SecretKey key;
  };

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::map<PublicPair, std::list<Entry>::iterator> index_;
  std::uint64_t computed_ = 0;
};

// The process's kept keys.
AgreedKeys& agreed_keys();

// The key `node` agrees with `peer`'s known encryption key, through agreed_keys(); nullopt when
// the peer's key is unknown or refused.
[[nodiscard]] std::optional<crypto::SecretKey> agreed_key_with_peer(app::Node& node,
                                                                    const core::PeerId& peer);

}  // namespace vovere::relays
