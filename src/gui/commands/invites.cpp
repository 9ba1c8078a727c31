/*
 * Creates, revokes and redeems hub invites for the GUI. Creating stores a fresh key, publishes the
 * invite event and leaves the same token in GuiState in three forms: legacy text, short code and
 * link. Joining goes through the classifier; invite links and legacy text then share one path,
 * which settles the hub secret before anything is posted to the supervisor, while short codes and
 * punch links post a single command of their own. Failures that stop an action return through a
 * refusal with a text for the user.
 */
#include "gui/commands/invites.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "app/node.hpp"
#include "crypto/primitives.hpp"
#include "crypto/random.hpp"
#include "gui/commands/action_support.hpp"
#include "gui/commands/text_rules.hpp"
#include "net/discovery/local_addresses.hpp"

namespace vovere::gui {

using detail::refuse;
namespace discovery = net::discovery;

namespace {

constexpr std::string_view kPrivateAddressNotice =
    "Invite is using a private/non-public address; it will only work directly on the same LAN "
    "unless you configure a public advertised address or relay/NAT traversal";

// The address invites carry: the advertised one, else the bound one.
core::SocketAddr invite_address(const GuiState& state) {
  // An advertised address counts as unset when either its port is 0 or its IP is all zeros, so one
  // with a real IP but port 0 also gives way to the listen address.
  const auto& advertised = state.advertised_addr;
  if (advertised.port == 0 || advertised.ip == std::array<std::uint8_t, 16>{})
    return state.listen_addr;
  return advertised;
}

// Token bytes 32..64 become the hub's secret, unless the user already belongs to the hub
// under another secret. The refusal text, or none to go on.
std::optional<std::string> redeem_hub_secret(GuiState& state, const core::HubId& hub,
                                             const core::Bytes& token) {
  // A token below 64 bytes has no complete secret in bytes 32..64, so the join goes on with
  // nothing compared or recorded.
  if (token.size() < 64) return std::nullopt;
  core::Id32 secret{};
  std::copy_n(token.begin() + 32, 32, secret.begin());
  const auto hubs = state.node->list_hubs();
  const bool member = std::any_of(hubs.begin(), hubs.end(), [&](const app::HubListing& listed) {
    return listed.hub_id == hub;
  });
  std::optional<std::string> refusal;
  std::optional<core::Id32> stored;
  // The stored secret is looked up only for hubs in the node's list; for any other hub the token's
  // secret goes straight to being recorded.
  if (member) {
    // The landed "missing hub secret" case: a member without a stored secret records it.
    if (auto held = state.node->hub_secret(hub)) {
      stored = *held;
      sodium_memzero(held->data(), held->size());
    }
  }
  // A member whose stored secret equals the token's passes without a write, so using an invite
  // again for the same hub is harmless. A different secret is refused and the stored one stays as
  // it was. The comparison is constant-time, and the local copies are wiped on both outcomes.
  if (stored) {
    if (sodium_memcmp(stored->data(), secret.data(), secret.size()) != 0)
      refusal = std::string(kForeignHubKeyRefusal);
    sodium_memzero(stored->data(), stored->size());
  } else if (auto recorded = state.node->record_invite_redemption(hub, secret); !recorded) {
    refusal = fmt::format("Failed to store hub secret: {}", recorded.error());
  }
  sodium_memzero(secret.data(), secret.size());
  return refusal;
}

// Posts the joiner's signaling and the join; the "not sent" text when either was not taken.
std::optional<std::string> post_join(GuiState& state, const core::HubId& hub,
                                     const core::Bytes& token,
                                     std::vector<core::SocketAddr> targets,
                                     const core::SocketAddr& primary,
                                     std::optional<core::PeerId> inviter) {
  // Both commands are posted before either result is looked at, so a failed signaling post does
  // not hold back the join; its text is the one reported if both fail. The last field is false for
  // the joiner, where create_invite passes true.
  auto signaling =
      state.post(SupervisorCommand::StartInviteSignaling{token, std::nullopt, hub, false});
  auto join =
      state.post(SupervisorCommand::JoinHub{std::move(targets), token, primary, hub, inviter});
  if (auto text = detail::not_sent_text(state, signaling, "Join")) return text;
  return detail::not_sent_text(state, join, "Join");
}

}  // namespace

ActionResult create_invite(GuiState& state) {
  const auto* entry = state.selected_hub_entry();
  if (!entry) return refuse(state, std::string(detail::kSelectHubFirst));
  const core::HubId hub = entry->hub_id;
  const std::uint64_t now = detail::now_ms(state);
  const std::uint64_t expires_at = now + kInviteLifetimeMs;

  const auto invite_id = crypto::random_array<32>();
  storage::InviteKey key;
  crypto::random_bytes(key.secret_key);
  key.public_key = crypto::x25519_public_key(key.secret_key);
  key.created_at = now;
  key.expires_at = expires_at;
  // The key goes into the node before the invite event is made, under the same invite_id that the
  // event and the later channel_key_for_invite call use. The local secret is wiped before the
  // result is checked, so the failure path leaves no copy in this struct either.
  auto stored = state.node->store_invite_key(invite_id, key);
  sodium_memzero(key.secret_key.data(), key.secret_key.size());
  if (!stored) return refuse(state, fmt::format("Failed: {}", stored.error()));

  auto event = state.node->create_invite(hub, invite_id, kInviteMaxUses, expires_at);
  if (!event) return refuse(state, fmt::format("Failed: {}", event.error()));
  detail::publish(state, std::move(*event), hub);

  auto token = state.node->channel_key_for_invite(hub, invite_id);
  if (!token) return refuse(state, fmt::format("Failed to encode invite: {}", token.error()));

  const core::SocketAddr addr = invite_address(state);
  state.invite_legacy_text = legacy_invite_text(addr, hub, *token, state.local_peer_id());
  state.push_system_message("Invite created!");
  if (!discovery::is_global_addr(addr)) state.push_system_message(kPrivateAddressNotice);
  state.invite_code = discovery::short_invite_code(*token);

  std::optional<core::ByteArray<32>> invite_key;
  // Only a token of at least 96 bytes has a full key in bytes 64..96, after the hub secret in
  // 32..64. With a shorter one, say 64 bytes, the link is encoded without an invite key.
  if (token->size() >= 96) {
    invite_key.emplace();
    std::copy_n(token->begin() + 64, 32, invite_key->begin());
  }
  auto link = discovery::encode_invite_link(
      state.local_peer_id(), addr, hub, *token,
      discovery::local_endpoint_candidates(addr, state.listen_addr), expires_at, invite_key);
  // A link that cannot be encoded does not undo the invite: the legacy text and short code are
  // already set, and signaling still starts without a link. The reset keeps the link of an earlier
  // invite from being shown beside the new code.
  if (link) {
    state.invite_link = std::move(*link);
  } else {
    state.invite_link.reset();
    state.status_text = fmt::format("Failed to encode invite: {}", link.error());
  }
  (void)state.post(SupervisorCommand::StartInviteSignaling{*token, state.invite_link, hub, true});
  // This wipe must stay after the last use of the token, the signaling command above, which takes
  // its own copy.
  sodium_memzero(token->data(), token->size());
  state.push_system_message("Invite ready. Give the other person the code.");
  return ActionResult::Accepted;
}

ActionResult revoke_invite(GuiState& state, std::string_view prefix) {
  const auto* entry = state.selected_hub_entry();
  if (!entry) return refuse(state, std::string(detail::kSelectHubFirst));
  const core::HubId hub = entry->hub_id;
  // The prefix is lower-cased so that hex typed in capitals still matches. If several invites
  // share the prefix, the first one listed is revoked.
  const std::string lowered = unicode_lower(prefix);
  std::optional<core::Id32> invite;
  for (const auto& listed : state.node->list_invites(hub)) {
    if (hex_starts_with(listed.id, lowered)) {
      invite = listed.id;
      break;
    }
  }
  if (!invite) return refuse(state, "Invite not found in current hub");
  auto event = state.node->revoke_invite(hub, *invite);
  if (!event) return refuse(state, fmt::format("Revoke invite failed: {}", event.error()));
  detail::publish(state, std::move(*event), hub);
  state.refresh_hub_lists();
  const std::string label = short_hex(*invite);
  state.push_system_message(fmt::format("Revoked invite {}", label));
  state.status_text = fmt::format("Invite {} revoked", label);
  return ActionResult::Accepted;
}

ActionResult join_with_code_or_link(GuiState& state, std::string_view text) {
  JoinRoute route = classify_join_text(text);
  if (auto* code = std::get_if<join_route::ShortCode>(&route)) {
    // The code is remembered before the post, so it has already been handed to the state if the
    // command is refused.
    state.remember_invite_code(code->code);
    if (!detail::post_or_refuse(state, SupervisorCommand::JoinWithInviteCode{code->code}, "Join"))
      return ActionResult::Refused;
    const std::string looking = fmt::format("Looking for invite {}...", code->code);
    state.push_system_message(looking);
    state.status_text = looking;
    return ActionResult::Accepted;
  }
  if (auto* bad = std::get_if<join_route::BadPunch>(&route))
    return refuse(state, fmt::format("Invalid punch link: {}", bad->error));
  if (auto* punch = std::get_if<join_route::Punch>(&route)) {
    const auto& link = punch->link;
    // The main address is the best candidate even if punch_target_addresses would drop it, so it
    // may be missing from the targets. Without candidates, both come from the link's own address.
    // This route redeems no hub secret.
    const auto best = best_candidate(link.candidates);
    const core::SocketAddr best_addr = best ? best->addr : link.addr;
    auto targets = punch_target_addresses(link.candidates, link.addr);
    if (!detail::post_or_refuse(
            state,
            SupervisorCommand::StartNatPunch{best_addr, std::move(targets), link.peer_id,
                                             link.hub_id, std::nullopt},
            "Join"))
      return ActionResult::Refused;
    state.push_system_message(fmt::format(
        "Starting NAT hole-punch to {} — both sides will now try to connect simultaneously.",
        best_addr.to_string()));
    return ActionResult::Accepted;
  }
  if (auto* bad = std::get_if<join_route::BadLink>(&route))
    return refuse(state, fmt::format("Invalid invite link: {}", bad->error));
  if (auto* link = std::get_if<join_route::Link>(&route))
    return join_from_invite_link(state, link->link);
  // Every other alternative has returned by now, so std::get cannot throw here.
  return join_with_legacy_invite(state, std::get<join_route::Legacy>(route).text);
}

ActionResult join_from_invite_link(GuiState& state, const discovery::InviteLink& link) {
  // The expiry moment itself already counts as expired: a link expiring at 5000 is refused when
  // the clock reads 5000. A link without an expiry skips the test.
  if (link.expires_at && detail::now_ms(state) >= *link.expires_at)
    return refuse(state, "Invite link has expired");
  auto targets = punch_target_addresses(link.candidates, link.addr);
  // Copied out before targets is moved into post_join below; a reference into the vector would not
  // be reliable after the move.
  const core::SocketAddr primary = targets.front();
  // Redeeming comes first so that a secret conflict or a failed store ends the join with no
  // command posted.
  if (auto refusal = redeem_hub_secret(state, link.hub_id, link.token))
    return refuse(state, std::move(*refusal));
  if (auto text =
          post_join(state, link.hub_id, link.token, std::move(targets), primary, link.peer_id))
    return refuse(state, std::move(*text));
  state.push_system_message("Joining the hub...");
  return ActionResult::Accepted;
}

ActionResult join_with_legacy_invite(GuiState& state, std::string_view text) {
  auto read = read_legacy_invite(text);
  if (auto* fault = std::get_if<std::string_view>(&read)) return refuse(state, std::string(*fault));
  auto& invite = std::get<LegacyInvite>(read);
  if (auto refusal = redeem_hub_secret(state, invite.hub, invite.token))
    return refuse(state, std::move(*refusal));
  // The text's single address serves as both the only target and the primary, without the
  // usable_target filter that link candidates go through. The inviter is none when the text had
  // three fields.
  if (auto not_sent =
          post_join(state, invite.hub, invite.token, {invite.addr}, invite.addr, invite.inviter))
    return refuse(state, std::move(*not_sent));
  state.push_system_message(fmt::format("Joining hub via {}...", invite.addr.to_string()));
  return ActionResult::Accepted;
}

}  // namespace vovere::gui
