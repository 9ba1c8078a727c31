/*
 * Small stateless helpers for the supervisor's other code: deciding whether an address is the
 * node's own, filling in or testing times, building the bytes that bind a sealed relay payload to
 * a hub, collecting media roots and filtering lists. They keep nothing between calls; each works
 * on its arguments, and the current time is passed in as `now_ms`. Addresses are compared through
 * `same_socket_addr` throughout.
 */
#include "supervisor/supervisor_routines.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "supervisor/reconnect_targets.hpp"

namespace vovere::supervisor {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vovere::supervisor"); }

}  // namespace

bool is_own_address(const core::SocketAddr& address, const OwnAddresses& own) {
  auto in = [&](std::span<const core::SocketAddr> list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& a) { return same_socket_addr(a, address); });
  };
  if (same_socket_addr(address, own.advertised) || same_socket_addr(address, own.listen)) return true;
  if (address.port == own.listen.port && (is_loopback(address) || in(own.interfaces))) return true;
  return in(own.learned);
}

// A given expiry is returned as it is, even one already past. Without one, `now_ms` 1,000 gives
// 86,401,000.
std::uint64_t expiry_or_default(std::optional<std::uint64_t> expiry, std::uint64_t now_ms) {
  return expiry ? *expiry : now_ms + kDefaultInviteLifetimeMs;
}

bool deadline_passed(std::optional<std::uint64_t> deadline, std::uint64_t now_ms) {
  return deadline && now_ms >= *deadline;
}

// The 19 label bytes and 32 id bytes fill the array exactly, so a label of another length needs
// another array size.
core::ByteArray<51> relay_hub_context(const HubId& hub_id) {
  core::ByteArray<51> out{};
  std::copy(kRelayHubLabel.begin(), kRelayHubLabel.end(), out.begin());
  std::copy(hub_id.begin(), hub_id.end(), out.begin() + kRelayHubLabel.size());
  return out;
}

std::string relay_failure_text(const std::optional<std::string>& reason) {
  return reason ? *reason : std::string(kNoRelayReachedTarget);
}

std::vector<core::Id32> ids_except(const core::KeyedSet<core::Id32>& ids, const core::Id32& except) {
  std::vector<core::Id32> out;
  out.reserve(std::max<std::size_t>(ids.size(), 4));
  for (const auto& id : ids) {
    if (id != except) out.push_back(id);
  }
  return out;
}

// Keeps the order of `peers` but may be shorter, so match results by id and not by position.
std::vector<std::pair<PeerId, crypto::SecretKey>> media_roots_for_peers(
    std::span<const PeerId> peers, crypto::MediaRootTables& tables,
    const std::function<std::optional<std::uint64_t>(const PeerId&)>& current_link,
    const PeerId& local_id, const crypto::PeerAgreement& dh_with_peer_encryption_key) {
  std::vector<std::pair<PeerId, crypto::SecretKey>> out;
  for (const auto& peer : peers) {
    auto root = crypto::relay_media_root_for_peer(tables, current_link(peer), local_id, peer,
                                                  dh_with_peer_encryption_key);
    if (root) out.emplace_back(peer, std::move(*root));
  }
  return out;
}

void remove_own_addresses(std::vector<core::SocketAddr>& addresses,
                          std::span<const core::SocketAddr> own) {
  std::erase_if(addresses, [&](const core::SocketAddr& a) {
    return std::any_of(own.begin(), own.end(), [&](const auto& o) { return same_socket_addr(a, o); });
  });
}

void remove_text(std::vector<std::string>& texts, std::string_view text) {
  std::erase_if(texts, [&](const std::string& t) { return t == text; });
}

void log_upnp_mapped(const core::SocketAddr& external) {
  logger()->info("UPnP: port mapped \u2014 direct connections will work {}",
                 log::kv("external", external.to_string()));
}

void log_upnp_unavailable() { logger()->debug("UPnP port mapping not available"); }

}  // namespace vovere::supervisor
