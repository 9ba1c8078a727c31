/*
 * Routes each message that came out of a relay circuit to the handler for its kind, with the far
 * end of the circuit as its sender. handle_relayed_payload tests the kinds one after another and
 * awaits the first match. Hole-punch info and direct messages are handled here, the other kinds by
 * the relayed_* and relay helpers. Hole-punch handling goes to the shared state twice, gathers
 * local addresses in between, and ends by posting connect commands.
 * channel_message_signature_valid stands apart from this path as a plain check on a channel
 * message.
 */
#include "peer/relayed_payload.hpp"

#include <algorithm>
#include <string>

#include "core/log.hpp"
#include "crypto/channel_ratchet.hpp"
#include "crypto/ed25519.hpp"
#include "peer/call_media.hpp"
#include "peer/relayed_chat.hpp"
#include "peer/relayed_chat_basic.hpp"
#include "peer/relayed_hub.hpp"
#include "relays/blob.hpp"
#include "relays/send.hpp"

namespace vovere::peer {

namespace {

auto slog() { return log::get("vovere::supervisor"); }
std::string hex(const core::Id32& id) { return core::to_hex(id); }

// Turns the far end's offered addresses into connect commands. An empty need_own ends the
// exchange; false goes on with an empty own list; true fills that list first.
asio::awaitable<void> handle_hole_punch(const RelayDeps& deps, const PeerId& virtual_peer,
                                        const net::PeerMessage::HolePunchInfo& info, std::uint64_t now) {
  // The circuit fixes who is speaking, so info naming another peer must not open an entry or start
  // dials under virtual_peer.
  if (info.peer != virtual_peer) {
    slog()->warn("dropping relay hole-punch info with mismatched peer id {} {} {}",
                 log::kv("circuit_id", info.circuit_id), log::kv("expected", hex(virtual_peer)),
                 log::kv("got", hex(info.peer)));
    co_return;
  }
  const PeerId local = deps.node->identity_id();
  const auto need_own = deps.shared->with(
      [&](SupervisorShared& s) { return open_hole_punch_entry(s, local, virtual_peer, info.circuit_id, now); });
  if (!need_own) co_return;
  // Gathered between the two shared->with calls, so the address lookup does not run inside either
  // of them.
  std::vector<net::AddressCandidate> own;
  if (*need_own)
    own = own_hole_punch_candidates(deps.advertised, deps.listen, deps.interface_addrs.get());
  // The first offered address is preferred.
  const auto usable = hole_punch_dial_targets(info.addresses, {}, {});
  std::vector<net::relay::AddressCandidate> offered;
  for (const auto& c : net::candidates_from_addresses(usable)) offered.push_back({c.addr, c.priority, c.is_global});

  const auto targets = deps.shared->with([&](SupervisorShared& s) {
    std::vector<core::SocketAddr> out;
    auto* entry = store_hole_punch_candidates(s, local, virtual_peer, own, std::move(offered));
    // The entry is looked up again in this second call; without one the target list stays empty
    // and nothing is dialled.
    if (entry == nullptr) return out;
    // With 3 stored candidates and 2 tries for each, the limit is 6 attempts; with none stored,
    // max counts one and the limit is 2.
    const std::uint64_t limit =
        std::max<std::uint64_t>(1, entry->remote_candidates.size()) * entry->tries_per_candidate;
    while (auto next = entry->next_remote()) {
      // The first repeated address ends the round, so one message posts at most one dial for each
      // address.
      if (std::find(out.begin(), out.end(), *next) != out.end()) break;
      out.push_back(*next);
      ++entry->attempts;
      if (entry->attempts >= limit) break;
    }
    return out;
  });
  for (const auto& addr : targets) {
    // An offered address equal to one of our own would make the node dial itself. Its attempt has
    // already been counted above.
    if (addr == deps.advertised || addr == deps.listen) continue;
    static_cast<void>(deps.commands.try_post(SupervisorCommand::ConnectToAddress{
        addr, virtual_peer, 0, storage::PeerPathKind::HolePunch}));
  }
}

// Passes a direct message on to its recipient when that is another peer; one addressed to this
// node is dropped with a warning.
asio::awaitable<void> handle_direct_message(const RelayDeps& deps, const PeerId& virtual_peer,
                                            net::PeerMessage::DirectMessage message) {
  if (message.recipient == deps.node->identity_id()) {
    slog()->warn("dropping a DM that came through a relay {}", log::kv("peer", hex(virtual_peer)));
    co_return;
  }
  // Copied out first because the call below moves the message, and a reference into it could then
  // name an emptied object.
  const PeerId recipient = message.recipient;
  const bool sent = co_await send_to_peer_task(*deps.node, *deps.shared, recipient, std::move(message),
                                               std::nullopt, deps.clock());
  if (!sent) slog()->debug("relayed DM recipient not connected");
}

}  // namespace

bool channel_message_signature_valid(const net::PeerMessage::ChannelMessage& message) {
  return app::Node::verify_channel_message({message.hub_id, message.channel_id, message.message_id,
                                            message.sender, message.counter, message.ciphertext,
                                            message.signature})
      .has_value();
}

// The reference parameters are not copied into the coroutine, so deps and both peer ids must
// outlive it. circuit_id and relay serve only the final log line.
asio::awaitable<void> handle_relayed_payload(const RelayDeps& deps, std::uint64_t circuit_id, const PeerId& relay,
                                             const PeerId& virtual_peer, net::PeerMessage message) {
  using M = net::PeerMessage;
  const std::uint64_t now = deps.clock();
  if (auto* info = std::get_if<M::HolePunchInfo>(&message.value)) {
    co_await handle_hole_punch(deps, virtual_peer, *info, now);
  } else if (auto* dm = std::get_if<M::DirectMessage>(&message.value)) {
    co_await handle_direct_message(deps, virtual_peer, std::move(*dm));
  } else if (auto* channel = std::get_if<M::ChannelMessage>(&message.value)) {
    co_await handle_relayed_channel_message(deps, virtual_peer, std::move(*channel), now);
  } else if (auto* presence = std::get_if<M::PresenceUpdate>(&message.value)) {
    co_await handle_relayed_presence(deps, virtual_peer, std::move(*presence));
  } else if (auto* typing = std::get_if<M::TypingUpdate>(&message.value)) {
    co_await handle_relayed_typing(deps, virtual_peer, std::move(*typing));
  } else if (auto* receipt = std::get_if<M::ReadReceipt>(&message.value)) {
    co_await handle_relayed_receipt(deps, virtual_peer, std::move(*receipt));
  } else if (auto* blob = std::get_if<M::Blob>(&message.value)) {
    co_await handle_relayed_blob_message(deps, virtual_peer, std::move(blob->message));
  } else if (is_relayed_hub_kind(message)) {
    co_await handle_relayed_hub_message(deps, virtual_peer, std::move(message));
  } else if (message.get_if<M::VoiceActivity>()) {
    // Accepted and ignored.
  } else if (auto update = message_update_of(message)) {
    // The message is moved only inside a chosen branch, so this test and those around it still see
    // it whole.
    co_await handle_relayed_message_update(deps, virtual_peer, std::move(*update));
  } else if (is_media_tag(message.tag())) {
    co_await handle_relayed_media(deps, virtual_peer, std::move(message));
  } else {
    slog()->debug("relayed payload not handled {} {} {} {}", log::kv("circuit_id", circuit_id),
                  log::kv("relay", hex(relay)), log::kv("peer", hex(virtual_peer)),
                  log::kv("kind", message.name()));
  }
}

}  // namespace vovere::peer
