/*
 * Turns a hub secret into one key per channel and steps it forward through one-way HKDF
 * derivations, so that each message index has its own key. `seal` advances a single sending chain,
 * while `open` keeps a receive chain per sender and walks from a stored key to the index of the
 * message. Both sides begin at the same start key, so the index alone tells how many steps to
 * take. ChannelRatchets stores the ratchets by hub and channel.
 */
#include "crypto/channel_ratchet.hpp"

#include <cstring>

#include "core/expected.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/sealed_box.hpp"

namespace vovere::crypto {

core::ByteArray<kChannelMessageAadBytes> channel_message_aad(const core::HubId& hub_id,
                                                             const core::Id32& channel_id,
                                                             std::uint64_t index) {
  core::ByteArray<kChannelMessageAadBytes> aad;
  std::memcpy(aad.data(), hub_id.data(), 32);
  std::memcpy(aad.data() + 32, channel_id.data(), 32);
  // Lowest byte first on any host. `seal` and `open` both use this layout, which ties a ciphertext
  // to its hub, channel and index.
  for (int i = 0; i < 8; ++i) aad[64 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  return aad;
}

core::Bytes channel_message_signing_bytes(const core::PeerId& sender, const core::Id32& message_id,
                                          const core::HubId& hub_id, const core::Id32& channel_id,
                                          std::uint64_t index, core::ByteView sealed_content) {
  core::Bytes out;
  // Four ids of 32 bytes and an 8-byte index, 136 bytes in all, come before the content. Only the
  // last field varies in length, so no length prefixes are needed.
  out.reserve(32 * 4 + 8 + sealed_content.size());
  core::append(out, core::ByteView(sender));
  core::append(out, core::ByteView(message_id));
  core::append(out, core::ByteView(hub_id));
  core::append(out, core::ByteView(channel_id));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
  core::append(out, sealed_content);
  return out;
}

SecretKey derive_channel_key(KeyView hub_secret, const core::HubId& hub_id,
                             const core::Id32& channel_id) {
  // Hub and channel id together form the salt, so one hub secret gives unrelated keys to different
  // channels.
  core::ByteArray<64> salt;
  std::memcpy(salt.data(), hub_id.data(), 32);
  std::memcpy(salt.data() + 32, channel_id.data(), 32);
  SecretKey prk = hkdf_extract(salt, hub_secret);
  return hkdf_expand32(prk, "vovere-channel-key-v1");
}

SecretKey ratchet_start_key(KeyView channel_key) {
  SecretKey prk = hkdf_extract(core::as_bytes("vovere-sym-ratchet-init"), channel_key);
  return hkdf_expand32(prk, "vovere-ratchet-root-v1");
}

// Both keys come from one extract under different labels, so a message key does not reveal the
// chain key, and a chain key does not lead back to earlier ones.
RatchetStep ratchet_chain_step(KeyView chain_key) {
  SecretKey prk = hkdf_extract({}, chain_key);
  return RatchetStep{
      .message_key = hkdf_expand32(prk, "vovere-ratchet-msg-v1"),
      .next_chain_key = hkdf_expand32(prk, "vovere-ratchet-chain-v1"),
  };
}

void ReceiveChain::remember(const core::Id32& message_id) {
  // A known id returns before the list is touched, which keeps set and list equal in content; the
  // oldest ids leave both together.
  if (!opened_ids.insert(message_id).second) return;
  opened_order.push_back(message_id);
  while (opened_order.size() > kRememberedMessageIds) {
    opened_ids.erase(opened_order.front());
    opened_order.pop_front();
  }
}

ChannelRatchet::ChannelRatchet(const core::HubId& hub, const core::Id32& channel, SecretKey key)
    : hub_id(hub), channel_id(channel), channel_key(std::move(key)) {
  // Sending consumes its own copy. `start_key` itself stays, because `open` begins there for a
  // sender without a chain and for old indexes.
  start_key = ratchet_start_key(channel_key);
  send_chain_key = start_key;
}

std::expected<ChannelRatchet*, std::string> ChannelRatchet::init(const HubSecretLookup& hub_secret,
                                                                 ChannelRatchets& ratchets,
                                                                 const core::HubId& hub_id,
                                                                 const core::Id32& channel_id) {
  // An existing ratchet must be kept: a new one would send from index 0 again and repeat message
  // keys.
  if (auto* existing = ratchets.find(hub_id, channel_id)) return existing;
  auto secret = hub_secret(hub_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  SecretKey hub_key(*secret);
  wipe(*secret);
  ratchets.insert(
      ChannelRatchet(hub_id, channel_id, derive_channel_key(hub_key, hub_id, channel_id)));
  auto* inserted = ratchets.find(hub_id, channel_id);
  if (inserted == nullptr)
    return std::unexpected(std::string("failed to initialize channel ratchet"));
  return inserted;
}

CryptoResult<SealedChannelMessage> ChannelRatchet::seal(const core::PeerId& sender,
                                                        const core::Id32& message_id,
                                                        core::ByteView plaintext) {
  // The chain moves on before sealing, so a failed seal skips an index instead of leaving its key
  // for another message. Receivers simply walk over the gap.
  std::uint64_t index = next_index;
  RatchetStep step = ratchet_chain_step(send_chain_key);
  send_chain_key = std::move(step.next_chain_key);
  next_index = index + 1;
  VOVERE_TRY(core::Bytes sealed,
             seal_with_label(step.message_key, plaintext,
                             core::ByteView(channel_message_aad(hub_id, channel_id, index))));
  return SealedChannelMessage{
      .sealed_content = std::move(sealed),
      .sender = sender,
      .message_id = message_id,
      .index = index,
  };
}

CryptoResult<core::Bytes> ChannelRatchet::open(const core::PeerId& sender,
                                               const core::Id32& message_id, std::uint64_t index,
                                               core::ByteView sealed_content) {
  auto found = receive_chains.find(sender);
  ReceiveChain* chain = found == receive_chains.end() ? nullptr : &found->second;

  // Where the walk to the index starts.
  const SecretKey* from = &start_key;
  std::uint64_t from_index = 0;
  bool rewinding = false;
  if (chain != nullptr && index >= chain->next_index) {
    from = &chain->chain_key;
    from_index = chain->next_index;
  } else if (chain != nullptr) {
    // An index behind the chain is either a late message or a repeat; a remembered id marks it as
    // a repeat.
    if (chain->has_opened(message_id)) return crypto_fail(CryptoError::decryption_failed());
    rewinding = true;
    // Saves the walk from index 0 when old messages are read in order. With the chain at 50,
    // opening 10 sets rewound_next to 11, so 11 needs no steps, while 5 starts over from the start
    // key.
    if (chain->rewound && chain->rewound_next <= index) {
      from = &chain->rewound_key;
      from_index = chain->rewound_next;
    }
  }
  // Every branch above leaves from_index <= index, so the subtraction cannot wrap. The limit
  // bounds the derivations done for an index that is not yet authenticated.
  if (index - from_index > kMaxRatchetSkip) return crypto_fail(CryptoError::decryption_failed());

  SecretKey key = *from;
  for (std::uint64_t i = from_index; i < index; ++i) {
    key = ratchet_chain_step(key).next_chain_key;
  }
  RatchetStep step = ratchet_chain_step(key);
  // A failure returns here, before any chain is created or moved, so a bad message cannot disturb
  // later ones.
  VOVERE_TRY(core::Bytes plain,
             open_with_label(step.message_key, sealed_content,
                             core::ByteView(channel_message_aad(hub_id, channel_id, index))));

  // Opened: move the chain that was walked.
  if (chain == nullptr) chain = &receive_chains[sender];
  if (rewinding) {
    chain->rewound_key = std::move(step.next_chain_key);
    chain->rewound_next = index + 1;
    // The rewound position is useful only while it lags behind. With next_index 50, opening 49
    // makes it 50, where the main chain's key already serves, so it is dropped.
    chain->rewound = chain->rewound_next < chain->next_index;
    if (!chain->rewound) chain->rewound_key.clear();
  } else {
    chain->chain_key = std::move(step.next_chain_key);
    chain->next_index = index + 1;
  }
  chain->remember(message_id);
  return plain;
}

// The hub id must come first, since `remove_hub` matches entries by the first 32 bytes of the key.
ChannelRatchets::Key ChannelRatchets::key_of(const core::HubId& hub_id,
                                             const core::Id32& channel_id) {
  Key key;
  std::memcpy(key.data(), hub_id.data(), 32);
  std::memcpy(key.data() + 32, channel_id.data(), 32);
  return key;
}

ChannelRatchet* ChannelRatchets::find(const core::HubId& hub_id, const core::Id32& channel_id) {
  auto it = ratchets_.find(key_of(hub_id, channel_id));
  return it == ratchets_.end() ? nullptr : &it->second;
}

ChannelRatchet& ChannelRatchets::insert(ChannelRatchet ratchet) {
  Key key = key_of(ratchet.hub_id, ratchet.channel_id);
  // Erased first because emplace would keep an existing entry. Pointers to the replaced ratchet
  // end here.
  ratchets_.erase(key);
  return ratchets_.emplace(key, std::move(ratchet)).first->second;
}

void ChannelRatchets::remove_hub(const core::HubId& hub_id) {
  std::erase_if(ratchets_, [&](const auto& entry) {
    return std::equal(hub_id.begin(), hub_id.end(), entry.first.begin());
  });
}

}  // namespace vovere::crypto
