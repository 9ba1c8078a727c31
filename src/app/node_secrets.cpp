// The node's secrets area, and opening channel messages with the channel ratchets.

#include <fmt/format.h>

#include "app/node.hpp"
#include "crypto/ed25519.hpp"
#include "events/event_error.hpp"

namespace vovere::app {

namespace {

// Keeps the node's local secrets in memory and on disk, and seals, verifies and opens channel
// messages. Reads and changes of the store run as steps on secrets_, under its lock; when that
// lock is poisoned a method reports an error or answers as if the value were absent. The two
// saving paths shown here take a copy of the store inside the lock and write it after the lock is
// released. Incoming messages pass the signature check before the ratchet sees them, while
// outgoing ones are sealed first and signed afterwards.
std::string missing_hub_secret(const HubId& hub_id) {
  return fmt::format(
      "missing hub secret for {}; rejoin the hub with a fresh invite to restore secure messaging",
      core::to_hex(hub_id));
}

// The verifier's refusal text, as event signatures give it.
std::string signature_error_text() {
  return events::CoreError(events::CoreError::InvalidSignature{"signature error"}).to_string();
}

}  // namespace

TextResult<void> Node::save_secrets(const storage::LocalSecretsStore& copy) {
  auto saved = storage::save_local_secrets(data_dir_, identity_keys_.storage_key.copy(), copy);
  // Journals go only once the new secrets are on disk; a failed save leaves them in place and
  // hands its error to the caller.
  if (saved) delete_forgotten_journals(copy);
  return saved;
}

TextResult<core::Id32> Node::hub_secret(const HubId& hub_id) {
  // The result has two layers: the outer optional is empty when the lock is poisoned, the inner
  // one when the hub has no secret. Each gets its own error text below.
  auto out = secrets_.with([&](storage::LocalSecretsStore& store) -> std::optional<core::Id32> {
    auto it = store.hub_secrets.find(hub_id);
    if (it == store.hub_secrets.end()) return std::nullopt;
    return it->second;
  });
  if (!out) return std::unexpected(std::string(kLockPoisoned));
  if (!*out) return std::unexpected(missing_hub_secret(hub_id));
  return **out;
}

TextResult<void> Node::set_hub_secret(const HubId& hub_id, const core::Id32& secret) {
  return change_secrets(
      [&](storage::LocalSecretsStore& store) { store.hub_secrets[hub_id] = secret; });
}

// The token is the invite id, then the hub secret, then the invite's public key if one is active.
// A hub without a secret gives an error, but a missing or expired invite key only gives a shorter
// token.
TextResult<core::Bytes> Node::invite_token(const HubId& hub_id, const InviteId& invite_id) {
  auto secret = hub_secret(hub_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  core::Bytes token(invite_id.begin(), invite_id.end());
  token.insert(token.end(), secret->begin(), secret->end());
  auto key =
      secrets_.with([&](storage::LocalSecretsStore& store) -> std::optional<storage::InviteKey> {
        auto it = store.invite_keys.find(invite_id);
        if (it == store.invite_keys.end()) return std::nullopt;
        return it->second;
      });
  // The expiry moment itself counts as expired: with expires_at 1000, the key is added at 999 and
  // left out at 1000. invite_secret_key uses the same boundary, so both agree on when a key is
  // active.
  if (key && *key && clock_() < (*key)->expires_at) {
    token.insert(token.end(), (*key)->public_key.begin(), (*key)->public_key.end());
  }
  return token;
}

bool Node::invite_key_active(const InviteId& invite_id) {
  return invite_secret_key(invite_id).has_value();
}

std::optional<core::Id32> Node::invite_secret_key(const InviteId& invite_id) {
  auto key =
      secrets_.with([&](storage::LocalSecretsStore& store) -> std::optional<storage::InviteKey> {
        auto it = store.invite_keys.find(invite_id);
        if (it == store.invite_keys.end()) return std::nullopt;
        return it->second;
      });
  // A poisoned lock, an unknown invite and an expired key all look the same to the caller.
  if (!key || !*key || clock_() >= (*key)->expires_at) return std::nullopt;
  return (*key)->secret_key;
}

TextResult<void> Node::remember_member_contact(const HubId& hub_id, const PeerId& member,
                                               std::vector<core::SocketAddr> addresses,
                                               storage::PeerPathKind path_kind,
                                               storage::TransportKind transport) {
  // An empty list counts as success and changes nothing, so addresses already known for the member
  // are kept.
  if (addresses.empty()) return {};
  const std::uint64_t expires_at = clock_() + storage::kContactLifetimeMs;
  // Change, generation bump, pruning and copy happen in one step, so the saved copy holds this
  // contact together with its generation number.
  auto copy = secrets_.with([&](storage::LocalSecretsStore& store) {
    auto& contacts = store.hub_contacts[hub_id];
    // Removing the old entry first keeps one contact per member in a hub, with the newest at the
    // end of the list.
    std::erase_if(contacts, [&](const storage::HubContact& c) { return c.peer_id == member; });
    contacts.push_back({member, std::move(addresses), path_kind, transport, clock_(), expires_at});
    ++store.generation;
    storage::prune_expired_secrets(store, clock_());
    return store;
  });
  if (!copy) return std::unexpected(std::string(kLockPoisoned));
  return save_secrets(*copy);
}

// Updates the contacts of several hubs in memory only. Nothing is written here, so the change
// reaches the disk with a later save of the store.
TextResult<void> Node::note_member_contacts(std::span<const HubId> hubs, const PeerId& member,
                                            const std::vector<core::SocketAddr>& addresses,
                                            storage::PeerPathKind path_kind,
                                            storage::TransportKind transport) {
  if (addresses.empty() || hubs.empty()) return {};
  const std::uint64_t now = clock_();
  const std::uint64_t expires_at = now + storage::kContactLifetimeMs;
  auto done = secrets_.with([&](storage::LocalSecretsStore& store) {
    for (const auto& hub_id : hubs) {
      auto& contacts = store.hub_contacts[hub_id];
      std::erase_if(contacts, [&](const storage::HubContact& c) { return c.peer_id == member; });
      // The address list is copied, not moved, because the next hub in the loop needs it too.
      contacts.push_back({member, addresses, path_kind, transport, now, expires_at});
    }
    // One call raises the generation once, however many hubs it touched: three hubs still add 1.
    ++store.generation;
    storage::prune_expired_secrets(store, now);
    return true;
  });
  if (!done) return std::unexpected(std::string(kLockPoisoned));
  return {};
}

// Lets overlapping save requests share the work. One caller does the writing; others arriving
// meanwhile only ask it for another pass.
TextResult<void> Node::save_secrets_coalesced() {
  // Cleared before the store is copied, so a flag set again from here on belongs to a new request
  // and is not wiped after the write.
  coalesced_save_queued_.store(false);
  {
    std::lock_guard lock(coalesced_save_mutex_);
    if (coalesced_save_running_) {
      // Success here means the request was handed over, not that the data is on disk. The running
      // caller will take a fresh copy after its current write.
      coalesced_save_again_ = true;
      return {};
    }
    coalesced_save_running_ = true;
  }
  TextResult<void> result;
  for (;;) {
    // Each pass copies the store anew, so it includes changes made during the previous write.
    auto copy = secrets_.with([](storage::LocalSecretsStore& store) { return store; });
    result = copy ? save_secrets(*copy) : std::unexpected(std::string(kLockPoisoned));
    // Testing the flag and giving up the running role happen under one lock, so no request can
    // slip in between and be lost. If two callers arrive during the first write, both set the same
    // flag and one extra pass serves them. The lock ends with the loop body, so it is not held
    // while writing.
    std::lock_guard lock(coalesced_save_mutex_);
    if (!coalesced_save_again_) {
      coalesced_save_running_ = false;
      break;
    }
    coalesced_save_again_ = false;
  }
  // This is the outcome of the last pass; an earlier failure is replaced by the result of the pass
  // that followed it.
  return result;
}

TextResult<void> Node::remember_joined_hub(const HubId& hub_id, const PeerId& owner,
                                           std::string_view name) {
  const std::uint64_t now = clock_();
  return change_secrets([&](storage::LocalSecretsStore& store) {
    // Joining a hub again replaces its whole entry, including the name and the time.
    store.joined_hubs[hub_id] = storage::JoinedHub{hub_id, owner, std::string(name), now};
  });
}

TextResult<void> Node::store_invite_key(const InviteId& invite_id, const storage::InviteKey& key) {
  return change_secrets(
      [&](storage::LocalSecretsStore& store) { store.invite_keys[invite_id] = key; });
}

std::optional<storage::LocalSecretsStore> Node::local_secrets() {
  return secrets_.with([](storage::LocalSecretsStore& store) { return store; });
}

// The returned function keeps a pointer to this node, so it must not be used after the node is
// gone.
crypto::HubSecretLookup Node::secret_lookup() {
  // Called under the ratchet lock: the secrets lock is taken inside it, never the reverse.
  return [this](const HubId& hub_id) -> std::expected<core::ByteArray<32>, std::string> {
    return hub_secret(hub_id);
  };
}

TextResult<core::Bytes> Node::open_channel_message(const ChannelMessageFields& message) {
  // A message that fails verification never reaches the ratchet.
  if (auto verified = verify_channel_message(message); !verified)
    return std::unexpected(std::move(verified.error()));
  return open_verified_channel_message(message);
}

TextResult<void> Node::verify_channel_message(const ChannelMessageFields& message) {
  if (!crypto::ed25519_public_key_is_valid(message.sender))
    return std::unexpected(fmt::format("invalid sender identity key: {}", signature_error_text()));
  // The signature covers the sealed content, not the plaintext, so a message can be verified
  // without the hub secret.
  const core::Bytes signed_bytes = crypto::channel_message_signing_bytes(
      message.sender, message.message_id, message.hub_id, message.channel_id, message.index,
      message.sealed_content);
  // The length is checked before the copy below, which takes its size from the message and would
  // otherwise overrun or only partly fill the fixed array.
  if (message.signature.size() != 64)
    return std::unexpected(std::string("invalid channel message signature length"));
  crypto::Ed25519Signature signature;
  std::copy(message.signature.begin(), message.signature.end(), signature.begin());
  if (!crypto::ed25519_verify(message.sender, signed_bytes, signature))
    return std::unexpected(fmt::format("signature verify failed: {}", signature_error_text()));
  return {};
}

// Does not check the signature itself; call verify_channel_message on the same message first, as
// open_channel_message does.
TextResult<core::Bytes> Node::open_verified_channel_message(const ChannelMessageFields& message) {
  auto opened = with_channel_ratchet(
      message.hub_id, message.channel_id,
      [&](crypto::ChannelRatchet& ratchet) -> TextResult<core::Bytes> {
        auto plain =
            ratchet.open(message.sender, message.message_id, message.index, message.sealed_content);
        if (!plain) return std::unexpected(fmt::format("decrypt: {}", plain.error().display()));
        return std::move(*plain);
      });
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(*opened);
}

TextResult<ChannelMessageFields> Node::seal_channel_message(const HubId& hub_id,
                                                            const ChannelId& channel_id,
                                                            const MessageId& message_id,
                                                            core::ByteView plaintext) {
  auto sealed = with_channel_ratchet(
      hub_id, channel_id,
      [&](crypto::ChannelRatchet& ratchet) -> TextResult<crypto::SealedChannelMessage> {
        auto out = ratchet.seal(identity_id_, message_id, plaintext);
        if (!out) return std::unexpected(out.error().display());
        return std::move(*out);
      });
  // The outer result fails when the ratchet could not be used at all, the inner one when sealing
  // itself failed.
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!*sealed) return std::unexpected(std::move(sealed->error()));
  // The signature starts empty and is filled in last, since it covers the index and sealed content
  // that the ratchet has just produced.
  ChannelMessageFields message{hub_id,
                               channel_id,
                               message_id,
                               identity_id_,
                               (*sealed)->index,
                               std::move((*sealed)->sealed_content),
                               {}};
  // These must be the same fields in the same order as in verify_channel_message, or receivers
  // will refuse the message.
  const auto signature = crypto::sign_with_identity(
      identity_keys_.signing_key,
      crypto::channel_message_signing_bytes(message.sender, message.message_id, hub_id, channel_id,
                                            message.index, message.sealed_content));
  message.signature.assign(signature.begin(), signature.end());
  return message;
}

}  // namespace vovere::app
