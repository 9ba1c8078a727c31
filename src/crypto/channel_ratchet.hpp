#pragma once
// The symmetric hash-chain ratchet of a hub channel. Every member derives the same channel
// key from the hub secret and the same starting chain from it; each sender walks its own
// copy forward one step per message, and each receiver keeps one chain per sender.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <string>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/secret.hpp"

namespace vovere::crypto {

// The most chain steps one incoming message may cost; a message further ahead of its
// chain (or, for a re-derived earlier index, of the chain's start) is refused.
inline constexpr std::uint64_t kMaxRatchetSkip = 65536;
// Message ids each receive chain remembers for refusing replays of earlier indexes.
inline constexpr std::size_t kRememberedMessageIds = 2048;

inline constexpr std::size_t kChannelMessageAadBytes = 72;

// hub id || channel id || index (u64 little-endian); no label.
core::ByteArray<kChannelMessageAadBytes> channel_message_aad(const core::HubId& hub_id,
                                                             const core::Id32& channel_id,
                                                             std::uint64_t index);

// What the composer signs: sender || message id || hub || channel || index (LE) || content.
core::Bytes channel_message_signing_bytes(const core::PeerId& sender, const core::Id32& message_id,
                                          const core::HubId& hub_id, const core::Id32& channel_id,
                                          std::uint64_t index, core::ByteView sealed_content);

SecretKey derive_channel_key(KeyView hub_secret, const core::HubId& hub_id,
                             const core::Id32& channel_id);
// K0: the chain every sender starts from.
SecretKey ratchet_start_key(KeyView channel_key);

struct RatchetStep {
  SecretKey message_key;
  SecretKey next_chain_key;
};
RatchetStep ratchet_chain_step(KeyView chain_key);

struct ReceiveChain {
  SecretKey chain_key;
  std::uint64_t next_index = 0;
  // A second walk from the chain's start, for a sender whose chain started over (its
  // program restarted): its next index lies below next_index.
  bool rewound = false;
  SecretKey rewound_key;
  std::uint64_t rewound_next = 0;
  // Ids of recently opened messages, oldest first.
  core::KeyedSet<core::Id32> opened_ids;
  std::deque<core::Id32> opened_order;

  bool has_opened(const core::Id32& message_id) const { return opened_ids.contains(message_id); }
  void remember(const core::Id32& message_id);
};

struct SealedChannelMessage {
  core::Bytes sealed_content;  // a sealed box
  core::PeerId sender{};
  core::Id32 message_id{};
  std::uint64_t index = 0;
};

class ChannelRatchets;

// The lookup of a hub's secret: the secret, or an error text passed on unchanged.
using HubSecretLookup =
    std::function<std::expected<core::ByteArray<32>, std::string>(const core::HubId&)>;

class ChannelRatchet {
 public:
  // The channel's ratchet, made on first use from the hub secret.
  static std::expected<ChannelRatchet*, std::string> init(const HubSecretLookup& hub_secret,
                                                          ChannelRatchets& ratchets,
                                                          const core::HubId& hub_id,
                                                          const core::Id32& channel_id);

  // Seals with the next step of the own chain (advanced before sealing).
  CryptoResult<SealedChannelMessage> seal(const core::PeerId& sender, const core::Id32& message_id,
                                          core::ByteView plaintext);

  // Opens a sender's message at its index. A failure changes no chain. An index at or past
  // the sender's chain walks it forward; an earlier index (reordering, or a sender that
  // started over) is re-derived from the chain's start, refused when its message id was
  // already opened. Walks longer than kMaxRatchetSkip are refused.
  CryptoResult<core::Bytes> open(const core::PeerId& sender, const core::Id32& message_id,
                                 std::uint64_t index, core::ByteView sealed_content);

  ChannelRatchet(const core::HubId& hub_id, const core::Id32& channel_id, SecretKey channel_key);

  core::KeyedMap<core::PeerId, ReceiveChain> receive_chains;
  core::HubId hub_id{};
  core::Id32 channel_id{};
  SecretKey send_chain_key;
  std::uint64_t next_index = 0;
  SecretKey channel_key;
  SecretKey start_key;  // K0, kept to start new and rewound chains
};

// Every ratchet of the node, by hub id || channel id.
class ChannelRatchets {
 public:
  using Key = core::ByteArray<64>;
  static Key key_of(const core::HubId& hub_id, const core::Id32& channel_id);

  ChannelRatchet* find(const core::HubId& hub_id, const core::Id32& channel_id);
  ChannelRatchet& insert(ChannelRatchet ratchet);
  // Drops every ratchet of the hub (forgetting a hub).
  void remove_hub(const core::HubId& hub_id);
  std::size_t size() const { return ratchets_.size(); }

 private:
  core::KeyedMap<Key, ChannelRatchet> ratchets_;
};

}  // namespace vovere::crypto
